// Modules and their string resources: the library's own module and the language modules that
// texts are loaded from; the files they live in.
#ifndef MIRRANE_PLATFORM_MODULE_H_
#define MIRRANE_PLATFORM_MODULE_H_

#include <string>

namespace mirrane::platform {

// A loaded module (the library itself, or a language module). Null names no module.
using ModuleHandle = void*;

// The library's own module: the handle its entry point received on Windows; on POSIX a fixed
// non-null token that stands for the built-in resources.
ModuleHandle OwnModule();
void SetOwnModule(ModuleHandle module);

// Loads string resource `id` of `module` into `buffer` (at most size - 1 characters and a
// terminator). Returns the number of characters stored; 0 (and an empty buffer) when missing.
int LoadStringNarrow(ModuleHandle module, unsigned id, char* buffer, int size);
int LoadStringWide(ModuleHandle module, unsigned id, wchar_t* buffer, int size);

// How the file of a loadable module ends on this system (".dll", ".so").
extern const wchar_t kModuleSuffix[];

// Loads the module file at `path` (a full path) for its resources; null when it cannot be
// loaded. A module from LoadModuleFile is freed with ReleaseModule, once.
ModuleHandle LoadModuleFile(const std::wstring& path);
void ReleaseModule(ModuleHandle module);

// Whether a file or directory exists at `path`.
bool FileExists(const std::wstring& path);

// The directory of the process's executable (the host's, not the library's), with its trailing
// separator; empty when it cannot be told. Never cut short.
std::wstring ExecutableDirectory();

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_MODULE_H_
