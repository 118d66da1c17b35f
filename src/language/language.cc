#include "language/language.h"

namespace mirrane {
namespace {

// Primary language identifiers (LANG_ENGLISH and so on).
constexpr std::uint16_t kEnglish = 0x09;
constexpr std::uint16_t kFrench = 0x0C;
constexpr std::uint16_t kGerman = 0x07;
constexpr std::uint16_t kDutch = 0x13;
constexpr std::uint16_t kItalian = 0x10;
constexpr std::uint16_t kSpanish = 0x0A;

constexpr unsigned kPrimaryLanguageMask = 0x3FF;

wchar_t FoldCase(wchar_t c) {
  return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// The table's names are plain ASCII, so folding ASCII letters compares them without case.
bool SameName(const wchar_t* a, const wchar_t* b) {
  for (; *a != L'\0' && *b != L'\0'; ++a, ++b) {
    if (FoldCase(*a) != FoldCase(*b)) return false;
  }
  return *a == *b;
}

}  // namespace

Language::Language(std::wstring_view prefix) : prefix_(prefix) {
  AddLanguage(kEnglish, L"English", L"en", false);
  AddLanguage(kFrench, L"French", L"fr", true);
  AddLanguage(kGerman, L"German", L"de", true);
  AddLanguage(kDutch, L"Dutch", L"nl", true);
  AddLanguage(kItalian, L"Italian", L"it", true);
  AddLanguage(kSpanish, L"Spanish", L"es", true);
}

Language::~Language() {
  platform::ReleaseModule(languageModule_.exchange(nullptr));
}

bool Language::SelectLanguageById(int languageId) {
  const unsigned primary = static_cast<unsigned>(languageId) & kPrimaryLanguageMask;
  for (std::size_t i = 0; i < count_; ++i) {
    if (table_[i].primaryLanguage == primary) return LoadLanguageModule(table_[i]);
  }
  return false;
}

bool Language::SelectLanguageByName(const wchar_t* name) {
  if (name == nullptr) return false;
  for (std::size_t i = 0; i < count_; ++i) {
    if (SameName(table_[i].name, name)) return LoadLanguageModule(table_[i]);
  }
  return false;
}

bool Language::LoadLanguageModule(const Entry& entry) {
  platform::ModuleHandle module = platform::LoadModuleFile(LanguageModulePath(entry.code));
  if (module == nullptr) return false;
  platform::ReleaseModule(languageModule_.exchange(module, std::memory_order_acq_rel));
  return true;
}

std::wstring Language::LanguageModulePath(const wchar_t* code) const {
  const std::wstring directory = platform::ExecutableDirectory();
  if (directory.empty() || code == nullptr) return {};
  std::wstring path = directory + prefix_ + code + platform::kModuleSuffix;
  // A path cut to the limit would name another file: a longer one names none.
  if (path.size() > kMaxPath) return {};
  return path;
}

bool Language::AddLanguage(std::uint16_t identifier, const wchar_t* name, const wchar_t* code,
                           bool onlyIfPresent) {
  if (onlyIfPresent && !platform::FileExists(LanguageModulePath(code))) return false;
  if (count_ >= kTableSize) return false;
  table_[count_++] = Entry{name, code, identifier};
  return true;
}

Language& TheLanguage() {
  static Language language(Language::kLibraryPrefix);
  return language;
}

namespace {
// Makes the instance when the library is loaded, so that the presence of the module files is
// looked at then and only then, whatever calls come first.
[[maybe_unused]] const Language& madeAtLoad = TheLanguage();
}  // namespace

}  // namespace mirrane
