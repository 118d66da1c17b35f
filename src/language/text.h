// Texts of the string table, loaded by identifier (resources/resource_ids.h) from the language
// resource handle.
#ifndef MIRRANE_LANGUAGE_TEXT_H_
#define MIRRANE_LANGUAGE_TEXT_H_

#include <cstddef>
#include <string>

namespace mirrane::language {

// The text of string `id`, cut to `capacity` - 1 characters (the loader's buffer holds
// `capacity` with the terminator); empty when the resources lack it.
std::wstring LoadText(unsigned id, std::size_t capacity);
// The same text in the narrow encoding (the system code page on Windows, UTF-8 elsewhere), cut
// to `capacity` - 1 bytes.
std::string LoadNarrowText(unsigned id, std::size_t capacity);

}  // namespace mirrane::language

#endif  // MIRRANE_LANGUAGE_TEXT_H_
