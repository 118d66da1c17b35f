#include "platform/code_page.h"
#include "base/secret.h"

#include <cstring>
#include <cwchar>
#include <utility>

namespace mirrane {

std::unique_ptr<wchar_t[]> NarrowToWide(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t length = std::strlen(text);
  // The platform call takes an int, and a length above 0x7FFFFFFF would not survive the cast.
  if (length == 0 || length > 0x7FFFFFFF) return nullptr;
  int needed = platform::NarrowToWideUnits(text, static_cast<int>(length), nullptr, 0);
  if (needed <= 0) return nullptr;
  // The extra unit is for the terminator, which the platform call does not add: for "abc" needed
  // is 3, and index 3 takes the NUL.
  auto result = std::make_unique<wchar_t[]>(static_cast<std::size_t>(needed) + 1);
  int written = platform::NarrowToWideUnits(text, static_cast<int>(length), result.get(), needed);
  if (written <= 0) return nullptr;
  result[written] = L'\0';
  return result;
}

std::unique_ptr<char[]> WideToNarrow(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  std::size_t length = std::wcslen(text);
  if (length == 0 || length > 0x7FFFFFFF) return nullptr;
  int needed = platform::WideToNarrowUnits(text, static_cast<int>(length), nullptr, 0);
  if (needed <= 0) return nullptr;
  auto result = std::make_unique<char[]>(static_cast<std::size_t>(needed) + 1);
  int written = platform::WideToNarrowUnits(text, static_cast<int>(length), result.get(), needed);
  if (written <= 0) return nullptr;
  result[written] = '\0';
  return result;
}

std::wstring NarrowToWideString(const char* text) {
  std::unique_ptr<wchar_t[]> wide = NarrowToWide(text);
  // A null result has to be caught here, as std::wstring cannot be built from a null pointer.
  return wide ? std::wstring(wide.get()) : std::wstring();
}

std::string WideToNarrowString(const wchar_t* text) {
  std::unique_ptr<char[]> narrow = WideToNarrow(text);
  return narrow ? std::string(narrow.get()) : std::string();
}

bool WideToNarrowExact(const wchar_t* text, std::unique_ptr<char[]>* out) {
  out->reset();
  if (text == nullptr || *text == L'\0') return true;
  const std::size_t length = std::wcslen(text);
  if (length > 0x7FFFFFFF) return false;
  const int units = static_cast<int>(length);
  const int needed = platform::WideToNarrowUnitsExact(text, units, nullptr, 0);
  if (needed <= 0) return false;
  auto result = std::make_unique<char[]>(static_cast<std::size_t>(needed) + 1);
  const int written = platform::WideToNarrowUnitsExact(text, units, result.get(), needed);
  if (written <= 0) {
    // What was converted of a password does not linger in freed memory.
    base::WipeBytes(result.get(), static_cast<std::size_t>(needed));
    return false;
  }
  result[written] = '\0';
  *out = std::move(result);
  return true;
}

bool NarrowFileNameToWide(const char* name, std::wstring* out) {
  out->clear();
  if (name == nullptr || *name == '\0') return true;
  const std::size_t length = std::strlen(name);
  if (length > 0x7FFFFFFF) return false;
  const int units = static_cast<int>(length);
  const int needed = platform::FileNameToWideUnits(name, units, nullptr, 0);
  if (needed <= 0) return false;
  // No extra unit here, because std::wstring keeps its own terminator.
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  const int written = platform::FileNameToWideUnits(name, units, wide.data(), needed);
  if (written <= 0) return false;
  wide.resize(static_cast<std::size_t>(written));
  *out = std::move(wide);
  return true;
}

bool IsExactFileName(const wchar_t* name) {
  if (name == nullptr || *name == L'\0') return true;
  const std::size_t length = std::wcslen(name);
  // The length test comes first, so the cast sees only values that fit an int.
  return length <= 0x7FFFFFFF && platform::IsSystemFileName(name, static_cast<int>(length));
}

}  // namespace mirrane
