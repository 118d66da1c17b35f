// The main dialog (template 102): device address and port, secure connection, write support,
// local drive and virtual drive, user name and password, connect and disconnect; it watches the
// shared drive for a change of medium and keeps an icon in the notification area.
#ifndef MIRRANE_UI_WIN32_MAIN_DIALOG_BOX_H_
#define MIRRANE_UI_WIN32_MAIN_DIALOG_BOX_H_

#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "mirrane/mirrane.h"
#include "ui/win32/my_dialog_box.h"
#include "ui/win32/tray_icon.h"

namespace mirrane::ui {

class Dialog : public MyDialogBox {
 public:
  // Template and texts from `resourceModule` (the language's), icons from `ownModule`.
  Dialog(HINSTANCE resourceModule, HINSTANCE ownModule);
  ~Dialog() override;

  INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  int GetTemplateId() const override;
  // Every way out: closes the connection, takes the tray icon away, ends the dialog.
  void End(INT_PTR result) override;

 private:
  void Initialise();
  void ArrangeButtons();
  void FollowTheEye();
  void SetControlsConnected(bool connected, bool mediumChangeSupported);
  void FocusTheEnabledButton(bool connected);
  void SetStatus(const wchar_t* format, ...);
  void SetErrorStatus(int result);
  std::wstring ConnectAdvice(int result, bool secure, const std::wstring& device, int port) const;
  // The library's message and the advice in a message box.
  void ShowFailure(int result, const std::wstring& advice);
  std::wstring Text(unsigned id, std::size_t capacity = 100) const;
  std::wstring ControlText(int controlId, int capacity = 100) const;

  void RefreshDrives();
  void InsertDriveItems(int from);
  void ChooseImageFile();
  // Inserts `label` at `position` of the drive list with `entry` as its item data.
  void InsertEntry(int position, const std::wstring& label, RedirectableObject* entry);
  // Gives the listed images their labels again: a new image may share an older one's name.
  void RelabelImages();
  std::vector<std::wstring> DriveNames() const;
  int TextWidth(HWND control, const std::wstring& text) const;
  std::wstring FitToBox(const std::wstring& label) const;
  std::wstring ItemLabel(int index) const;
  void ShowItemsWhole(bool whole);
  void FitDroppedWidth();
  // The entry of the selected item (its item data), never looked up by its text; null for the
  // item that chooses an image, or none.
  RedirectableObject* SelectedEntry() const;
  // The image's label in the list, or null when `entry` is a drive.
  const std::wstring* ImageLabel(const RedirectableObject* entry) const;
  void Connect();
  // The connection attempt with the trust of the device's certificate (see the .cc file).
  static constexpr int kAnswered = 1;
  int ConnectTrusting();
  int ConnectOnce();
  void ShowConnected();
  void Disconnect();
  void DisconnectByUser();
  void ShowDisconnected(unsigned status);
  void ForgetShare();
  void WorkerEnded(bool byDevice);
  std::wstring Formatted(unsigned id, const wchar_t* first, const wchar_t* second = L"") const;
  void BeginReconnecting();
  void ScheduleReconnect();
  void StopReconnecting();
  void Reconnect();
  void Close();
  void PollMedium();
  void ChangeMedium();
  void WriteTestImage();
  void ShowFromTray();
  void OpenTrayMenu();
  void StartPollTimer();
  void StopPollTimer();

  ExtractionContext* context_ = nullptr;
  RedirectableObject** driveEnumeration_ = nullptr;
  TrayIcon trayIcon_;
  HICON dialogIcon_ = nullptr;
  HMENU trayMenu_ = nullptr;
  UINT_PTR startTimer_ = 0;
  UINT_PTR pollTimer_ = 0;
  // Image files chosen with the list's last item, owned; listed after the drives, each with
  // its full path and the label the list shows.
  struct Image {
    RedirectableObject* entry;
    std::wstring path;
    std::wstring label;
  };
  std::vector<Image> images_;
  int lastSelection_ = 0;
  bool listOpen_ = false;                  // the drive list is dropped down
  ULONGLONG lastAttemptMilliseconds_ = 0;  // how long the last connection attempt took
  // What the current share was connected with, kept while it is shared so that a lost
  // connection can be made again; the password is wiped when the share ends.
  struct Share {
    std::wstring device;
    int port = 0;
    bool secure = false;
    std::wstring user;
    std::wstring password;
    int virtualDrive = 0;
    RedirectableObject* entry = nullptr;
    bool writeSupport = false;
    std::string pin;    // the fingerprint pinned (trusted, or trusted once); empty for none
    std::wstring name;  // an image's label; empty for a drive, named by `letter`
    wchar_t letter = L'\0';
  };
  Share share_;
  bool reconnecting_ = false;
  int reconnectAttempt_ = 0;
  UINT_PTR reconnectTimer_ = 0;
  bool toldStillSharing_ = false;
  std::mt19937 random_{std::random_device{}()};
};

}  // namespace mirrane::ui

#endif  // MIRRANE_UI_WIN32_MAIN_DIALOG_BOX_H_
