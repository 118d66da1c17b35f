// A POSIX language module: nothing but one language's string table, generated from its
// strings.rc, and the one symbol by which the library finds it.
#include "resources/lang/string_module_posix.h"

namespace {

constexpr mirrane::platform::StringEntry kStrings[] = {
#include "string_table.inc"
};

}  // namespace

extern "C" __attribute__((visibility("default")))
const mirrane::platform::StringModule MIRRANE_STRING_MODULE_SYMBOL = {
    kStrings, sizeof(kStrings) / sizeof(kStrings[0])};
