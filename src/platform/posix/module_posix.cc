// Modules on POSIX systems: the library's own texts are the built-in string table, generated
// from the resource script; a language module is a shared object that carries its string table
// as data, loaded with dlopen.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "base/utf.h"
#include "platform/module.h"
#include "resources/lang/string_module_posix.h"

namespace mirrane::platform {
namespace {

constexpr StringEntry kStrings[] = {
#include "string_table.inc"
};

// Stands for the library's own resources; a language module is another handle.
char ownModuleToken;
std::atomic<ModuleHandle> ownModule{&ownModuleToken};

// A loaded language module: its handle is the address of this record.
struct LoadedModule {
  void* library;
  const StringModule* table;
};

// The language modules loaded now, so that a handle is only ever read when it is one of them.
// Never destroyed: the library-wide Language frees its module while statics are destroyed.
struct Registry {
  std::mutex lock;
  std::vector<LoadedModule*> modules;
};
Registry& Loaded() {
  static Registry* registry = new Registry;
  return *registry;
}

const wchar_t* FindIn(const StringEntry* entries, std::size_t count, unsigned id) {
  for (std::size_t i = 0; i < count; ++i) {
    if (entries[i].id == id) return entries[i].text;
  }
  return nullptr;
}

// Runs `use` with the text of string `id` of `module`, or null when it lacks it; a language
// module stays loaded meanwhile.
template <typename Use>
int WithString(ModuleHandle module, unsigned id, Use&& use) {
  if (module == nullptr) return use(nullptr);
  if (module == OwnModule()) return use(FindIn(kStrings, std::size(kStrings), id));
  Registry& loaded = Loaded();
  std::lock_guard<std::mutex> hold(loaded.lock);
  auto found =
      std::find(loaded.modules.begin(), loaded.modules.end(), static_cast<LoadedModule*>(module));
  if (found == loaded.modules.end()) return use(nullptr);
  return use(FindIn((*found)->table->entries, (*found)->table->count, id));
}

int CopyWide(const wchar_t* text, wchar_t* buffer, int size) {
  if (text == nullptr) return 0;
  int length = 0;
  while (text[length] != L'\0' && length < size - 1) {
    buffer[length] = text[length];
    ++length;
  }
  buffer[length] = L'\0';
  return length;
}

// Whole characters only: stops where the next one no longer fits.
int CopyNarrow(const wchar_t* text, char* buffer, int size) {
  if (text == nullptr) return 0;
  int length = 0;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    const char32_t value = static_cast<char32_t>(*p);
    const int n = static_cast<int>(base::Utf8Length(value));
    if (length + n > size - 1) break;
    base::EncodeUtf8(value, buffer + length);
    length += n;
  }
  buffer[length] = '\0';
  return length;
}

struct LibraryCloser {
  void operator()(void* library) const { dlclose(library); }
};

}  // namespace

const wchar_t kModuleSuffix[] = L".so";

ModuleHandle OwnModule() {
  return ownModule.load();
}
void SetOwnModule(ModuleHandle module) {
  ownModule.store(module ? module : &ownModuleToken);
}

int LoadStringWide(ModuleHandle module, unsigned id, wchar_t* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = L'\0';
  return WithString(module, id, [&](const wchar_t* text) { return CopyWide(text, buffer, size); });
}

int LoadStringNarrow(ModuleHandle module, unsigned id, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  return WithString(module, id,
                    [&](const wchar_t* text) { return CopyNarrow(text, buffer, size); });
}

ModuleHandle LoadModuleFile(const std::wstring& path) {
  if (path.empty()) return nullptr;
  const std::string file = base::WideToUtf8(path);
  auto record = std::make_unique<LoadedModule>();
  std::unique_ptr<void, LibraryCloser> library(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) return nullptr;
  auto* table =
      static_cast<const StringModule*>(dlsym(library.get(), MIRRANE_STRING_MODULE_SYMBOL_NAME));
  if (table == nullptr || (table->entries == nullptr && table->count != 0)) return nullptr;
  Registry& loaded = Loaded();
  std::lock_guard<std::mutex> hold(loaded.lock);
  loaded.modules.reserve(loaded.modules.size() + 1);
  record->library = library.release();
  record->table = table;
  loaded.modules.push_back(record.get());
  return record.release();
}

void ReleaseModule(ModuleHandle module) {
  if (module == nullptr) return;
  LoadedModule* record = nullptr;
  {
    Registry& loaded = Loaded();
    std::lock_guard<std::mutex> hold(loaded.lock);
    auto found =
        std::find(loaded.modules.begin(), loaded.modules.end(), static_cast<LoadedModule*>(module));
    if (found == loaded.modules.end()) return;
    record = *found;
    loaded.modules.erase(found);
  }
  dlclose(record->library);
  delete record;
}

bool FileExists(const std::wstring& path) {
  if (path.empty()) return false;
  struct stat status;
  return stat(base::WideToUtf8(path).c_str(), &status) == 0;
}

std::wstring ExecutableDirectory() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0) return {};
    if (static_cast<std::size_t>(length) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(length));
      const std::size_t slash = path.rfind('/');
      if (slash == std::string::npos) return {};
      path.resize(slash + 1);
      return base::Utf8ToWide(path);
    }
    // Filled to the end: the path may have been cut, so try again with more room.
    if (buffer.size() >= (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace mirrane::platform
