// Image entries and image copies on paths that are no regular file: each call refuses at once
// instead of waiting on what the path names (a FIFO without a writer blocks a plain open).
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "mirrane/mirrane.h"
#include "tests/connection/watchdog.h"
#include "tests/drives/test_files.h"

namespace mirrane::testing {
namespace {

// Hands the library's C interface paths that name a FIFO, a directory or a character device, and
// expects an error code from every call. The fixture creates the path for the current parameter,
// plus a regular image that serves as a valid copy source. Tests wrap the path in an entry, then
// share it, copy from it or copy into it, with the call run inside ReturnsWithin. Sharing and
// copying from the path go through both the narrow and the wide functions.
enum class Special { kFifo, kDirectory, kCharacterDevice };

struct SpecialCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and hold only
  // characters GoogleTest accepts there.
  const char* name;
  Special special;
  int kind;
};

// Makes GoogleTest show the case by name when it prints the parameter.
std::ostream& operator<<(std::ostream& out, const SpecialCase& c) {
  return out << c.name;
}

using Entry = std::unique_ptr<RedirectableObject, void (*)(RedirectableObject*)>;

class SpecialFileTest : public ::testing::TestWithParam<SpecialCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(CDExtractionInitLibrary(1, 1), 0);
    switch (GetParam().special) {
      case Special::kFifo:
#ifndef _WIN32
        path_ = directory_.Path("image.fifo").string();
        // Nobody opens the other end, so a plain blocking open for reading would wait here
        // forever.
        ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
#endif
        // On Windows path_ stays empty in this case, but the table there has no FIFO row.
        break;
      case Special::kDirectory:
        path_ = directory_.Path("image.dir").string();
        std::filesystem::create_directory(path_);
        break;
      case Special::kCharacterDevice:
#ifdef _WIN32
        path_ = "NUL";
#else
        path_ = "/dev/null";
#endif
        break;
    }
    // A regular image next to it, for copies into the special path.
    regular_ = directory_.Path("regular.img").string();
    // 64 blocks of 2048 bytes, 131072 in all, which is also a whole number of 512-byte blocks.
    WriteWholeFile(regular_, std::vector<std::uint8_t>(64 * 2048, 0x5A));
  }
  void TearDown() override {
    // Entries are locals of the test bodies, so they have been released by the time this runs.
    CDExtractionCleanupLibrary();
  }

  Entry NarrowEntry(const std::string& path) const {
    return Entry(CDExtractionCreateImageObjectA(path.c_str(), GetParam().kind),
                 CDExtractionReleaseRedirectableObject);
  }
  Entry WideEntry(const std::string& path) const {
    // Widens one char at a time, which relies on the path being plain ASCII.
    const std::wstring wide(path.begin(), path.end());
    return Entry(CDExtractionCreateImageObjectW(wide.c_str(), GetParam().kind),
                 CDExtractionReleaseRedirectableObject);
  }

  // Shares `entry`; nothing listens on the port, but the drive is opened first.
  static int ConnectNarrow(RedirectableObject* entry) {
    ExtractionContext* context = CDExtractionInit();
    const int result = CDExtractionEstablishConnectionA(context, "127.0.0.1", 9, 0, "u", "p", 0,
                                                        entry, 0, nullptr);
    // The result is already saved, so the context is closed and cleaned up after a failed connect
    // too. The entry stays with the caller, whose Entry releases it.
    CDExtractionCloseConnection(context);
    CDExtractionCleanup(context);
    return result;
  }
  static int ConnectWide(RedirectableObject* entry) {
    ExtractionContext* context = CDExtractionInit();
    const int result = CDExtractionEstablishConnectionW(context, L"127.0.0.1", 9, 0, L"u", L"p", 0,
                                                        entry, 0, nullptr);
    CDExtractionCloseConnection(context);
    CDExtractionCleanup(context);
    return result;
  }

  TempDir directory_;
  std::string path_;
  std::string regular_;
};

TEST_P(SpecialFileTest, SharingItIsRefusedAtOnce) {
  Entry narrow = NarrowEntry(path_);
  Entry wide = WideEntry(path_);
  // Creating an entry succeeds even for a special path; the refusal comes only when the drive is
  // opened.
  ASSERT_TRUE(narrow);
  ASSERT_TRUE(wide);
  // This code, rather than a connection error, shows that the path was refused before the unused
  // port mattered.
  EXPECT_EQ(ReturnsWithin("EstablishConnectionA", [&] { return ConnectNarrow(narrow.get()); }),
            MIRRANE_E_CANNOT_OPEN_DRIVE);
  EXPECT_EQ(ReturnsWithin("EstablishConnectionW", [&] { return ConnectWide(wide.get()); }),
            MIRRANE_E_CANNOT_OPEN_DRIVE);
}

TEST_P(SpecialFileTest, CopyingFromItIsRefusedAtOnce) {
  Entry narrow = NarrowEntry(path_);
  Entry wide = WideEntry(path_);
  ASSERT_TRUE(narrow);
  ASSERT_TRUE(wide);
  const std::string copy = directory_.Path("copy.img").string();
  const std::wstring wideCopy(copy.begin(), copy.end());
  // Here the special path is the source, so the failure is reported as a drive that cannot be
  // opened.
  EXPECT_EQ(ReturnsWithin("WriteImageA",
                          [&] { return CDExtractionWriteImageA(narrow.get(), copy.c_str(), 0); }),
            MIRRANE_E_CANNOT_OPEN_DRIVE);
  EXPECT_EQ(ReturnsWithin("WriteImageW",
                          [&] { return CDExtractionWriteImageW(wide.get(), wideCopy.c_str(), 0); }),
            MIRRANE_E_CANNOT_OPEN_DRIVE);
}

TEST_P(SpecialFileTest, CopyingIntoItIsRefusedAtOnce) {
  Entry source = NarrowEntry(regular_);
  ASSERT_TRUE(source);
  // The source is a regular image that opens, so the failure lies with the destination and has a
  // different code from the one for a bad source.
  EXPECT_EQ(ReturnsWithin("WriteImageA",
                          [&] { return CDExtractionWriteImageA(source.get(), path_.c_str(), 0); }),
            MIRRANE_E_DRIVE_IO_ERROR);
}

// The FIFO is listed under two kinds, so the refusal is checked both as a CD-ROM and as a hard
// disk.
const SpecialCase kSpecialCases[] = {
#ifndef _WIN32
    // Windows has no FIFOs in its file systems.
    {"FifoAsCdRom", Special::kFifo, MIRRANE_KIND_CDROM},
    {"FifoAsHardDisk", Special::kFifo, MIRRANE_KIND_HARD_DISK},
#endif
    {"DirectoryAsRemovable", Special::kDirectory, MIRRANE_KIND_REMOVABLE},
    {"CharacterDeviceAsCdRom", Special::kCharacterDevice, MIRRANE_KIND_CDROM},
};

INSTANTIATE_TEST_SUITE_P(Paths, SpecialFileTest, ::testing::ValuesIn(kSpecialCases),
                         [](const ::testing::TestParamInfo<SpecialCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace mirrane::testing
