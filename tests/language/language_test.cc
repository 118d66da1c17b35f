// The Language object: its table, the module paths, loading and freeing the language modules;
// and the platform's part in it. Each test uses a prefix of its own, so that the library-wide
// instance and the other tests stay out of its way.
#include "language/language.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/module.h"
#include "resources/resource_ids.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace mirrane {
namespace {

namespace fs = std::filesystem;

// The result ends in a separator, which a test below checks; ModuleFile relies on it and joins the
// parts without adding one.
std::wstring Directory() {
  return platform::ExecutableDirectory();
}

std::wstring ModuleFile(const std::wstring& prefix, const std::wstring& code) {
  return Directory() + prefix + code + platform::kModuleSuffix;
}

// Whether the module file at `path` is mapped into the process now.
bool IsLoaded(const std::wstring& path) {
#ifdef _WIN32
  return GetModuleHandleW(path.c_str()) != nullptr;
#else
  // RTLD_NOLOAD yields a handle only if the file is already mapped, but that handle counts as a
  // reference. Without the dlclose below, the question itself would keep the module loaded and the
  // later checks for freeing would fail.
  void* library = dlopen(fs::path(path).string().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library != nullptr) dlclose(library);
  return library != nullptr;
#endif
}

// Relies on LoadStringWide to terminate the buffer even when the id has no string; a missing text
// then reads as empty, which the tests below use.
std::wstring Text(platform::ModuleHandle module, unsigned id) {
  wchar_t buffer[512];
  platform::LoadStringWide(module, id, buffer, 512);
  return buffer;
}

// Copies of a language module under another prefix, removed again at the end.
class ModuleCopies {
 public:
  // Declare the copies before the Language that uses them: destruction runs in reverse, so the
  // module is freed before its file is removed, which Windows requires.
  explicit ModuleCopies(std::wstring prefix) : prefix_(std::move(prefix)) {}
  ~ModuleCopies() {
    for (const std::wstring& file : made_) {
      // The error_code overload keeps the destructor from throwing. A file that a test has already
      // removed is no error either.
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  }
  void Copy(const std::wstring& code) {
    const std::wstring to = ModuleFile(prefix_, code);
    // Overwriting lets a run succeed over a copy left by one that was cut short. A failed copy
    // throws, so only files really made are noted for removal.
    fs::copy_file(ModuleFile(std::wstring(Language::kLibraryPrefix), code), to,
                  fs::copy_options::overwrite_existing);
    made_.push_back(to);
  }

 private:
  std::wstring prefix_;
  std::vector<std::wstring> made_;
};

// Checks order as well as content, since entries are compared by index. The primary language is
// the low 10 bits of a language identifier: 0x0407 & 0x3FF is 7, German.
TEST(LanguageTest, TheTableHoldsEnglishAndEveryLanguageWhoseModuleExists) {
  Language language(Language::kLibraryPrefix);
  const struct {
    const wchar_t* name;
    const wchar_t* code;
    std::uint16_t primary;
  } expected[] = {{L"English", L"en", 9}, {L"French", L"fr", 12},  {L"German", L"de", 7},
                  {L"Dutch", L"nl", 19},  {L"Italian", L"it", 16}, {L"Spanish", L"es", 10}};
  ASSERT_EQ(std::size(expected), language.LanguageCount());
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(std::wstring(expected[i].name), language.LanguageAt(i).name);
    EXPECT_EQ(std::wstring(expected[i].code), language.LanguageAt(i).code);
    EXPECT_EQ(expected[i].primary, language.LanguageAt(i).primaryLanguage);
  }
}

// English is listed even when its module is absent, so being in the table does not mean that it
// can be loaded.
TEST(LanguageTest, WithoutModulesOnlyEnglishIsKnownAndItCannotBeLoaded) {
  Language language(L"NoSuchModule_i18n_");
  ASSERT_EQ(1u, language.LanguageCount());
  EXPECT_EQ(std::wstring(L"English"), language.LanguageAt(0).name);
  EXPECT_FALSE(language.SelectLanguageByName(L"English"));
  EXPECT_FALSE(language.SelectLanguageByName(L"German"));
  EXPECT_FALSE(language.SelectLanguageById(0x0409));
  int fallback = 0;
  // With nothing loaded, the caller's own fallback comes back unchanged. Only the address matters,
  // so any object will do.
  EXPECT_EQ(&fallback, language.GetResourceModule(&fallback));
}

TEST(LanguageTest, AModuleAddedAfterConstructionCannotBeChosen) {
  const std::wstring prefix = L"LateModule_i18n_";
  ModuleCopies copies(prefix);
  {
    Language language(prefix);
    copies.Copy(L"de");
    // The table is settled in the constructor, so a file that appears later is not looked for
    // again, although it would load now.
    EXPECT_FALSE(language.SelectLanguageById(0x0407));
    EXPECT_FALSE(language.SelectLanguageByName(L"German"));
    EXPECT_EQ(nullptr, language.GetResourceModule(nullptr));
  }
  // The next instance finds it.
  Language language(prefix);
  EXPECT_TRUE(language.SelectLanguageById(0x0407));
  EXPECT_EQ(L"SSL-Verschl\u00fcsselung nicht verf\u00fcgbar",
            Text(language.GetResourceModule(nullptr), IDS_SSL_NOT_AVAILABLE));
}

TEST(LanguageTest, AModuleRemovedAfterConstructionFailsAndTheOldOneStays) {
  const std::wstring prefix = L"GoneModule_i18n_";
  ModuleCopies copies(prefix);
  copies.Copy(L"fr");
  copies.Copy(L"nl");
  Language language(prefix);
  ASSERT_TRUE(language.SelectLanguageByName(L"french"));
  platform::ModuleHandle french = language.GetResourceModule(nullptr);
  fs::remove(ModuleFile(prefix, L"nl"));
  // Dutch is in the table, as its file existed at construction, so this reaches the load and fails
  // there. The French module must not be given up before the new one has loaded.
  EXPECT_FALSE(language.SelectLanguageByName(L"Dutch"));
  EXPECT_EQ(french, language.GetResourceModule(nullptr));
  EXPECT_EQ(L"Chiffrement SSL non disponible", Text(french, IDS_SSL_NOT_AVAILABLE));
}

TEST(LanguageTest, ANewChoiceFreesTheModuleBeforeAndDestructionFreesTheLast) {
  const std::wstring prefix = L"FreedModule_i18n_";
  ModuleCopies copies(prefix);
  copies.Copy(L"it");
  copies.Copy(L"es");
  {
    Language language(prefix);
    ASSERT_TRUE(language.SelectLanguageByName(L"Italian"));
    EXPECT_TRUE(IsLoaded(ModuleFile(prefix, L"it")));
    // Again: the module is loaded once more and freed once, so it stays.
    ASSERT_TRUE(language.SelectLanguageByName(L"Italian"));
    EXPECT_TRUE(IsLoaded(ModuleFile(prefix, L"it")));
    ASSERT_TRUE(language.SelectLanguageByName(L"Spanish"));
    // The count for Italian goes 1, then 2 and back to 1 with the repeated choice, and to 0 here;
    // a reference missed in that repeat would leave it mapped.
    EXPECT_FALSE(IsLoaded(ModuleFile(prefix, L"it")));
    EXPECT_TRUE(IsLoaded(ModuleFile(prefix, L"es")));
    EXPECT_EQ(L"Cifrado SSL no disponible",
              Text(language.GetResourceModule(nullptr), IDS_SSL_NOT_AVAILABLE));
  }
  // Checked outside the block, once the destructor has run; the copies still exist, so the file is
  // there but no longer mapped.
  EXPECT_FALSE(IsLoaded(ModuleFile(prefix, L"es")));
}

TEST(LanguageTest, TheModulePathIsTheExecutablesDirectoryPrefixCodeAndSuffix) {
  const std::wstring directory = Directory();
  ASSERT_FALSE(directory.empty());
  EXPECT_TRUE(directory.back() == L'/' || directory.back() == L'\\');
  Language language(Language::kLibraryPrefix);
  const std::wstring path = language.LanguageModulePath(L"fr");
  // The prefix is spelled out instead of taken from kLibraryPrefix, so a change to that constant
  // shows up here.
  EXPECT_EQ(directory + L"Mirrane_i18n_fr" + platform::kModuleSuffix, path);
  EXPECT_TRUE(platform::FileExists(path));
}

// The longest path is 259 characters; one that would be longer is never cut to fit.
TEST(LanguageTest, APathLongerThanTheLimitNamesNoModule) {
  // The 2 stands for the two letters of the language code. With a directory of 20 characters and a
  // suffix of 3, fixed is 25, and the longest prefix that fits is 259 - 25 = 234 characters.
  const std::size_t fixed = Directory().size() + 2 + std::wstring(platform::kModuleSuffix).size();
  // Both sizes are unsigned: if the directory alone used up the limit, the subtraction below would
  // wrap to a huge length.
  ASSERT_LT(fixed, Language::kMaxPath);
  const std::wstring fits(Language::kMaxPath - fixed, L'p');
  const std::wstring tooLong = fits + L'p';
  EXPECT_EQ(Language::kMaxPath, Language(fits).LanguageModulePath(L"de").size());
  // One character more makes 260, and the answer is an empty path, not a shortened one that might
  // name another file.
  EXPECT_EQ(L"", Language(tooLong).LanguageModulePath(L"de"));

  // A module whose full path is too long is not offered, even though the file exists.
  const std::wstring prefix(300, L'q');
  Language language(prefix);
  EXPECT_EQ(1u, language.LanguageCount());
  EXPECT_FALSE(language.SelectLanguageByName(L"English"));
  EXPECT_EQ(nullptr, language.GetResourceModule(nullptr));
}

TEST(LanguageTest, TheTableTakesAHundredEntries) {
  Language language(L"NoSuchModule_i18n_");
  while (language.LanguageCount() < Language::kTableSize) {
    // The last argument false skips the check for the module file, so entries can be added without
    // one; repeated entries are accepted too. The assertion also ends the loop if an entry is
    // refused, which would otherwise spin for ever.
    ASSERT_TRUE(language.AddLanguage(0x20, L"Other", L"xx", false));
  }
  EXPECT_FALSE(language.AddLanguage(0x21, L"More", L"yy", false));
  EXPECT_EQ(Language::kTableSize, language.LanguageCount());
  // An absent module keeps an entry out before the table is full.
  Language other(L"NoSuchModule_i18n_");
  EXPECT_FALSE(other.AddLanguage(0x07, L"German", L"de", true));
  EXPECT_TRUE(other.AddLanguage(0x07, L"German", L"de", false));
  EXPECT_EQ(2u, other.LanguageCount());
}

TEST(LanguageTest, TheFirstMatchingEntryIsTaken) {
  const std::wstring prefix = L"FirstModule_i18n_";
  ModuleCopies copies(prefix);
  copies.Copy(L"de");
  copies.Copy(L"nl");
  Language language(prefix);
  // A second entry with German's identifier and name, whose module is Dutch, is never reached.
  ASSERT_TRUE(language.AddLanguage(7, L"German", L"nl", true));
  // 0x0407 reduces to 7, which both German entries carry. The text tells which was taken: the
  // Dutch module would not give the German words.
  ASSERT_TRUE(language.SelectLanguageById(0x0407));
  EXPECT_EQ(L"Kein Fehler", Text(language.GetResourceModule(nullptr), IDS_NO_ERROR));
  ASSERT_TRUE(language.SelectLanguageByName(L"GERMAN"));
  EXPECT_EQ(L"Kein Fehler", Text(language.GetResourceModule(nullptr), IDS_NO_ERROR));
}

TEST(ModuleTest, WhatIsNoLanguageModuleDoesNotLoad) {
  EXPECT_EQ(nullptr, platform::LoadModuleFile(L""));
  EXPECT_EQ(nullptr,
            platform::LoadModuleFile(Directory() + L"NoSuchModule" + platform::kModuleSuffix));
  // A file that is no module.
  const std::wstring junk = Directory() + L"JunkModule_i18n_xx" + platform::kModuleSuffix;
  {
    std::FILE* file = std::fopen(fs::path(junk).string().c_str(), "wb");
    ASSERT_NE(nullptr, file);
    std::fputs("not a module", file);
    std::fclose(file);
  }
  // Shows that the file is in place, so the failed load that follows is due to its content and not
  // to a wrong path.
  EXPECT_TRUE(platform::FileExists(junk));
  EXPECT_EQ(nullptr, platform::LoadModuleFile(junk));
  fs::remove(junk);
  EXPECT_FALSE(platform::FileExists(junk));
  EXPECT_FALSE(platform::FileExists(L""));
}

TEST(ModuleTest, EveryLanguageModuleCarriesEveryString) {
  for (const wchar_t* code : {L"en", L"fr", L"de", L"nl", L"it", L"es"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(code)));
    platform::ModuleHandle module =
        platform::LoadModuleFile(ModuleFile(std::wstring(Language::kLibraryPrefix), code));
    ASSERT_NE(nullptr, module);
    // A sample of ids, not the whole range; the comparison of the English module with the
    // library's own texts walks the full range.
    for (unsigned id : {IDS_GENERAL_MANAGEMENT_ERROR, IDS_LOCK_WARNING_TEXT, IDS_DRIVES_FOUND,
                        IDS_DRIVE_DISCONNECTED, IDS_CREDENTIAL_TOO_LONG}) {
      EXPECT_FALSE(Text(module, id).empty()) << id;
    }
    // Shows that a missing string reads as empty, without which the checks for non-empty texts
    // above would prove nothing.
    EXPECT_EQ(L"", Text(module, 110));  // no such string
    platform::ReleaseModule(module);
  }
}

