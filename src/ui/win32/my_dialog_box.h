// A small base over the Win32 dialog manager: a dialog made from a template of a module, whose
// messages reach a virtual handler of the object, shown modally (with an owner, or without one
// and announced to a host window) or modelessly (with a thread hook for keyboard navigation in
// the host's loop); with text colours per control, a cursor override and centring.
#ifndef MIRRANE_UI_WIN32_MY_DIALOG_BOX_H_
#define MIRRANE_UI_WIN32_MY_DIALOG_BOX_H_

#include <windows.h>

#include <vector>

namespace mirrane::ui {

class MyDialogBox {
 public:
  explicit MyDialogBox(HINSTANCE resourceModule);
  virtual ~MyDialogBox();
  MyDialogBox(const MyDialogBox&) = delete;
  MyDialogBox& operator=(const MyDialogBox&) = delete;

  // The dialog's own handler: nonzero when it handled the message (for the control-colour
  // messages: a brush). The base handles everything.
  virtual INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  // The integer identifier of the dialog's template in the resource module.
  virtual int GetTemplateId() const = 0;

  void SetResourceModule(HINSTANCE module) { resourceModule_ = module; }
  // Modal with `owner` (disabled while the dialog runs); the result of DialogBoxParamW, -1 when
  // the dialog cannot be made.
  INT_PTR DoModal(HWND owner);
  // Modal without an owner; `createdMessage` (wParam: the dialog's window) is posted to
  // `notifyWindow` when the dialog starts and `endedMessage` (the same wParam) when it ends.
  INT_PTR DoModalUnowned(HWND notifyWindow, UINT createdMessage, UINT endedMessage);
  // Modeless: creates the dialog, or brings the one that is up to the front; its window.
  HWND CreateModeless(HWND owner);
  void DestroyModeless();
  // Ends the dialog with `result` and announces the end to the notify window, if any.
  virtual void End(INT_PTR result);

  void SetBackgroundColor(COLORREF color);
  // The text of control `controlId` is drawn in `color`; the last entry for a control wins.
  void AddTextColor(int controlId, COLORREF color);
  // Centres the dialog on the desktop's work area (shrunk to it), shows it and brings it to
  // the front.
  void CenterOnWorkArea();
  // A non-null cursor is shown over the whole dialog from now on; null ends the override.
  void SetCursorOverride(HCURSOR cursor);
  void EnableControl(int controlId, bool enable);

  HWND dialogWindow() const { return dialogWindow_; }
  HINSTANCE resourceModule() const { return resourceModule_; }

 private:
  friend INT_PTR CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  struct TextColor {
    int controlId;
    COLORREF color;
  };
  INT_PTR ColorControl(UINT message, HDC context, HWND control);

  COLORREF backgroundColor_ = 0;
  HBRUSH backgroundBrush_ = nullptr;
  std::vector<TextColor> textColors_;
  bool cursorOverrideActive_ = false;
  HCURSOR cursorOverride_ = nullptr;
  bool modeless_ = false;
  HWND notifyWindow_ = nullptr;
  HWND notifiedDialogWindow_ = nullptr;
  UINT createdMessage_ = 0;
  UINT endedMessage_ = 0;
  HWND dialogWindow_ = nullptr;
  HINSTANCE resourceModule_;
};

// The dialog procedure of every MyDialogBox; the object comes as the creation parameter.
INT_PTR CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The one thread message hook of the library: it serves the active modeless dialog.
void InstallDialogHook(HWND window);
void RemoveDialogHook();

}  // namespace mirrane::ui

#endif  // MIRRANE_UI_WIN32_MY_DIALOG_BOX_H_
