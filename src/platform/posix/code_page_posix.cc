// The narrow code page of POSIX systems is UTF-8; malformed input converts as the codec's
// replacement character.
#include <string>
#include <string_view>

#include "base/utf.h"
#include "platform/code_page.h"

namespace mirrane::platform {

int NarrowToWideUnits(const char* input, int length, wchar_t* output, int outputSize) {
  if (input == nullptr || length <= 0) return 0;
  const std::wstring wide = base::Utf8ToWide(std::string_view(input, length));
  const int count = static_cast<int>(wide.size());
  if (output == nullptr) return count;
  if (count > outputSize) return 0;
  wide.copy(output, wide.size());
  return count;
}

int WideToNarrowUnits(const wchar_t* input, int length, char* output, int outputSize) {
  if (input == nullptr || length <= 0) return 0;
  const std::string narrow = base::WideToUtf8(std::wstring_view(input, length));
  const int count = static_cast<int>(narrow.size());
  if (output == nullptr) return count;
  if (count > outputSize) return 0;
  narrow.copy(output, narrow.size());
  return count;
}

}  // namespace mirrane::platform