TEST(ModuleTest, TheEnglishModuleMatchesTheLibrarysOwnTexts) {
  platform::ModuleHandle module =
      platform::LoadModuleFile(ModuleFile(std::wstring(Language::kLibraryPrefix), L"en"));
  ASSERT_NE(nullptr, module);
  // Runs over every number between the two ids, so both must stay the ends of the range. A number
  // without a string in either module compares as empty with empty and passes.
  for (unsigned id = IDS_GENERAL_MANAGEMENT_ERROR; id <= IDS_CREDENTIAL_TOO_LONG; ++id) {
    EXPECT_EQ(Text(platform::OwnModule(), id), Text(module, id)) << id;
  }
  platform::ReleaseModule(module);
}

TEST(ModuleTest, NarrowTextsOfAModuleKeepTheirLetters) {
  platform::ModuleHandle module =
      platform::LoadModuleFile(ModuleFile(std::wstring(Language::kLibraryPrefix), L"de"));
  ASSERT_NE(nullptr, module);
  char buffer[64];
  ASSERT_GT(platform::LoadStringNarrow(module, IDS_MEDIUM_CHANGING, buffer, sizeof buffer), 0);
#ifdef _WIN32
  // "Medienwechsel läuft" in the system code page.
  wchar_t wide[64];
  // The length -1 converts the terminator as well, so wide can be compared as a string. Converting
  // back avoids expecting the bytes of one particular code page.
  ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, buffer, -1, wide, 64), 0);
  EXPECT_EQ(std::wstring(L"Medienwechsel l\u00e4uft"), wide);
#else
  // The umlaut is U+00E4, which UTF-8 writes as two bytes: 0xC0 | (0xE4 >> 6) is 0xC3, and 0x80 |
  // (0xE4 & 0x3F) is 0xA4.
  EXPECT_STREQ("Medienwechsel l\xc3\xa4uft", buffer);
#endif
  platform::ReleaseModule(module);
}

}  // namespace
}  // namespace mirrane
