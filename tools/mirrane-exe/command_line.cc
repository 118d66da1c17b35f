#include "command_line.h"

#include <cwctype>

namespace mirrane::program {
namespace {

constexpr wchar_t kLanguageSwitch[] = L"language:";

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

}  // namespace

bool ParseCommandLine(int count, const wchar_t* const* arguments, Options* options,
                      std::wstring* error) {
  *options = Options{};
  for (int i = 0; i < count; ++i) {
    const std::wstring argument = arguments[i];
    if (argument.empty() || (argument[0] != L'/' && argument[0] != L'-')) {
      *error = L"Unexpected argument \"" + argument + L"\".";
      return false;
    }
    // "/x", "-x" and "--x" are one switch.
    const std::size_t start = argument.compare(0, 2, L"--") == 0 ? 2 : 1;
    const std::wstring name = Lower(argument.substr(start));
    const std::size_t switchLength = std::char_traits<wchar_t>::length(kLanguageSwitch);
    if (name == L"?" || name == L"h" || name == L"help") {
      options->help = true;
    } else if (name.compare(0, switchLength, kLanguageSwitch) == 0) {
      const std::wstring language = argument.substr(start + switchLength);
      if (language.empty()) {
        *error = L"The switch /language: needs a language's name.";
        return false;
      }
      if (!options->language.empty()) {
        *error = L"The language is given twice.";
        return false;
      }
      options->language = language;
    } else {
      *error = L"Unknown switch \"" + argument + L"\".";
      return false;
    }
  }
  return true;
}

std::wstring Usage() {
  return L"Usage: Mirrane.exe [/language:NAME]\n\n"
         L"Opens the Mirrane dialog, which shares a local drive or an image file with a remote "
         L"device.\n\n"
         L"/language:NAME   the dialog's language: English, French, German, Dutch, Italian or "
         L"Spanish (its module must lie beside Mirrane.exe). Without it the dialog takes the "
         L"system's language when it can, else English.";
}

}  // namespace mirrane::program
