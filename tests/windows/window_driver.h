// Drives windows of another thread as a user would, with real window messages only: finds them,
// reads and sets their texts, clicks buttons, and waits (bounded) for a state to come.
#ifndef MIRRANE_TESTS_WINDOWS_WINDOW_DRIVER_H_
#define MIRRANE_TESTS_WINDOWS_WINDOW_DRIVER_H_

#include <windows.h>

#include <functional>
#include <string>

namespace mirrane::testing {

// Handles the messages of the calling thread for `milliseconds`.
void Pump(int milliseconds);
// Pumps the calling thread's messages until `done` is true; false after `timeoutMilliseconds`.
bool WaitUntil(const std::function<bool()>& done, int timeoutMilliseconds = 10000);

// The visible dialog (class #32770) of thread `threadId` whose title is `title`; null if none.
HWND FindDialog(DWORD threadId, const std::wstring& title);
// Waits for such a dialog; null after the time-out.
HWND WaitForDialog(DWORD threadId, const std::wstring& title, int timeoutMilliseconds = 10000);
// A dialog of that thread other than `except`, whatever its title (a file dialog).
HWND WaitForOtherDialog(DWORD threadId, HWND except, int timeoutMilliseconds = 10000);

// The visible dialog of process `processId` whose title is `title`, on any of its threads.
HWND FindProcessDialog(DWORD processId, const std::wstring& title);
// The name field of a file dialog: the edit inside its name combo box, or its name edit.
HWND FileNameField(HWND fileDialog);

// The window's text, asked with a bounded WM_GETTEXT.
std::wstring TextOf(HWND window);
std::wstring ItemText(HWND dialog, int id);
// Whether a list box's `text` is `label`, or `label` shortened in its middle ("...") to fit.
bool ShowsLabel(const std::wstring& text, const std::wstring& label);
// Sets a control's text (WM_SETTEXT).
void SetItemText(HWND dialog, int id, const std::wstring& text);
// Presses a button: BM_CLICK, posted, so that a modal loop it starts does not block the caller.
void Click(HWND dialog, int id);
bool IsChecked(HWND dialog, int id);
void SetChecked(HWND dialog, int id, bool checked);
bool IsEnabled(HWND dialog, int id);
bool IsVisible(HWND dialog, int id);

// A window of the calling thread that records the messages posted to it and runs an action for
// one message (on this thread, inside whatever loop delivers it).
class MessageWindow {
 public:
  MessageWindow();
  ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  HWND window() const { return window_; }
  // Waits for `message`; its wParam, or 0 after the time-out (then *arrived is false).
  WPARAM Wait(UINT message, bool* arrived, int timeoutMilliseconds = 10000);
  bool Received(UINT message) const;
  // How often `message` has arrived so far.
  int Count(UINT message) const;
  void OnMessage(UINT message, std::function<void()> action);

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  HWND window_ = nullptr;
  struct State;
  State* state_;
};

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_WINDOWS_WINDOW_DRIVER_H_
