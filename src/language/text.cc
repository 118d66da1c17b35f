/*
 * Loads string-table texts through a temporary zeroed buffer, from whichever module
 * ResourceModule() gives at the time of the call.
 */
#include "language/text.h"

#include <climits>
#include <vector>

#include "language/language.h"
#include "platform/module.h"

namespace mirrane::language {
namespace {

// A capacity above INT_MAX does not survive a cast to int; a clamped size only understates the
// buffer.
int BufferSize(std::size_t capacity) {
  return capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
}

}  // namespace

std::wstring LoadText(unsigned id, std::size_t capacity) {
  if (capacity == 0) return {};
  std::vector<wchar_t> buffer(capacity, L'\0');
  platform::LoadStringWide(ResourceModule(), id, buffer.data(), BufferSize(capacity));
  // Bounds the scan for the terminator below, whatever the loader wrote.
  buffer.back() = L'\0';
  return std::wstring(buffer.data());
}

std::string LoadNarrowText(unsigned id, std::size_t capacity) {
  if (capacity == 0) return {};
  std::vector<char> buffer(capacity, '\0');
  platform::LoadStringNarrow(ResourceModule(), id, buffer.data(), BufferSize(capacity));
  buffer.back() = '\0';
  return std::string(buffer.data());
}

}  // namespace mirrane::language
