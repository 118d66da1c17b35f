// The command line of Mirrane.exe: "/language:NAME" chooses the dialog's language, "/?" shows
// the usage. Switches begin with "/" or "-" and are read without regard to letter case.
#ifndef MIRRANE_TOOLS_MIRRANE_EXE_COMMAND_LINE_H_
#define MIRRANE_TOOLS_MIRRANE_EXE_COMMAND_LINE_H_

#include <string>

namespace mirrane::program {

struct Options {
  // The language's name as the library's table has it; empty: the system's language.
  std::wstring language;
  bool help = false;
};

// Reads the arguments after the program's name. False with `*error` set for an unknown switch,
// an operand, an empty or repeated language.
bool ParseCommandLine(int count, const wchar_t* const* arguments, Options* options,
                      std::wstring* error);

std::wstring Usage();

}  // namespace mirrane::program

#endif  // MIRRANE_TOOLS_MIRRANE_EXE_COMMAND_LINE_H_
