// The command line of Mirrane.exe: the language switch in its spellings, the usage, and the
// mistakes a person makes, each refused with a message.
#include <gtest/gtest.h>

#include <cctype>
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
                                         &options, &error, *LanguageOf(9).texts));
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

// A language by its code, its English name or its own, in any letter case.
struct NameCase {
  const wchar_t* given;
  const wchar_t* english;  // null: no such language
};

class ProgramLanguageNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ProgramLanguageNames, FindsTheLanguage) {
  const ProgramLanguage* found = FindLanguage(GetParam().given);
  if (GetParam().english == nullptr) {
    EXPECT_EQ(nullptr, found);
  } else {
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(std::wstring(GetParam().english), found->english);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ProgramLanguageNames,
    ::testing::Values(NameCase{L"de", L"German"}, NameCase{L"DE", L"German"},
                      NameCase{L"Deutsch", L"German"}, NameCase{L"german", L"German"},
                      NameCase{L"fran\u00e7ais", L"French"}, NameCase{L"Nederlands", L"Dutch"},
                      NameCase{L"italiano", L"Italian"}, NameCase{L"Espa\u00f1ol", L"Spanish"},
                      NameCase{L"en", L"English"}, NameCase{L"Klingon", nullptr},
                      NameCase{L"d", nullptr}));

// The usage and the messages speak the language: each language's usage names every language in
// its own words with its code, and a mistake is told in the language of the system.
TEST(ProgramUsage, NamesTheSwitchAndEveryLanguageInEachLanguage) {
  for (unsigned short primary : {9, 12, 7, 19, 16, 10}) {
    const std::wstring usage = UsageText(LanguageOf(primary));
    for (const wchar_t* expected :
         {L"/language:", L"English (en)", L"Fran\u00e7ais (fr, French)", L"Deutsch (de, German)",
          L"Nederlands (nl, Dutch)", L"Italiano (it, Italian)", L"Espa\u00f1ol (es, Spanish)"}) {
      EXPECT_NE(std::wstring::npos, usage.find(expected)) << primary;
    }
  }
  EXPECT_EQ(0u, UsageText(LanguageOf(7)).find(L"Aufruf:"));
  Options options;
  std::wstring error;
  const wchar_t* unknown[] = {L"/lang:de"};
  EXPECT_FALSE(ParseCommandLine(1, unknown, &options, &error, *LanguageOf(7).texts));
  EXPECT_EQ(L"Unbekannte Option \u201e/lang:de\u201c.", error);
  EXPECT_EQ(L"English", std::wstring(LanguageOf(0x55).english)) << "an unknown language";
}

}  // namespace
}  // namespace mirrane::program
