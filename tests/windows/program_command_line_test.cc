// The command line of Mirrane.exe: the language switch in its spellings, the usage, and the
// mistakes a person makes, each refused with a message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/mirrane-exe/command_line.h"

namespace mirrane::program {
namespace {

struct Case {
  const char* name;
  std::vector<const wchar_t*> arguments;
  bool accepted;
  std::wstring language;
  bool help;
};

class ProgramCommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(ProgramCommandLine, ReadsTheSwitchesOrRefusesWithAMessage) {
  const Case& c = GetParam();
  Options options;
  options.language = L"left over";
  std::wstring error;
  EXPECT_EQ(c.accepted, ParseCommandLine(static_cast<int>(c.arguments.size()), c.arguments.data(),
                                         &options, &error));
  if (c.accepted) {
    EXPECT_EQ(c.language, options.language);
    EXPECT_EQ(c.help, options.help);
    EXPECT_TRUE(error.empty());
  } else {
    EXPECT_FALSE(error.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramCommandLine,
    ::testing::Values(
        Case{"Nothing", {}, true, L"", false},
        Case{"Language", {L"/language:German"}, true, L"German", false},
        // The switch's letter case does not count; the name keeps its own.
        Case{"SwitchInCapitals", {L"/LANGUAGE:french"}, true, L"french", false},
        Case{"Dash", {L"-language:Dutch"}, true, L"Dutch", false},
        Case{"TwoDashes", {L"--language:Italian"}, true, L"Italian", false},
        Case{"QuestionMark", {L"/?"}, true, L"", true}, Case{"Help", {L"--help"}, true, L"", true},
        Case{"EmptyLanguage", {L"/language:"}, false, L"", false},
        Case{"TwoLanguages", {L"/language:German", L"/language:French"}, false, L"", false},
        Case{"UnknownSwitch", {L"/lang:German"}, false, L"", false},
        Case{"Operand", {L"German"}, false, L"", false},
        Case{"EmptyArgument", {L""}, false, L"", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ProgramUsage, NamesTheSwitchAndEveryLanguage) {
  const std::wstring usage = Usage();
  for (const wchar_t* word :
       {L"/language:NAME", L"English", L"French", L"German", L"Dutch", L"Italian", L"Spanish"}) {
    const std::wstring expected = word;
    EXPECT_NE(std::wstring::npos, usage.find(expected))
        << std::string(expected.begin(), expected.end());
  }
}

}  // namespace
}  // namespace mirrane::program
