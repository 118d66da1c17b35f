// Starting and ending the library, and context handles.
#include <gtest/gtest.h>

#include "mirrane/mirrane.h"

namespace {

// Checks what starting and ending the library return, and how context handles are numbered and
// treated when null or unconnected. The first init returns 0 and a repeated one returns 1, yet a
// single cleanup ends the library even after three inits. Contexts live apart from that state:
// they can be made before an init, and their identifiers go on counting after a cleanup. Each test
// leaves the library ended, because later tests expect their own first init to return 0.
TEST(LibraryLifecycleTest, SecondInitReturnsOneAndKeepsTheFirstCall) {
  EXPECT_EQ(0, CDExtractionInitLibrary(1, 1));
  EXPECT_EQ(1, CDExtractionInitLibrary(0, 0));
  EXPECT_EQ(1, CDExtractionInitLibrary(1, 0));
  EXPECT_STREQ("No error", CDExtractionGetErrorStringA(0));
  EXPECT_EQ(0, CDExtractionCleanupLibrary());
  // Initialised again after a cleanup.
  EXPECT_EQ(0, CDExtractionInitLibrary(0, 0));
  EXPECT_EQ(0, CDExtractionCleanupLibrary());
}

TEST(LibraryLifecycleTest, CleanupWithoutInitReturnsZero) {
  EXPECT_EQ(0, CDExtractionCleanupLibrary());
  EXPECT_EQ(0, CDExtractionCleanupLibrary());
}

TEST(LibraryLifecycleTest, TwoVirtualDrivesBeforeAndAfterInit) {
  EXPECT_EQ(2, CDExtractionGetNumberOfSupportedDrives());
  ASSERT_EQ(0, CDExtractionInitLibrary(0, 0));
  EXPECT_EQ(2, CDExtractionGetNumberOfSupportedDrives());
  CDExtractionCleanupLibrary();
}

// Has to be the first test in its process to make a context, since it expects identifier 1.
// Cleaning up contexts 1 and 2 and ending the library gives no number back, so the next context
// gets 3.
TEST(ContextTest, IdentifiersCountAcrossCleanupAndNewInit) {
  // Contexts need no initialised library.
  ExtractionContext* first = CDExtractionInit();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(1, CDExtractionGetID(first));
  ASSERT_EQ(0, CDExtractionInitLibrary(0, 0));
  ExtractionContext* second = CDExtractionInit();
  EXPECT_EQ(2, CDExtractionGetID(second));
  CDExtractionCleanup(first);
  CDExtractionCleanup(second);
  CDExtractionCleanupLibrary();
  ASSERT_EQ(0, CDExtractionInitLibrary(0, 0));
  ExtractionContext* third = CDExtractionInit();
  EXPECT_EQ(3, CDExtractionGetID(third));
  EXPECT_EQ(0, CDExtractionIsConnected(third));
  CDExtractionCleanup(third);
  CDExtractionCleanupLibrary();
}

TEST(ContextTest, CleanupOfNullAndOfUnconnectedContext) {
  CDExtractionCleanup(nullptr);
  EXPECT_EQ(0, CDExtractionIsConnected(nullptr));
  EXPECT_EQ(0, CDExtractionGetID(nullptr));
  ExtractionContext* context = CDExtractionInit();
  ASSERT_NE(nullptr, context);
  EXPECT_EQ(0, CDExtractionCloseConnection(context));
  // Closing a context that has no connection is no error, however often it is repeated.
  EXPECT_EQ(0, CDExtractionCloseConnection(context));
  CDExtractionCleanup(context);
}

TEST(ContextTest, SshFormsAreNotAvailable) {
  ExtractionContext* context = CDExtractionInit();
  EXPECT_EQ(-1013, CDExtractionEstablishConnectionSshW(context, L"host", 22, 1));
  EXPECT_EQ(-1013, CDExtractionEstablishConnectionSshA(context, "host", nullptr));
  // A null context gets the same code as a valid one.
  EXPECT_EQ(-1013, CDExtractionEstablishConnectionSshW(nullptr));
  CDExtractionCleanup(context);
}

TEST(ContextTest, ConnectingBeforeInitIsRefused) {
  ExtractionContext* context = CDExtractionInit();
  EXPECT_EQ(-1001, CDExtractionEstablishConnectionW(context, L"127.0.0.1", 1, 0, L"u", L"p", 0,
                                                    nullptr, 0, nullptr));
  EXPECT_EQ(0, CDExtractionIsConnected(context));
  CDExtractionCleanup(context);
}

}  // namespace
