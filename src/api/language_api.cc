// Exported functions: the host's choice of language.
#include "api/guard.h"
#include "language/language.h"
#include "mirrane/mirrane.h"
#include "platform/code_page.h"

using namespace mirrane;

extern "C" {

bool MIRRANE_CALL CDExtractionSetLanguageID(int languageId) {
  return Guarded<bool>(false,
                       [languageId] { return TheLanguage().SelectLanguageById(languageId); });
}

bool MIRRANE_CALL CDExtractionSetLanguageW(const wchar_t* name) {
  return Guarded<bool>(false, [name] { return TheLanguage().SelectLanguageByName(name); });
}

// A null or empty name, or one that cannot be converted, matches no language.
bool MIRRANE_CALL CDExtractionSetLanguageA(const char* name) {
  return Guarded<bool>(false, [name] {
    std::unique_ptr<wchar_t[]> wide = NarrowToWide(name);
    return wide != nullptr && CDExtractionSetLanguageW(wide.get());
  });
}

}  // extern "C"
