// Modules on POSIX systems: the library's own texts are the built-in string table, generated
// from the resource script.
#include <atomic>

#include "base/utf.h"
#include "platform/module.h"

namespace mirrane::platform {
namespace {

struct StringEntry {
  unsigned id;
  const wchar_t* text;
};

constexpr StringEntry kStrings[] = {
#include "string_table.inc"
};

// Stands for the library's own resources; a language module would be another handle.
char ownModuleToken;
std::atomic<ModuleHandle> ownModule{&ownModuleToken};

const wchar_t* FindString(ModuleHandle module, unsigned id) {
  if (module != OwnModule()) return nullptr;
  for (const StringEntry& entry : kStrings) {
    if (entry.id == id) return entry.text;
  }
  return nullptr;
}

}  // namespace

ModuleHandle OwnModule() {
  return ownModule.load();
}
void SetOwnModule(ModuleHandle module) {
  ownModule.store(module ? module : &ownModuleToken);
}

int LoadStringWide(ModuleHandle module, unsigned id, wchar_t* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = L'\0';
  const wchar_t* text = FindString(module, id);
  if (text == nullptr) return 0;
  int length = 0;
  while (text[length] != L'\0' && length < size - 1) {
    buffer[length] = text[length];
    ++length;
  }
  buffer[length] = L'\0';
  return length;
}

int LoadStringNarrow(ModuleHandle module, unsigned id, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  const wchar_t* text = FindString(module, id);
  if (text == nullptr) return 0;
  // Whole characters only: stop where the next one no longer fits.
  int length = 0;
  std::string encoded;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    encoded.clear();
    base::AppendUtf8(static_cast<char32_t>(*p), &encoded);
    const int n = static_cast<int>(encoded.size());
    if (length + n > size - 1) break;
    encoded.copy(buffer + length, encoded.size());
    length += n;
  }
  buffer[length] = '\0';
  return length;
}

}  // namespace mirrane::platform
