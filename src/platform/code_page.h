// Conversions between 8-bit strings (the system code page on Windows, UTF-8 elsewhere) and
// wide strings: the text conversions, which replace what they cannot carry, and the exact
// conversions of credentials and file names, which refuse it.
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

// The same as WideToNarrowUnits, but 0 when any character has no exact narrow form (a lone
// surrogate, a value past U+10FFFF, a character the code page lacks) instead of a replacement.
int WideToNarrowUnitsExact(const wchar_t* input, int length, char* output, int outputSize);

// File names, converted exactly or not at all (0). POSIX names are bytes: a byte 0x80-0xFF that
// is not part of valid UTF-8 is carried in the wide form as the lone surrogate U+DC80-U+DCFF
// and maps back to that byte, so that a name converted to wide and back is the same bytes;
// other lone surrogates and values past U+10FFFF have no narrow form. Windows names are wide;
// their narrow forms are the ANSI code page's.
int FileNameToWideUnits(const char* input, int length, wchar_t* output, int outputSize);
int WideToFileNameUnits(const wchar_t* input, int length, char* output, int outputSize);
// Whether the system can be given the wide file name as it is: always on Windows, where the
// system takes wide names; on POSIX when WideToFileNameUnits converts it.
bool IsSystemFileName(const wchar_t* input, int length);

}  // namespace mirrane::platform

namespace mirrane {

// Each returns a new NUL-terminated string, or null for an empty input or one that cannot be
// converted; callers treat null as an empty string.
std::unique_ptr<wchar_t[]> NarrowToWide(const char* text);
std::unique_ptr<char[]> WideToNarrow(const wchar_t* text);

// The same as std::string / std::wstring; empty where the conversions above give null.
std::wstring NarrowToWideString(const char* text);
std::string WideToNarrowString(const wchar_t* text);

// The exact narrow form of `text` (credentials) as a new NUL-terminated string in `*out`: null
// for a null or empty text. False, with `*out` null, when the text cannot be converted exactly.
bool WideToNarrowExact(const wchar_t* text, std::unique_ptr<char[]>* out);

// The wide form of a narrow file name; empty for a null or empty name. False when the name
// cannot be converted exactly.
bool NarrowFileNameToWide(const char* name, std::wstring* out);
// Whether a wide file name (null or empty counts as one) reaches the system exactly.
bool IsExactFileName(const wchar_t* name);

}  // namespace mirrane

#endif  // MIRRANE_PLATFORM_CODE_PAGE_H_
