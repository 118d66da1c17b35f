// Modules on Windows: string resources loaded with LoadStringA/LoadStringW.
#include <windows.h>

#include "platform/module.h"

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

}  // namespace mirrane::platform
