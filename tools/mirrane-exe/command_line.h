// The command line of Mirrane.exe: "/language:NAME" chooses the dialog's language, "/?" shows
// the usage. Switches begin with "/" or "-" and are read without regard to letter case.
#ifndef MIRRANE_TOOLS_MIRRANE_EXE_COMMAND_LINE_H_
#define MIRRANE_TOOLS_MIRRANE_EXE_COMMAND_LINE_H_

#include <string>

#include "program_texts.h"

namespace mirrane::program {

struct Options {
  // The language as given (its code, or its name in English or in its own words); empty: the
  // system's language.
  std::wstring language;
  bool help = false;
};

// Reads the arguments after the program's name. False with `*error` set, in `texts`, for an
// unknown switch, an operand, an empty or repeated language.
bool ParseCommandLine(int count, const wchar_t* const* arguments, Options* options,
                      std::wstring* error, const ProgramTexts& texts);

}  // namespace mirrane::program

#endif  // MIRRANE_TOOLS_MIRRANE_EXE_COMMAND_LINE_H_
