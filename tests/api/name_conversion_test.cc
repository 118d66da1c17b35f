// The exact conversions: file names byte for byte, credentials without replacements.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstring>
#include <memory>
#include <string>

#include "platform/code_page.h"

namespace mirrane {
namespace {

// Exercises two strict conversions with different rules for what cannot be mapped. Credentials go
// through WideToNarrowExact, which refuses a string with any lone surrogate. File names go through
// NarrowFileNameToWide, which outside Windows turns each byte that is not valid UTF-8 into a lone
// low surrogate, and WideToFileNameUnits turns it back into that byte. IsExactFileName tells
// beforehand whether a wide name has such a way back.
struct ExactCase {
  std::wstring wide;
  std::string narrow;
};

TEST(ExactConversion, CarriesEveryCharacterOfTheCodePage) {
  const ExactCase cases[] = {
      {L"alice", "alice"},
#ifndef _WIN32
      {L"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
      {L"\U0001F600", "\xF0\x9F\x98\x80"},
      {L"\xFFFD", "\xEF\xBF\xBD"},  // the character itself is no replacement
#endif
  };
  for (const ExactCase& c : cases) {
    std::unique_ptr<char[]> narrow;
    ASSERT_TRUE(WideToNarrowExact(c.wide.c_str(), &narrow));
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(std::string(narrow.get()), c.narrow);
  }
  // Starts with a buffer so that the null result proves the output was reset. Null and empty input
  // succeed with a null pointer, so callers cannot take null alone as a failure.
  std::unique_ptr<char[]> none(new char[1]);
  EXPECT_TRUE(WideToNarrowExact(nullptr, &none));
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(WideToNarrowExact(L"", &none));
  EXPECT_EQ(none, nullptr);
}

TEST(ExactConversion, RefusesWhatTheCodePageCannotCarry) {
  std::wstring cases[] = {
      std::wstring(L"pw") + static_cast<wchar_t>(0xD800),    // a lone high surrogate
      std::wstring(1, static_cast<wchar_t>(0xDCFF)) + L"x",  // a lone low surrogate
#ifdef _WIN32
      // Not in a Western or single-byte code page; UTF-8 carries it.
      GetACP() == CP_UTF8 ? std::wstring(1, static_cast<wchar_t>(0xD801)) : L"\x4E2D\x6587",
#else
      std::wstring(1, static_cast<wchar_t>(0x110000)),
#endif
  };
  for (const std::wstring& wide : cases) {
    // A refusal also has to drop the old buffer, or a caller could go on with a stale credential.
    std::unique_ptr<char[]> narrow(new char[1]);
    EXPECT_FALSE(WideToNarrowExact(wide.c_str(), &narrow));
    EXPECT_EQ(narrow, nullptr);
  }
}

#ifndef _WIN32
TEST(FileNameConversion, NarrowNamesRoundTripByteForByte) {
  // These cover a stray byte, a cut-off sequence, an overlong form and a value above U+10FFFF. The
  // encoded surrogate ED B3 BF stands for U+DCFF; decoded as such, it would come back as the
  // single byte FF instead of three bytes.
  const std::string names[] = {"plain.iso",    "\xFF.img", "a\x80\xC3z",       "\xC3\xA9t\xC3\xA9",
                               "\xED\xB3\xBF",  // an encoded surrogate
                               "\xF0\x9F\x98", "\xC0\xAF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::wstring wide;
    ASSERT_TRUE(NarrowFileNameToWide(name.c_str(), &wide));
    ASSERT_FALSE(wide.empty());
    EXPECT_TRUE(IsExactFileName(wide.c_str()));
    const int length = static_cast<int>(wide.size());
    // A null buffer of size 0 only asks for the length. The count leaves out a terminator, because
    // the input length is passed without one.
    const int needed = platform::WideToFileNameUnits(wide.c_str(), length, nullptr, 0);
    ASSERT_EQ(needed, static_cast<int>(name.size()));
    std::string back(static_cast<std::size_t>(needed), '\0');
    ASSERT_EQ(platform::WideToFileNameUnits(wide.c_str(), length, back.data(), needed), needed);
    EXPECT_EQ(back, name);
  }
}

TEST(FileNameConversion, BytesThatAreNotUtf8AreEscapes) {
  std::wstring wide;
  // An escape is 0xDC00 plus the byte, so FF becomes DCFF. The first C3 is followed by z and is
  // escaped as DCC3, while C3 A9 is valid and becomes the one character E9.
  ASSERT_TRUE(NarrowFileNameToWide("a\xFF\xC3z\xC3\xA9", &wide));
  EXPECT_EQ(wide, (std::wstring{L'a', static_cast<wchar_t>(0xDCFF), static_cast<wchar_t>(0xDCC3),
                                L'z', static_cast<wchar_t>(0xE9)}));
}

TEST(FileNameConversion, WideNamesWithoutANarrowFormAreRefused) {
  // Escapes run from DC80 to DCFF, for the bytes 80 to FF; DC7F and DD00 lie just outside. The
  // last value is one past the end of Unicode and needs a wchar_t wider than 16 bits.
  for (const wchar_t bad : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDBFF),
                            static_cast<wchar_t>(0xDC00), static_cast<wchar_t>(0xDC7F),
                            static_cast<wchar_t>(0xDD00), static_cast<wchar_t>(0x110000)}) {
    const std::wstring name = std::wstring(L"x") + bad;
    EXPECT_FALSE(IsExactFileName(name.c_str())) << static_cast<unsigned>(bad);
    EXPECT_EQ(platform::WideToFileNameUnits(name.c_str(), 2, nullptr, 0), 0);
  }
  // A name's escapes are no credential's: credentials refuse every lone surrogate.
  const std::wstring escaped(1, static_cast<wchar_t>(0xDCFF));
  EXPECT_TRUE(IsExactFileName(escaped.c_str()));
  std::unique_ptr<char[]> narrow;
  EXPECT_FALSE(WideToNarrowExact(escaped.c_str(), &narrow));
}
#endif

TEST(FileNameConversion, EmptyAndNullNames) {
  // Old content shows that a null name clears the output rather than leaving it alone.
  std::wstring wide = L"left over";
  EXPECT_TRUE(NarrowFileNameToWide(nullptr, &wide));
  EXPECT_TRUE(wide.empty());
  EXPECT_TRUE(NarrowFileNameToWide("", &wide));
  EXPECT_TRUE(wide.empty());
  EXPECT_TRUE(NarrowFileNameToWide("disk.img", &wide));
  EXPECT_EQ(wide, L"disk.img");
  EXPECT_TRUE(IsExactFileName(nullptr));
  EXPECT_TRUE(IsExactFileName(L"disk.img"));
}

}  // namespace
}  // namespace mirrane
