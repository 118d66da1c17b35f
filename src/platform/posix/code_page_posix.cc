// The narrow code page of POSIX systems is UTF-8; malformed input converts as the codec's
// replacement character, and the exact conversions refuse it. File names are bytes and keep
// each byte that is not UTF-8 as an escape (see code_page.h). All conversions write straight
// into the caller's buffer, with no copy of their own, so that a password converted here
// leaves nothing behind.
#include <string_view>

#include "base/utf.h"
#include "platform/code_page.h"

namespace mirrane::platform {

static_assert(sizeof(wchar_t) == 4, "wide strings are UTF-32 on POSIX systems");

int NarrowToWideUnits(const char* input, int length, wchar_t* output, int outputSize) {
  if (input == nullptr || length <= 0) return 0;
  const std::string_view text(input, static_cast<std::size_t>(length));
  int count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const char32_t value = base::DecodeUtf8(text, &pos);
    if (output == nullptr) continue;
    if (count >= outputSize) return 0;
    output[count] = static_cast<wchar_t>(value);
  }
  return count;
}

int WideToNarrowUnits(const wchar_t* input, int length, char* output, int outputSize) {
  if (input == nullptr || length <= 0) return 0;
  const std::wstring_view text(input, static_cast<std::size_t>(length));
  int count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t value = base::DecodeWide(text, &pos);
    const int units = static_cast<int>(base::Utf8Length(value));
    if (output != nullptr) {
      if (units > outputSize - count) return 0;
      base::EncodeUtf8(value, output + count);
    }
    count += units;
  }
  return count;
}

namespace {

constexpr char32_t kEscapeBase = 0xDC00;  // U+DC80-U+DCFF carry the bytes 0x80-0xFF

bool IsScalarValue(char32_t value) {
  return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

// The narrow form of a UTF-32 string, one code point at a time; `escapes` says whether the
// escapes of file names map back to their bytes. 0 for a value with no narrow form.
int WideToNarrowExactly(const wchar_t* input, int length, char* output, int outputSize,
                        bool escapes) {
  if (input == nullptr || length <= 0) return 0;
  int count = 0;
  for (int i = 0; i < length; ++i) {
    const auto value = static_cast<char32_t>(input[i]);
    if (escapes && value >= kEscapeBase + 0x80 && value <= kEscapeBase + 0xFF) {
      if (output != nullptr) {
        if (count >= outputSize) return 0;
        output[count] = static_cast<char>(value - kEscapeBase);
      }
      ++count;
      continue;
    }
    if (!IsScalarValue(value)) return 0;
    const int units = static_cast<int>(base::Utf8Length(value));
    if (output != nullptr) {
      if (units > outputSize - count) return 0;
      base::EncodeUtf8(value, output + count);
    }
    count += units;
  }
  return count;
}

}  // namespace

int WideToNarrowUnitsExact(const wchar_t* input, int length, char* output, int outputSize) {
  return WideToNarrowExactly(input, length, output, outputSize, false);
}

int FileNameToWideUnits(const char* input, int length, wchar_t* output, int outputSize) {
  if (input == nullptr || length <= 0) return 0;
  const std::string_view text(input, static_cast<std::size_t>(length));
  int count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const std::size_t start = pos;
    char32_t value = base::DecodeUtf8(text, &pos);
    // The codec steps over a malformed sequence one byte at a time; a well-formed U+FFFD takes
    // three bytes.
    if (value == base::kReplacementCharacter && pos == start + 1) {
      value = kEscapeBase + static_cast<unsigned char>(text[start]);
    }
    if (output == nullptr) continue;
    if (count >= outputSize) return 0;
    output[count] = static_cast<wchar_t>(value);
  }
  return count;
}

int WideToFileNameUnits(const wchar_t* input, int length, char* output, int outputSize) {
  return WideToNarrowExactly(input, length, output, outputSize, true);
}

bool IsSystemFileName(const wchar_t* input, int length) {
  return WideToFileNameUnits(input, length, nullptr, 0) > 0;
}

}  // namespace mirrane::platform
