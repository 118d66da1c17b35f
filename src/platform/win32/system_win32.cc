// The system interface on Windows: string resources of a module, the ANSI code page, version
// facts, posted messages, message boxes and Winsock start-up.
#include <windows.h>
#include <winsock2.h>

#include "platform/system.h"
#include "platform/win32/version_win32.h"

namespace mirrane::platform {
namespace {
ModuleHandle ownModule = nullptr;
}  // namespace

// The entry point of the DLL stores its module; a program that links the core directly (the
// tests) carries the resources itself, so its own module stands in.
ModuleHandle OwnModule() {
  return ownModule ? ownModule : GetModuleHandleW(nullptr);
}
void SetOwnModule(ModuleHandle module) {
  ownModule = module;
}

int LoadStringWide(ModuleHandle module, unsigned id, wchar_t* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = L'\0';
  int length = LoadStringW(static_cast<HINSTANCE>(module), id, buffer, size);
  if (length <= 0) buffer[0] = L'\0';
  return length > 0 ? length : 0;
}

int LoadStringNarrow(ModuleHandle module, unsigned id, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  int length = LoadStringA(static_cast<HINSTANCE>(module), id, buffer, size);
  if (length <= 0) buffer[0] = '\0';
  return length > 0 ? length : 0;
}

int NarrowToWideUnits(const char* input, int length, wchar_t* output, int outputSize) {
  if (input == nullptr || length <= 0) return 0;
  return MultiByteToWideChar(CP_ACP, 0, input, length, output, output ? outputSize : 0);
}

int WideToNarrowUnits(const wchar_t* input, int length, char* output, int outputSize) {
  if (input == nullptr || length <= 0) return 0;
  return WideCharToMultiByte(CP_ACP, 0, input, length, output, output ? outputSize : 0, nullptr,
                             nullptr);
}

VersionFacts QueryVersionFacts() {
  return QueryVersionFactsWith(SystemVersionApi());
}

void PostNotification(MirraneWindow window, unsigned message, std::uintptr_t wParam,
                      std::intptr_t lParam) {
  if (window == nullptr) return;
  PostMessageW(window, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
}

bool AskYesNo(MirraneWindow owner, const wchar_t* text, const wchar_t* caption) {
  return MessageBoxW(owner, text, caption, MB_YESNO | MB_ICONQUESTION) == IDYES;
}

// Windows asks with a message box; the callback is for hosts without one.
void SetQuestionCallback(MirraneQuestionCallback, void*) {}

bool StartSockets() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  return LOBYTE(data.wVersion) == 2 && HIBYTE(data.wVersion) == 2;
}

void CleanupSockets() {
  WSACleanup();
}

}  // namespace mirrane::platform
