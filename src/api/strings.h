// Conversions between 8-bit strings (the system code page on Windows, UTF-8 elsewhere) and
// wide strings. Each returns a new NUL-terminated string, or null for an empty input or one
// that cannot be converted; callers treat null as an empty string.
#ifndef MIRRANE_API_STRINGS_H_
#define MIRRANE_API_STRINGS_H_

#include <memory>
#include <string>

namespace mirrane {

std::unique_ptr<wchar_t[]> NarrowToWide(const char* text);
std::unique_ptr<char[]> WideToNarrow(const wchar_t* text);

// The same as std::string / std::wstring; empty where the conversions above give null.
std::wstring NarrowToWideString(const char* text);
std::string WideToNarrowString(const wchar_t* text);

}  // namespace mirrane

#endif  // MIRRANE_API_STRINGS_H_
