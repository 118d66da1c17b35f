#include "window_driver.h"

#include <chrono>
#include <map>
#include <vector>

namespace mirrane::testing {
namespace {

// In milliseconds; it keeps a hung window from blocking a text query forever.
constexpr UINT kSendTimeout = 5000;

struct Search {
  std::wstring title;
  HWND except = nullptr;
  bool anyTitle = false;
  HWND found = nullptr;
};

// Returns TRUE to go on with the enumeration and FALSE to stop at the first match. The title comes
// last because reading it sends a message to the window's thread.
BOOL CALLBACK MatchDialog(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<Search*>(parameter);
  wchar_t className[64] = {};
  GetClassNameW(window, className, 64);
  if (std::wstring(className) != L"#32770" || !IsWindowVisible(window)) return TRUE;
  if (window == search->except) return TRUE;
  if (!search->anyTitle && TextOf(window) != search->title) return TRUE;
  search->found = window;
  return FALSE;
}

struct ProcessSearch {
  DWORD processId;
  Search search;
};

BOOL CALLBACK MatchProcessDialog(HWND window, LPARAM parameter) {
  auto* state = reinterpret_cast<ProcessSearch*>(parameter);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != state->processId) return TRUE;
  return MatchDialog(window, reinterpret_cast<LPARAM>(&state->search));
}

}  // namespace

// Runs at least one pass, even for 0 milliseconds.
void Pump(int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  do {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Sleeps until something arrives, but 5 ms at most, so the loop neither spins nor oversleeps
    // the end by much.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  } while (std::chrono::steady_clock::now() < end);
}

// Tests the condition before the clock, so a condition that already holds succeeds even with a
// time-out of 0.
bool WaitUntil(const std::function<bool()>& done, int timeoutMilliseconds) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    Pump(10);
  }
  return true;
}

HWND FindDialog(DWORD threadId, const std::wstring& title) {
  Search search;
  search.title = title;
  EnumThreadWindows(threadId, MatchDialog, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND WaitForDialog(DWORD threadId, const std::wstring& title, int timeoutMilliseconds) {
  HWND found = nullptr;
  WaitUntil([&] { return (found = FindDialog(threadId, title)) != nullptr; }, timeoutMilliseconds);
  return found;
}

HWND WaitForOtherDialog(DWORD threadId, HWND except, int timeoutMilliseconds) {
  Search search;
  search.except = except;
  search.anyTitle = true;
  WaitUntil(
      [&] {
        EnumThreadWindows(threadId, MatchDialog, reinterpret_cast<LPARAM>(&search));
        return search.found != nullptr;
      },
      timeoutMilliseconds);
  return search.found;
}

HWND FindProcessDialog(DWORD processId, const std::wstring& title) {
  ProcessSearch state{processId, {}};
  state.search.title = title;
  EnumWindows(MatchProcessDialog, reinterpret_cast<LPARAM>(&state));
  return state.search.found;
}

bool ShowsLabel(const std::wstring& text, const std::wstring& label) {
  if (text == label) return true;
  const std::size_t cut = text.find(L"...");
  if (cut == std::wstring::npos || text.size() >= label.size()) return false;
  const std::size_t tail = text.size() - cut - 3;
  return label.compare(0, cut, text, 0, cut) == 0 &&
         label.compare(label.size() - tail, tail, text, cut + 3, tail) == 0;
}

HWND FileNameField(HWND fileDialog) {
  constexpr int kNameCombo = 0x47c;
  constexpr int kNameEdit = 0x480;
  HWND name = GetDlgItem(fileDialog, kNameCombo);
  if (name == nullptr) return GetDlgItem(fileDialog, kNameEdit);
  HWND edit = FindWindowExW(name, nullptr, L"Edit", nullptr);
  return edit != nullptr ? edit : name;
}

// The buffer starts zeroed, so a window that does not answer in time yields an empty text. Longer
// texts are cut to 1023 characters.
std::wstring TextOf(HWND window) {
  wchar_t text[1024] = {};
  DWORD_PTR length = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_NORMAL,
                      kSendTimeout, &length);
  return text;
}

std::wstring ItemText(HWND dialog, int id) {
  return TextOf(GetDlgItem(dialog, id));
}

void SetItemText(HWND dialog, int id, const std::wstring& text) {
  SendMessageW(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void Click(HWND dialog, int id) {
  PostMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
}

// A three-state box in its indeterminate state counts as not checked.
bool IsChecked(HWND dialog, int id) {
  return SendMessageW(GetDlgItem(dialog, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// BM_SETCHECK changes the mark only: the dialog gets no BN_CLICKED, so code that reacts to a click
// does not run. Use Click for that.
void SetChecked(HWND dialog, int id, bool checked) {
  SendMessageW(GetDlgItem(dialog, id), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool IsEnabled(HWND dialog, int id) {
  return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE;
}

// Reads the control's own style bit, where IsWindowVisible would also demand that its parents are
// visible.
bool IsVisible(HWND dialog, int id) {
  return (GetWindowLongW(GetDlgItem(dialog, id), GWL_STYLE) & WS_VISIBLE) != 0;
}

struct MessageWindow::State {
  // The wParams of each message, in order of arrival; nothing is taken out again.
  std::map<UINT, std::vector<WPARAM>> received;
  std::map<UINT, std::function<void()>> actions;
};

MessageWindow::MessageWindow() : state_(new State) {
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = Procedure;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"MirraneTestMessageWindow";
  RegisterClassW(&windowClass);  // fails harmlessly when registered already
  // A hidden top-level window: it can own dialogs, and it receives posted messages.
  window_ = CreateWindowExW(0, L"MirraneTestMessageWindow", L"test host", WS_OVERLAPPEDWINDOW, 0, 0,
                            100, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  // Until here the user data is 0, so messages sent during creation take the default path in
  // Procedure.
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state_));
}

MessageWindow::~MessageWindow() {
  // Detaches the state first, so messages sent during destruction cannot reach it. DestroyWindow
  // works only on the thread that created the window.
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  DestroyWindow(window_);
  delete state_;
}

LRESULT CALLBACK MessageWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* state = reinterpret_cast<State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (state != nullptr && message >= WM_USER) {
    // Recorded before the action runs, so the action already sees this message in Received and
    // Count.
    state->received[message].push_back(wParam);
    auto action = state->actions.find(message);
    if (action != state->actions.end()) action->second();
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Returns the first wParam ever recorded and leaves it there: a second Wait for the same message
// succeeds at once with the same value.
WPARAM MessageWindow::Wait(UINT message, bool* arrived, int timeoutMilliseconds) {
  *arrived = WaitUntil([&] { return Received(message); }, timeoutMilliseconds);
  return *arrived ? state_->received[message].front() : 0;
}

bool MessageWindow::Received(UINT message) const {
  auto found = state_->received.find(message);
  return found != state_->received.end() && !found->second.empty();
}

int MessageWindow::Count(UINT message) const {
  auto found = state_->received.find(message);
  return found == state_->received.end() ? 0 : static_cast<int>(found->second.size());
}

void MessageWindow::OnMessage(UINT message, std::function<void()> action) {
  state_->actions[message] = std::move(action);
}

}  // namespace mirrane::testing
