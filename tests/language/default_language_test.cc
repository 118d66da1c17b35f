// Without a choice of language every text comes from the library's own resources (the language
// modules lie beside the program all the same).
#include <gtest/gtest.h>

#include "mirrane/mirrane.h"

namespace {

TEST(DefaultLanguageTest, TextsComeFromTheLibraryItselfUntilALanguageIsChosen) {
  ASSERT_EQ(0, CDExtractionInitLibrary(0, 0));
  EXPECT_STREQ(L"SSL encryption not available",
               CDExtractionGetErrorStringW(MIRRANE_E_SSL_NOT_AVAILABLE));
  EXPECT_STREQ("Not connected", CDExtractionGetErrorStringA(MIRRANE_E_NOT_CONNECTED));
  CDExtractionCleanupLibrary();
}

}  // namespace
