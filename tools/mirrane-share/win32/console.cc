#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "base/secret.h"
#include "base/utf.h"
#include "console.h"
#include "system_text.h"

namespace mirrane::share {
namespace {

std::atomic<bool>* interruptFlag = nullptr;

// Set to end the wait of WaitForEvents: by the console's control handler and WakeWaiter.
HANDLE WakeEvent() {
  // An auto-reset event: it ends one wait and clears itself. If it is set while nobody waits, it
  // stays set and the next wait returns at once.
  static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

// Windows calls this on a thread of its own, hence the atomic flag. The first interrupt asks for
// an orderly end; a second one, with the flag still set, ends the process at once. TRUE keeps the
// default handler from ending it the first time.
BOOL WINAPI OnControl(DWORD) {
  if (interruptFlag->load()) ExitProcess(130);
  interruptFlag->store(true);
  SetEvent(WakeEvent());
  return TRUE;
}

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  // GetConsoleMode fails for a file or a pipe, which is what tells them from a console.
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

bool InputIsTerminal() {
  return IsConsole(STD_INPUT_HANDLE);
}
bool ErrorIsTerminal() {
  return IsConsole(STD_ERROR_HANDLE);
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    // The visible window counts, not the buffer, which can be wider. Both edges are inclusive: 0
    // to 119 makes 120 columns.
    return info.srWindow.Right - info.srWindow.Left + 1;
  }
  return 80;
}

// A console gives the line as wide text (any character); redirected input is taken as UTF-8.
namespace {

// The console's input mode while a password is read without echo, for the Ctrl-C handler.
HANDLE hiddenInput = nullptr;
DWORD hiddenSaved = 0;

// Ctrl-C, Ctrl-Break or a closed console at the password prompt: the echo on again, then the
// default handling (the end of the process).
BOOL WINAPI RestoreEcho(DWORD) {
  if (hiddenInput != nullptr) SetConsoleMode(hiddenInput, hiddenSaved);
  return FALSE;
}

}  // namespace

bool ReadHiddenLine(const std::string& prompt, std::string* line) {
  Write(stderr, prompt);
  std::fflush(stderr);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (GetConsoleMode(input, &saved) == 0) {
    const bool ok = static_cast<bool>(std::getline(std::cin, *line));
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return ok;
  }
  hiddenInput = input;
  hiddenSaved = saved;
  SetConsoleCtrlHandler(RestoreEcho, TRUE);
  SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  // Room for a long password at once: a buffer that grows would leave parts of it behind in the
  // memory it gave back.
  std::wstring wide;
  wide.reserve(1024);
  wchar_t buffer[256];
  DWORD read = 0;
  bool ok = false;
  while (ReadConsoleW(input, buffer, 256, &read, nullptr) && read > 0) {
    ok = true;
    wide.append(buffer, read);
    if (wide.back() == L'\n') break;
  }
  SetConsoleMode(input, saved);
  SetConsoleCtrlHandler(RestoreEcho, FALSE);
  hiddenInput = nullptr;
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r')) wide.pop_back();
  *line = base::WideToUtf8(wide);
  base::Wipe(wide);
  base::WipeBytes(buffer, sizeof buffer);
  Write(stderr, "\n");
  return ok;
}

void CatchInterrupts(std::atomic<bool>* flag) {
  // Creates the event before the handler can need it. The flag must also be in place before the
  // handler is registered, as OnControl uses it without a null check.
  WakeEvent();
  interruptFlag = flag;
  SetConsoleCtrlHandler(OnControl, TRUE);
}

namespace {

// Stays false until WatchNextDiscRequests finds a console; until then no keys are taken and input
// does not end a wait.
bool nextDiscFromConsole = false;

}  // namespace

void WatchNextDiscRequests() {
  nextDiscFromConsole = InputIsTerminal();
}

// The console's key presses, read without waiting: Enter and n each ask for the next disc.
int TakeNextDiscRequests() {
  int requests = 0;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD waiting = 0;
  // ReadConsoleInputW blocks when nothing is waiting, so the count is checked before each read.
  while (nextDiscFromConsole && GetNumberOfConsoleInputEvents(input, &waiting) && waiting > 0) {
    INPUT_RECORD record{};
    DWORD read = 0;
    if (!ReadConsoleInputW(input, &record, 1, &read) || read == 0) break;
    // A key sends one event when pressed and another when released; counting both would double the
    // requests. Other events are taken out of the queue and dropped.
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    const WORD key = record.Event.KeyEvent.wVirtualKeyCode;
    if (key == VK_RETURN || key == 'N') ++requests;
  }
  return requests;
}

std::string NextDiscRequestHint() {
  return nextDiscFromConsole ? "Enter or n" : "";
}

namespace {

struct Receiver {
  WorkerEndedHandler handler;
  void* user;
};

LRESULT CALLBACK OnMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* receiver = reinterpret_cast<Receiver*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == MIRRANE_WM_WORKER_ENDED && receiver != nullptr) {
    receiver->handler(receiver->user, wParam != 0);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

// The library posts to a window: a message-only window of this thread for each share receives
// it. Window and receiver are kept for the life of the process.
MirraneWindow NotificationTarget(WorkerEndedHandler handler, void* user) {
  static const bool registered = [] {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = OnMessage;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"MirraneShareNotifications";
    return RegisterClassW(&windowClass) != 0;
  }();
  if (!registered) return nullptr;
  HWND window = CreateWindowExW(0, L"MirraneShareNotifications", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
  if (window != nullptr) {
    SetWindowLongPtrW(window, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(new Receiver{handler, user}));
  }
  return window;
}

void PumpNotifications() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// The library's report arrives as a window message, which ends the wait as well.
void WaitForEvents(int milliseconds) {
  HANDLE handles[2] = {WakeEvent(), GetStdHandle(STD_INPUT_HANDLE)};
  // The input handle stays signalled while events are unread, so it is included only when
  // TakeNextDiscRequests will read them.
  const DWORD count = nextDiscFromConsole ? 2 : 1;
  if (handles[0] == nullptr) {
    // Without the event there is nothing to wait on, so a wait without limit becomes short sleeps
    // between the caller's checks.
    Sleep(milliseconds < 0 ? 100 : static_cast<DWORD>(milliseconds));
    return;
  }
  MsgWaitForMultipleObjects(count, handles, FALSE,
                            milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds),
                            QS_ALLINPUT);
}

void WakeWaiter() {
  SetEvent(WakeEvent());
}

}  // namespace mirrane::share
