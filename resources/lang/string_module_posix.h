// The string table of a language module on POSIX systems, as the platform's module loader reads
// it: a shared object that holds nothing but this table, found by its one exported symbol.
#ifndef MIRRANE_RESOURCES_LANG_STRING_MODULE_POSIX_H_
#define MIRRANE_RESOURCES_LANG_STRING_MODULE_POSIX_H_

#include <cstddef>

namespace mirrane::platform {

struct StringEntry {
  unsigned id;
  const wchar_t* text;
};

struct StringModule {
  const StringEntry* entries;
  std::size_t count;
};

}  // namespace mirrane::platform

// The name of the module's exported StringModule.
#define MIRRANE_STRING_MODULE_SYMBOL mirrane_string_module
#define MIRRANE_STRING_MODULE_SYMBOL_NAME "mirrane_string_module"

#endif  // MIRRANE_RESOURCES_LANG_STRING_MODULE_POSIX_H_
