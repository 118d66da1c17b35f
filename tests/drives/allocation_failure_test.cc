// The exported drive functions when memory runs out: every allocation they make is made to fail
// in turn, and each call must still return (its failure value, or success) instead of letting
// the exception out to the caller's C code. This program replaces the global allocation
// functions, so it links the library statically and has no other tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "mirrane/mirrane.h"
#include "tests/drives/test_files.h"
#include "tests/support/allocation/failing_allocator.h"

namespace {

using mirrane::testing::TempDir;

using mirrane::testing::AllocationsAllowed;
using mirrane::testing::WithEachAllocationFailing;

// Before each test a source image of 40 blocks of 2048 bytes (81920 bytes) is written to a fresh
// directory. The same bytes stay in memory, so that a copy can be compared with them and the
// source can be shown unchanged. The setup runs outside WithEachAllocationFailing, so the failures
// concern the drive functions and not the making of the file.
class DrivesApiOutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = mirrane::testing::Pattern(40 * 2048, 14);
    mirrane::testing::WriteWholeFile(directory_.Path("disc.iso"), original_);
  }

  TempDir directory_;
  std::vector<std::uint8_t> original_;
};

TEST_F(DrivesApiOutOfMemory, ImageEntriesAreMadeOrNot) {
  const std::wstring wideImage = directory_.WidePath("disc.iso");
  const std::string narrowImage = directory_.Path("disc.iso").string();
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    // Both paths are built before this call, so the first function allocates nothing of its own
    // and what fails belongs to the exported call. The second function judges each outcome.
    const int calls = WithEachAllocationFailing(
        [&] {
          return wide ? CDExtractionCreateImageObjectW(wideImage.c_str(), MIRRANE_KIND_CDROM)
                      : CDExtractionCreateImageObjectA(narrowImage.c_str(), MIRRANE_KIND_CDROM);
        },
        [&](RedirectableObject* entry, bool failed) {
          // An entry is demanded just where no allocation failed. After a failure null is
          // accepted, and so is an entry, since the call may get by without that memory; but an
          // entry that is returned must be complete, with both names and its kind.
          if (!failed) {
            EXPECT_NE(entry, nullptr);
          }
          if (entry == nullptr) return;
          EXPECT_STREQ(CDExtractionGetRedirectableObjectNameW(entry), L"disc.iso");
          EXPECT_STREQ(CDExtractionGetRedirectableObjectNameA(entry), "disc.iso");
          EXPECT_EQ(CDExtractionGetRedirectableObjectType(entry), MIRRANE_KIND_CDROM);
          // Each round that yields an entry owns it and has to release it before the next round
          // makes another.
          CDExtractionReleaseRedirectableObject(entry);
        });
    // A single call would mean that no allocation had been made to fail, and the checks above
    // would have proved nothing about running out of memory.
    EXPECT_GT(calls, 1);
  }
}

TEST_F(DrivesApiOutOfMemory, EnumerationIsAnArrayOrNull) {
  WithEachAllocationFailing([] { return CDExtractionEnumerateDrives(); },
                            [](RedirectableObject** entries, bool failed) {
                              if (!failed) {
                                EXPECT_NE(entries, nullptr);
                              }
                              // Null stands for failure. A machine without drives still gets an
                              // array, one whose first element is the null that ends it, so the
                              // loop below runs zero times.
                              if (entries == nullptr) return;
                              for (RedirectableObject** entry = entries; *entry != nullptr;
                                   ++entry) {
                                EXPECT_NE(CDExtractionGetRedirectableObjectNameW(*entry), nullptr);
                              }
                              // The array is given back in one call, with no release of the single
                              // entries, so their names have to be read before this.
                              CDExtractionReleaseDriveEnumeration(entries);
                            });
}

TEST_F(DrivesApiOutOfMemory, ImageCopyFailsOrCopiesEverything) {
  // The entry is made once, with memory available, and serves all the copies below; what fails
  // there is the copying alone.
  RedirectableObject* entry =
      CDExtractionCreateImageObjectW(directory_.WidePath("disc.iso").c_str(), MIRRANE_KIND_CDROM);
  ASSERT_NE(entry, nullptr);
  const std::wstring wideOut = directory_.WidePath("copy.iso");
  const std::string narrowOut = directory_.Path("copy.iso").string();
  // Both forms write to the same copy.iso, so a later round can find the file of an earlier one
  // there. The comparison after a result of 0 covers the whole file, its length included.
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    const int calls = WithEachAllocationFailing(
        [&] {
          return wide ? CDExtractionWriteImageW(entry, wideOut.c_str(), 0)
                      : CDExtractionWriteImageA(entry, narrowOut.c_str(), 0);
        },
        [&](int result, bool failed) {
          if (!failed) {
            EXPECT_EQ(result, 0);
          }
          // The result decides what is checked, not the failed flag: 0 promises a complete copy
          // even when an allocation failed on the way, and anything else has to be negative.
          if (result == 0) {
            EXPECT_EQ(mirrane::testing::ReadWholeFile(directory_.Path("copy.iso")), original_);
          } else {
            EXPECT_LT(result, 0);
          }
        });
    EXPECT_GT(calls, 1);
  }
  // The letter form (on systems without letters it refuses at once).
  WithEachAllocationFailing(
      [&] { return CDExtractionWriteISOImageA('\0', narrowOut.c_str(), 0); },
      [](int result, bool) { EXPECT_TRUE(result == -2004 || result == -2003) << result; });
  // Released after the last copy, since each of them reads from this entry.
  CDExtractionReleaseRedirectableObject(entry);
  // The source was never touched.
  EXPECT_EQ(mirrane::testing::ReadWholeFile(directory_.Path("disc.iso")), original_);
}

}  // namespace
