// The message of every result code, in both string forms, from the library's own resources.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "mirrane/mirrane.h"

namespace {

// Starts and cleans up the library around each test, so a message pointer is good within one test
// and must not be carried into another.
class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, CDExtractionInitLibrary(0, 0)); }
  void TearDown() override { CDExtractionCleanupLibrary(); }
};

// The code is passed to the library exactly as written, so the table can also hold positive forms
// and values outside every family. The text has to be ASCII for Widen.
struct Expected {
  int code;
  const char* text;
};

// Every text of the table, and each family's fallback.
constexpr Expected kMessages[] = {
    {0, "No error"},
    {1, "Generic error"},
    {-2, "Invalid argument: a value given to the library cannot be used"},
    {-1000, "Unknown Management error"},
    {-1001, "Mirrane library not initialized"},
    {-1002, "Could not initialize Mirrane library"},
    {-1003, "Could not initialize WinSock library"},
    {-1004, "General Management error"},
    {-1005, "Authentication failed"},
    {-1006, "No permission"},
    {-1007, "Mirrane not available"},
    {-1008, "Mirrane not available, other disk emulation is set"},
    {-1009, "Mirrane disabled for this device"},
    {-1010, "This device does not support Mirrane"},
    {-1011, "The requested mass storage device number does not exist"},
    {-1012, "Windows version not supported, you need Windows Vista or newer"},
    {-1013, "SSH support not available"},
    {-1014, "Write support not allowed by the device"},
    {-1015, "User name or password too long"},
    {-2000, "Unknown drive error"},
    {-2001, "Cannot open drive. You must have Administrator privileges"},
    {-2002, "No Medium inserted or drive access error"},
    {-2003, "I/O error while accessing the drive"},
    {-2004, "Drive type not supported"},
    {-2005, "Locking drive failed"},
    {-2006, "Medium changing in progress"},
    {-3000, "Unknown Network error"},
    {-3001, "Connection closed"},
    {-3002, "Socket error while reading"},
    {-3003, "Socket error while writing"},
    {-3004, "Cannot create socket"},
    {-3005, "Hostname not found"},
    {-3006, "Connection to host failed"},
    {-3007, "Could not set socket options"},
    {-3008, "Network protocol error"},
    {-3009, "Not connected"},
    {-3010, "SSL encryption not available"},
    {-3011, "Connection quit"},
    {-3012, "Timeout in read function"},
    {-3013, "Socket error while polling"},
    {-3014, "No SSH session given"},
    {-3015, "SSH Proxy error"},
    {-3016, "The certificate of the device could not be verified"},
    {-4000, "Unknown worker thread error"},
    {-4001, "Cannot create worker thread"},
    {-4002, "Cannot stop worker thread"},
    // Lookups that fall back to the family or to the unknown entry.
    {3012, "Timeout in read function"},
    {2003, "I/O error while accessing the drive"},
    {-1999, "Unknown Management error"},
    {-2999, "Unknown drive error"},
    {-3999, "Unknown Network error"},
    {-4003, "Unknown worker thread error"},
    {-3, "Unknown error"},
    {-999, "Unknown error"},
    {5000, "Unknown error"},
    {-5000, "Unknown error"},
    {-7000, "Unknown error"},
    {2147483647, "Unknown error"},
    {-2147483647 - 1, "Unknown error"},
};

// Copies char by char without the terminating zero: "No error" becomes eight wide characters. A
// byte outside ASCII would not become the right character.
std::wstring Widen(const char* ascii) {
  return std::wstring(ascii, ascii + std::strlen(ascii));
}

TEST_F(MessagesTest, EveryCodeHasItsTextInBothForms) {
  // The table ends with the extremes of int. The smallest has no positive counterpart, so a lookup
  // that treats 3012 like -3012 must not simply negate its argument.
  for (const Expected& expected : kMessages) {
    SCOPED_TRACE(expected.code);
    const char* narrow = CDExtractionGetErrorStringA(expected.code);
    const wchar_t* wide = CDExtractionGetErrorStringW(expected.code);
    ASSERT_NE(nullptr, narrow);
    // Has to stop the test here: building a std::wstring from a null pointer below would be
    // undefined behaviour.
    ASSERT_NE(nullptr, wide);
    EXPECT_STREQ(expected.text, narrow);
    EXPECT_EQ(Widen(expected.text), std::wstring(wide));
  }
}

TEST_F(MessagesTest, SameCodeGivesSamePointerUntilCleanup) {
  const wchar_t* first = CDExtractionGetErrorStringW(-3012);
  // Compares addresses, not contents: both signs must reach the same stored text, and asking again
  // must not make a new copy. A caller may therefore keep the pointer without freeing it until the
  // cleanup.
  EXPECT_EQ(first, CDExtractionGetErrorStringW(3012));
  const char* narrow = CDExtractionGetErrorStringA(-2003);
  ASSERT_NE(narrow, nullptr);
  EXPECT_EQ(narrow, CDExtractionGetErrorStringA(-2003));
}

// Uses TEST and not the fixture, whose SetUp would already have started the library. It relies on
// every other test in the program having cleaned up after itself.
TEST(MessagesWithoutLibraryTest, EmptyTableGivesNull) {
  EXPECT_EQ(nullptr, CDExtractionGetErrorStringA(0));
  EXPECT_EQ(nullptr, CDExtractionGetErrorStringW(-3012));
  ASSERT_EQ(0, CDExtractionInitLibrary(0, 0));
  EXPECT_STREQ("No error", CDExtractionGetErrorStringA(0));
  ASSERT_EQ(0, CDExtractionCleanupLibrary());
  // The cleanup empties the table again, so even code 0, which had a text two lines earlier, now
  // gives null.
  EXPECT_EQ(nullptr, CDExtractionGetErrorStringW(0));
}

}  // namespace
