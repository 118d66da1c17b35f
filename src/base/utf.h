// The one text codec of the library: UTF-8, UTF-16 and UTF-32, with one policy for input that is
// not well formed: every malformed sequence (a stray continuation byte, a truncated or overlong
// sequence, an encoded surrogate, a value past U+10FFFF, a lone UTF-16 surrogate) becomes one
// U+FFFD REPLACEMENT CHARACTER, and decoding goes on with the next unit.
//
// Wide strings are UTF-16 where wchar_t has 16 bits (Windows) and UTF-32 where it has 32.
#ifndef MIRRANE_BASE_UTF_H_
#define MIRRANE_BASE_UTF_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace mirrane::base {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the code point at text[*pos] and advances *pos past it.
char32_t DecodeUtf8(std::string_view text, std::size_t* pos);
char32_t DecodeWide(std::wstring_view text, std::size_t* pos);

// The UTF-8 form of one code point written in place: Utf8Length bytes. A value that is no
// scalar value is written as U+FFFD.
std::size_t Utf8Length(char32_t value);
void EncodeUtf8(char32_t value, char* out);

// Appends one code point; a value that is no scalar value is appended as U+FFFD.
void AppendUtf8(char32_t value, std::string* out);
void AppendWide(char32_t value, std::wstring* out);

std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

}  // namespace mirrane::base

#endif  // MIRRANE_BASE_UTF_H_
