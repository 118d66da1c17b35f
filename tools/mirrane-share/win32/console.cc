#include <windows.h>

#include <cstdio>
#include <iostream>

#include "tools/mirrane-share/console.h"

namespace mirrane::share {
namespace {

std::atomic<bool>* interruptFlag = nullptr;

BOOL WINAPI OnControl(DWORD) {
  if (interruptFlag->load()) ExitProcess(130);
  interruptFlag->store(true);
  return TRUE;
}

bool IsConsole(DWORD which) {
  DWORD mode = 0;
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
    return info.srWindow.Right - info.srWindow.Left + 1;
  }
  return 80;
}

bool ReadHiddenLine(const std::string& prompt, std::string* line) {
  std::fprintf(stderr, "%s", prompt.c_str());
  std::fflush(stderr);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  bool console = GetConsoleMode(input, &saved) != 0;
  if (console) SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  bool ok = static_cast<bool>(std::getline(std::cin, *line));
  if (console) SetConsoleMode(input, saved);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  std::fprintf(stderr, "\n");
  return ok;
}

void CatchInterrupts(std::atomic<bool>* flag) {
  interruptFlag = flag;
  SetConsoleCtrlHandler(OnControl, TRUE);
}

// The library posts to a window; a console program has none and watches the connection.
MirraneWindow NotificationTarget(std::atomic<int>*) {
  return nullptr;
}

uint64_t DriveBytes(const std::string&) {
  return 0;
}

}  // namespace mirrane::share
