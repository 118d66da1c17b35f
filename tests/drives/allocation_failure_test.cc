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

namespace {

// The number of allocations to let through on this thread before one fails; -1: none fails.
thread_local long allocationsBeforeFailure = -1;
thread_local bool allocationFailed = false;

void* Allocate(std::size_t size) {
  if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) {
    allocationFailed = true;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

namespace {

using mirrane::testing::TempDirectory;

// Makes `call` with the first, second, third... allocation failing, until a call makes no
// allocation that fails; `check` is given each result and whether an allocation failed. Gives
// the number of calls made.
template <typename Call, typename Check>
int WithEachAllocationFailing(Call call, Check check) {
  for (long n = 0; n < 100000; ++n) {
    allocationFailed = false;
    allocationsBeforeFailure = n;
    auto result = call();
    allocationsBeforeFailure = -1;
    const bool failed = allocationFailed;
    check(result, failed);
    if (!failed) return static_cast<int>(n + 1);
  }
  ADD_FAILURE() << "the call never ran to its end";
  return 0;
}

class DrivesApiOutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = mirrane::testing::Pattern(40 * 2048, 14);
    mirrane::testing::WriteWholeFile(directory_.Path("disc.iso"), original_);
  }

  TempDirectory directory_;
  std::vector<std::uint8_t> original_;
};

TEST_F(DrivesApiOutOfMemory, ImageEntriesAreMadeOrNot) {
  const std::wstring wideImage = directory_.WidePath("disc.iso");
  const std::string narrowImage = directory_.Path("disc.iso").string();
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    const int calls = WithEachAllocationFailing(
        [&] {
          return wide ? CDExtractionCreateImageObjectW(wideImage.c_str(), MIRRANE_KIND_CDROM)
                      : CDExtractionCreateImageObjectA(narrowImage.c_str(), MIRRANE_KIND_CDROM);
        },
        [&](RedirectableObject* entry, bool failed) {
          if (!failed) {
            EXPECT_NE(entry, nullptr);
          }
          if (entry == nullptr) return;
          EXPECT_STREQ(CDExtractionGetRedirectableObjectNameW(entry), L"disc.iso");
          EXPECT_STREQ(CDExtractionGetRedirectableObjectNameA(entry), "disc.iso");
          EXPECT_EQ(CDExtractionGetRedirectableObjectType(entry), MIRRANE_KIND_CDROM);
          CDExtractionReleaseRedirectableObject(entry);
        });
    EXPECT_GT(calls, 1);
  }
}

TEST_F(DrivesApiOutOfMemory, EnumerationIsAnArrayOrNull) {
  WithEachAllocationFailing([] { return CDExtractionEnumerateDrives(); },
                            [](RedirectableObject** entries, bool failed) {
                              if (!failed) {
                                EXPECT_NE(entries, nullptr);
                              }
                              if (entries == nullptr) return;
                              for (RedirectableObject** entry = entries; *entry != nullptr;
                                   ++entry) {
                                EXPECT_NE(CDExtractionGetRedirectableObjectNameW(*entry), nullptr);
                              }
                              CDExtractionReleaseDriveEnumeration(entries);
                            });
}

TEST_F(DrivesApiOutOfMemory, ImageCopyFailsOrCopiesEverything) {
  RedirectableObject* entry =
      CDExtractionCreateImageObjectW(directory_.WidePath("disc.iso").c_str(), MIRRANE_KIND_CDROM);
  ASSERT_NE(entry, nullptr);
  const std::wstring wideOut = directory_.WidePath("copy.iso");
  const std::string narrowOut = directory_.Path("copy.iso").string();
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
  CDExtractionReleaseRedirectableObject(entry);
  // The source was never touched.
  EXPECT_EQ(mirrane::testing::ReadWholeFile(directory_.Path("disc.iso")), original_);
}

}  // namespace
