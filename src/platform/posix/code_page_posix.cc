// The narrow code page of POSIX systems is UTF-8; malformed input converts as the codec's
// replacement character. Both conversions write straight into the caller's buffer, with no
// copy of their own, so that a password converted here leaves nothing behind.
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

}  // namespace mirrane::platform
