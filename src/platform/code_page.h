// Conversions between 8-bit strings (the system code page on Windows, UTF-8 elsewhere) and
// wide strings.
#ifndef MIRRANE_PLATFORM_CODE_PAGE_H_
#define MIRRANE_PLATFORM_CODE_PAGE_H_

#include <memory>
#include <string>

namespace mirrane::platform {

// The system's conversions, with the semantics of MultiByteToWideChar / WideCharToMultiByte.
// `length` counts input units without a terminator. With a null output they return the length
// needed; otherwise the number of units written (no terminator is added). 0 means nothing could
// be converted.
int NarrowToWideUnits(const char* input, int length, wchar_t* output, int outputSize);
int WideToNarrowUnits(const wchar_t* input, int length, char* output, int outputSize);

}  // namespace mirrane::platform

namespace mirrane {

// Each returns a new NUL-terminated string, or null for an empty input or one that cannot be
// converted; callers treat null as an empty string.
std::unique_ptr<wchar_t[]> NarrowToWide(const char* text);
std::unique_ptr<char[]> WideToNarrow(const wchar_t* text);

// The same as std::string / std::wstring; empty where the conversions above give null.
std::wstring NarrowToWideString(const char* text);
std::string WideToNarrowString(const wchar_t* text);

}  // namespace mirrane

#endif  // MIRRANE_PLATFORM_CODE_PAGE_H_
