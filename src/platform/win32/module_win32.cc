// Modules on Windows: string resources loaded with LoadStringA/LoadStringW; language modules are
// resource-only DLLs loaded with LoadLibraryW.
#include <windows.h>

#include <vector>

#include "platform/module.h"

namespace mirrane::platform {
namespace {
ModuleHandle ownModule = nullptr;
}  // namespace

const wchar_t kModuleSuffix[] = L".dll";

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

// An ordinary load, not as a data file: the module is a resource-only DLL without code.
ModuleHandle LoadModuleFile(const std::wstring& path) {
  if (path.empty()) return nullptr;
  return LoadLibraryW(path.c_str());
}

void ReleaseModule(ModuleHandle module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

bool FileExists(const std::wstring& path) {
  return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// GetModuleFileNameW cuts a path that does not fit and says so only by filling the buffer, so
// the buffer grows until the path fits whole.
std::wstring ExecutableDirectory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      std::wstring path(buffer.data(), length);
      const std::size_t backslash = path.rfind(L'\\');
      if (backslash == std::wstring::npos) return {};
      path.resize(backslash + 1);
      return path;
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace mirrane::platform
