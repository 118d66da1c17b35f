// The main dialog (template 102): device address and port, secure connection, write support,
// local drive and virtual drive, user name and password, connect and disconnect; it watches the
// shared drive for a change of medium and keeps an icon in the notification area.
#ifndef MIRRANE_UI_WIN32_MAIN_DIALOG_BOX_H_
#define MIRRANE_UI_WIN32_MAIN_DIALOG_BOX_H_

#include <windows.h>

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
  // The entry of the selected item (its item data), never looked up by its text; null for the
  // item that chooses an image, or none.
  RedirectableObject* SelectedEntry() const;
  // The image's label in the list, or null when `entry` is a drive.
  const std::wstring* ImageLabel(const RedirectableObject* entry) const;
  void Connect();
  // The connection attempt with the trust of the device's certificate (see the .cc file).
  static constexpr int kAnswered = 1;
  int ConnectTrusting(const std::wstring& device, int port, bool secure, const std::wstring& user,
                      const std::wstring& password, int virtualDrive, RedirectableObject* entry,
                      bool writeSupport);
  void Disconnect();
  void WorkerEnded(bool byDevice);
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
  ULONGLONG lastAttemptMilliseconds_ = 0;  // how long the last connection attempt took
};

}  // namespace mirrane::ui

#endif  // MIRRANE_UI_WIN32_MAIN_DIALOG_BOX_H_
