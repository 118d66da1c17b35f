// Modules and their string resources: the library's own module and the language modules that
// texts are loaded from.
#ifndef MIRRANE_PLATFORM_MODULE_H_
#define MIRRANE_PLATFORM_MODULE_H_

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

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_MODULE_H_
