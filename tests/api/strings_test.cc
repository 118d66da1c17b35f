// Conversions between 8-bit and wide strings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/code_page.h"

namespace mirrane {
namespace {

// Covers the lenient conversions between narrow and wide strings, first for missing text and then
// for round trips. The pointer forms give null for both null and empty input, so the two cannot be
// told apart afterwards, while the string forms give an empty string for null.
TEST(StringsTest, EmptyAndNullGiveNull) {
  EXPECT_EQ(nullptr, NarrowToWide(""));
  EXPECT_EQ(nullptr, NarrowToWide(nullptr));
  EXPECT_EQ(nullptr, WideToNarrow(L""));
  EXPECT_EQ(nullptr, WideToNarrow(nullptr));
  EXPECT_EQ(L"", NarrowToWideString(nullptr));
  EXPECT_EQ("", WideToNarrowString(nullptr));
}

TEST(StringsTest, AsciiRoundTrips) {
  std::unique_ptr<wchar_t[]> wide = NarrowToWide("abc");
  ASSERT_NE(nullptr, wide);
  EXPECT_EQ(L'a', wide[0]);
  EXPECT_EQ(L'b', wide[1]);
  EXPECT_EQ(L'c', wide[2]);
  EXPECT_EQ(L'\0', wide[3]);
  std::unique_ptr<char[]> narrow = WideToNarrow(wide.get());
  ASSERT_NE(nullptr, narrow);
  EXPECT_STREQ("abc", narrow.get());
}

// Compares only the round trip, since the bytes in between depend on the code page: this text
// takes 6 bytes in Windows-1252 and 8 in UTF-8.
TEST(StringsTest, NonAsciiTextRoundTripsThroughTheNarrowCodePage) {
  // U+00E9 exists in the Windows ANSI code page and in UTF-8 alike.
  const wchar_t text[] = {L'R', 0x00E9, L's', L'u', L'm', 0x00E9, 0};
  std::string narrow = WideToNarrowString(text);
  ASSERT_FALSE(narrow.empty());
  EXPECT_EQ(std::wstring(text), NarrowToWideString(narrow.c_str()));
}

}  // namespace
}  // namespace mirrane
