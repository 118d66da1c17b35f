/*
 * Fills Options in one pass over the arguments and stops at the first one it cannot accept, so
 * `*options` may then be partly filled. Asking for help does not end the pass: a bad argument
 * after "/?" still makes the parse fail.
 */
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
                      std::wstring* error, const ProgramTexts& texts) {
  *options = Options{};
  for (int i = 0; i < count; ++i) {
    const std::wstring argument = arguments[i];
    if (argument.empty() || (argument[0] != L'/' && argument[0] != L'-')) {
      *error = Message(texts.unexpected, argument);
      return false;
    }
    // "/x", "-x" and "--x" are one switch.
    const std::size_t start = argument.compare(0, 2, L"--") == 0 ? 2 : 1;
    const std::wstring name = Lower(argument.substr(start));
    const std::size_t switchLength = std::char_traits<wchar_t>::length(kLanguageSwitch);
    if (name == L"?" || name == L"h" || name == L"help") {
      options->help = true;
    } else if (name.compare(0, switchLength, kLanguageSwitch) == 0) {
      // Cut from the argument and not from the lowered name, so the language keeps its letter
      // case: "--Language:Deutsch" is cut at 2 + 9 = 11, which leaves "Deutsch".
      const std::wstring language = argument.substr(start + switchLength);
      if (language.empty()) {
        *error = texts.needsLanguage;
        return false;
      }
      // An empty language means that none was given yet; this holds because an empty name is
      // refused just above.
      if (!options->language.empty()) {
        *error = texts.twice;
        return false;
      }
      options->language = language;
    } else {
      *error = Message(texts.unknownSwitch, argument);
      return false;
    }
  }
  return true;
}

}  // namespace mirrane::program
