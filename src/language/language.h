// The library's texts come from one resource module, the language resource handle: a chosen
// language module, or the library's own module while none is chosen. `Language` keeps the table
// of known languages and the loaded language module.
#ifndef MIRRANE_LANGUAGE_LANGUAGE_H_
#define MIRRANE_LANGUAGE_LANGUAGE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/module.h"

namespace mirrane {

class Language {
 public:
  // The library's module-name prefix.
  static constexpr std::wstring_view kLibraryPrefix = L"Mirrane_i18n_";
  static constexpr std::size_t kTableSize = 100;
  // The longest module path, in characters without the terminator.
  static constexpr std::size_t kMaxPath = 259;

  struct Entry {
    const wchar_t* name;  // as "French"
    const wchar_t* code;  // two letters, as "fr"
    std::uint16_t primaryLanguage;
  };

  // Adds English, and each other language of the library whose module file exists now.
  explicit Language(std::wstring_view prefix);
  // Frees the language module, if one is loaded.
  virtual ~Language();
  Language(const Language&) = delete;
  Language& operator=(const Language&) = delete;

  // The language module when one is loaded, else `fallback`.
  platform::ModuleHandle GetResourceModule(platform::ModuleHandle fallback) const {
    platform::ModuleHandle module = languageModule_.load(std::memory_order_acquire);
    return module ? module : fallback;
  }

  // Loads the module of the first entry whose primary language is the low 10 bits of
  // `languageId`; false, and nothing changes, when none matches or it cannot be loaded.
  bool SelectLanguageById(int languageId);
  // The same for the first entry named `name`, regardless of case; a null name matches none.
  bool SelectLanguageByName(const wchar_t* name);
  // Loads the entry's module, then frees the one loaded before; on failure nothing changes.
  bool LoadLanguageModule(const Entry& entry);

  // The full path of the module of language `code` beside the executable; empty when the
  // directory is unknown or the path would be longer than kMaxPath.
  std::wstring LanguageModulePath(const wchar_t* code) const;
  // Appends an entry; not when `onlyIfPresent` and its module file is missing, nor when the
  // table is full. Returns whether it was added.
  bool AddLanguage(std::uint16_t identifier, const wchar_t* name, const wchar_t* code,
                   bool onlyIfPresent);

  std::size_t LanguageCount() const { return count_; }
  const Entry& LanguageAt(std::size_t index) const { return table_[index]; }

 private:
  std::wstring prefix_;
  Entry table_[kTableSize] = {};
  std::size_t count_ = 0;
  std::atomic<platform::ModuleHandle> languageModule_{nullptr};
};

// The library-wide instance, made when the library is loaded.
Language& TheLanguage();

// The language resource handle: where every string resource is loaded from.
inline platform::ModuleHandle ResourceModule() {
  return TheLanguage().GetResourceModule(platform::OwnModule());
}

}  // namespace mirrane

#endif  // MIRRANE_LANGUAGE_LANGUAGE_H_
