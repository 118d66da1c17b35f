#include "platform/code_page.h"

#include <cstring>
#include <cwchar>

namespace mirrane {

std::unique_ptr<wchar_t[]> NarrowToWide(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t length = std::strlen(text);
  if (length == 0 || length > 0x7FFFFFFF) return nullptr;
  int needed = platform::NarrowToWideUnits(text, static_cast<int>(length), nullptr, 0);
  if (needed <= 0) return nullptr;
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
  return wide ? std::wstring(wide.get()) : std::wstring();
}

std::string WideToNarrowString(const wchar_t* text) {
  std::unique_ptr<char[]> narrow = WideToNarrow(text);
  return narrow ? std::string(narrow.get()) : std::string();
}

}  // namespace mirrane
