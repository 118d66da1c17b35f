// The languages Mirrane.exe knows, by their codes and names (in English and in their own words),
// and its own messages in each of them.
#ifndef MIRRANE_TOOLS_MIRRANE_EXE_PROGRAM_TEXTS_H_
#define MIRRANE_TOOLS_MIRRANE_EXE_PROGRAM_TEXTS_H_

#include <string>

namespace mirrane::program {

// The program's own messages; %ls marks where an argument goes.
struct ProgramTexts {
  const wchar_t* usage;          // the whole of /? (names and codes follow it)
  const wchar_t* unexpected;     // an operand: %ls
  const wchar_t* needsLanguage;  // "/language:" without a name
  const wchar_t* twice;          // the language given twice
  const wchar_t* unknownSwitch;  // %ls
  const wchar_t* notAvailable;   // the language %ls has no module beside the program
  const wchar_t* cannotStart;    // the library does not start: %ls (its message)
  const wchar_t* noDialog;       // the dialog cannot be shown
};

struct ProgramLanguage {
  const wchar_t* code;     // "de"
  const wchar_t* english;  // "German": the library's name for it
  const wchar_t* own;      // "Deutsch"
  unsigned short primary;  // the primary language identifier (LANG_GERMAN)
  const ProgramTexts* texts;
};

// The language whose code, English name or own name is `name`, without regard to letter case;
// null for none.
const ProgramLanguage* FindLanguage(const std::wstring& name);
// The language of the primary language identifier `primary`; English when none matches.
const ProgramLanguage& LanguageOf(unsigned short primary);
// The usage in `language`, with every language's own name and code.
std::wstring UsageText(const ProgramLanguage& language);
// A message with its argument put in.
std::wstring Message(const wchar_t* text, const std::wstring& argument = L"");

}  // namespace mirrane::program

#endif  // MIRRANE_TOOLS_MIRRANE_EXE_PROGRAM_TEXTS_H_
