// The icon in the notification area of the taskbar: MyTrayIcon keeps one icon and its tip and
// adds, changes and removes it; TrayIcon adds the main dialog's two states.
#ifndef MIRRANE_UI_WIN32_TRAY_ICON_H_
#define MIRRANE_UI_WIN32_TRAY_ICON_H_

#include <windows.h>

#include <shellapi.h>

#include <string>

namespace mirrane::ui {

// The first form of NOTIFYICONDATAW (NOTIFYICONDATAW_V1_SIZE): tips only, no balloon fields.
struct NotifyIconDataV1 {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[64];
};
#ifndef _WIN64
static_assert(sizeof(NotifyIconDataV1) == 152, "the shell's first NOTIFYICONDATAW form");
#endif

inline constexpr UINT kTrayIconId = 100;
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;
inline constexpr int kTipCapacity = 64;

// Where the records go: Shell_NotifyIconW, or a test's recorder. Null restores the shell.
using NotifyIconCall = BOOL (*)(DWORD message, const NotifyIconDataV1* data);
void SetNotifyIconForTesting(NotifyIconCall call);
// The same for balloons, which need the longer record of Windows 2000 and later.
using BalloonCall = BOOL (*)(const NOTIFYICONDATAW* data);
void SetBalloonForTesting(BalloonCall call);

class MyTrayIcon {
 public:
  MyTrayIcon() = default;
  virtual ~MyTrayIcon();
  MyTrayIcon(const MyTrayIcon&) = delete;
  MyTrayIcon& operator=(const MyTrayIcon&) = delete;

  void SetCallbackWindow(HWND window) { callbackWindow_ = window; }
  // Puts the icon with its tip into the notification area; nothing without an icon or when it
  // is there already.
  void Add();
  void Remove();
  // A null icon is ignored.
  void SetIcon(HICON icon);
  // The tip, formatted with wide printf rules and cut to 63 characters; takes effect at once
  // when the icon is shown, else at the next Add. The formatting's or the shell's result.
  int SetTip(const wchar_t* format, ...);
  // A balloon beside the icon with `title` and `text`, when the icon is shown.
  void ShowBalloon(const std::wstring& title, const std::wstring& text);

  bool shown() const { return shown_ != 0; }

 protected:
  HICON currentIcon_ = nullptr;

 private:
  int shown_ = 0;
  NotifyIconDataV1 notifyData_{};
  HWND callbackWindow_ = nullptr;
  wchar_t pendingTip_[kTipCapacity] = {};
};

class TrayIcon : public MyTrayIcon {
 public:
  TrayIcon() = default;
  ~TrayIcon() override;

  // Icons 106 and 107 of `module`; the disconnected one becomes current without a call to the
  // shell.
  void LoadIcons(HINSTANCE module);
  // "<device> - Drive <letter>: connected" in the chosen language. A device text too long for
  // the tip is shortened in its middle: the state word stays.
  void ShowConnected(const wchar_t* deviceText, wchar_t driveLetter);
  // "<device> - <image name> connected": an image file has no letter to name it by; the names
  // share the room left beside the state word.
  void ShowConnectedImage(const wchar_t* deviceText, const wchar_t* imageName);
  // "<device> - reconnecting": the connection was lost and is being made again.
  void ShowReconnecting(const wchar_t* deviceText);
  void ShowDisconnected();

 private:
  HICON connectedIcon_ = nullptr;
  HICON disconnectedIcon_ = nullptr;
};

}  // namespace mirrane::ui

#endif  // MIRRANE_UI_WIN32_TRAY_ICON_H_
