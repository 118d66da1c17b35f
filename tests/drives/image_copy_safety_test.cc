// The image copy's new file beside its target: it replaces the target only through Commit, and
// goes away with every failure.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "drives/drive_kinds.h"
#include "drives/image_copy.h"
#include "platform/block_device_image.h"
#include "tests/drives/test_files.h"
#include "tests/support/scripted_block_device.h"

namespace mirrane {
namespace {

using testing::ScriptedBlockDevice;
using testing::TempDir;

// Checks that an image copy reaches its target only through Commit, and that a copy which fails or
// is dropped leaves the old target alone in its folder. The fixture opens a scripted drive and
// writes an old target; Copy makes a new file beside it, fills it from the drive and commits it
// after success. The tests compare the target's bytes and the folder's listing, which is sorted
// because a directory iterator gives no fixed order. The last test uses hard drives with blocks of
// zeros instead.
std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ImageCopySafety : public ::testing::Test {
 protected:
  void SetUp() override {
    device.SetPatternMedium(64, 2048);
    ASSERT_EQ(drive.Open(), code::kOk);
    testing::WriteWholeFile(target(), kept);
  }

  std::filesystem::path target() const { return directory.Path("keep.iso"); }

  // The flow of the exported copy: a new file beside the target, committed after success.
  ResultCode Copy(std::int32_t limit, std::uint32_t blocksPerRead) {
    // This call owns the new file, so a return without Commit destroys it and leaves the target
    // untouched.
    auto file = platform::PositionedFile::CreateBeside(target().wstring(), nullptr);
    if (!file) return code::kDriveIoError;
    const ResultCode result = CopyDriveToImage(drive, *file, limit, blocksPerRead);
    if (result != code::kOk) return result;
    return file->Commit() ? code::kOk : code::kDriveIoError;
  }

  void ExpectTargetKept() {
    EXPECT_EQ(testing::ReadWholeFile(target()), kept);
    EXPECT_EQ(Names(directory.Path("")), std::vector<std::string>{"keep.iso"});
  }

  // Declared before the drive, which is built with a pointer to it; members are destroyed in
  // reverse order, so the device outlives the drive.
  ScriptedBlockDevice device;
  RedirectedCdRomDrive drive{L"\\\\.\\D:", &device};
  TempDir directory;
  // 10247 bytes, so no image of whole 2048-byte blocks has this size; the five-block image of a
  // failure case comes closest with 10240.
  const std::vector<std::uint8_t> kept = testing::Pattern(5 * 2048 + 7, 3);
};

// One failing read and what is left after it. Transfers count from 0, and with one block per read
// transfer 5 is block 5, so blocks 0 to 4 make the image.
struct ReadFailure {
  int failingTransfer;
  std::uint32_t blocksPerRead;
  ResultCode result;
  std::uint32_t blocks;  // of the new image; 0: the target is kept
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadFailure; without it a failing case is printed as raw bytes.
void PrintTo(const ReadFailure& c, std::ostream* os) {
  *os << "transfer " << c.failingTransfer << " fails, " << c.blocksPerRead << " per read";
}

class ImageCopyReadFailure : public ImageCopySafety,
                             public ::testing::WithParamInterface<ReadFailure> {};

TEST_P(ImageCopyReadFailure, BlockZeroKeepsTheTargetALaterBlockEndsTheImage) {
  const ReadFailure& c = GetParam();
  device.FailTransfer(c.failingTransfer, platform::kErrorIoDevice);
  EXPECT_EQ(Copy(0, c.blocksPerRead), c.result);
  if (c.blocks == 0) {
    ExpectTargetKept();
    return;
  }
  const auto image = testing::ReadWholeFile(target());
  // Must hold before the comparison below, which takes its length from the image and would run
  // past a shorter medium.
  ASSERT_EQ(image.size(), std::size_t{c.blocks} * 2048);
  const auto medium = device.Medium();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), medium.begin()));
  EXPECT_EQ(Names(directory.Path("")), std::vector<std::string>{"keep.iso"});
}

INSTANTIATE_TEST_SUITE_P(Failures, ImageCopyReadFailure,
                         ::testing::Values(ReadFailure{0, 1, code::kDriveIoError, 0},
                                           ReadFailure{5, 1, code::kOk, 5},
                                           ReadFailure{3, 1, code::kOk, 3}));

TEST_F(ImageCopySafety, WholeCopyReplacesTheTarget) {
  EXPECT_EQ(Copy(0, 8), code::kOk);
  EXPECT_EQ(testing::ReadWholeFile(target()), device.Medium());
  EXPECT_EQ(Names(directory.Path("")), std::vector<std::string>{"keep.iso"});
}

TEST_F(ImageCopySafety, NewFileIsRemovedWithoutCommit) {
  {
    auto file = platform::PositionedFile::CreateBeside(target().wstring(), nullptr);
    ASSERT_TRUE(file);
    std::uint32_t done = 0;
    ASSERT_TRUE(file->WriteAt(0, "new", 3, &done));
    EXPECT_EQ(testing::ReadWholeFile(target()), kept);
  }
  ExpectTargetKept();
}

// Two copies to one target at a time: each writes a file of its own, the last one committed
// is the target.
TEST_F(ImageCopySafety, TwoNewFilesBesideOneTargetAreDistinct) {
  auto first = platform::PositionedFile::CreateBeside(target().wstring(), nullptr);
  auto second = platform::PositionedFile::CreateBeside(target().wstring(), nullptr);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  std::uint32_t done = 0;
  ASSERT_TRUE(first->WriteAt(0, "one", 3, &done));
  ASSERT_TRUE(second->WriteAt(0, "second", 6, &done));
  ASSERT_TRUE(first->Commit());
  EXPECT_EQ(testing::ReadWholeFile(target()), (std::vector<std::uint8_t>{'o', 'n', 'e'}));
  ASSERT_TRUE(second->Commit());
  EXPECT_EQ(testing::ReadWholeFile(target()),
            (std::vector<std::uint8_t>{'s', 'e', 'c', 'o', 'n', 'd'}));
  // Both are destroyed before the listing, which also shows that the destructor of a committed
  // file leaves the target in place.
  first.reset();
  second.reset();
  EXPECT_EQ(Names(directory.Path("")), std::vector<std::string>{"keep.iso"});
}

TEST_F(ImageCopySafety, FolderOrMissingFolderIsNoTarget) {
  std::filesystem::create_directories(directory.Path("sub"));
  std::uint32_t error = 0;
  // Three names are refused at creation, before a copy would read the drive: an existing folder, a
  // file in a missing folder, and an empty name.
  EXPECT_FALSE(platform::PositionedFile::CreateBeside(directory.Path("sub").wstring(), &error));
  EXPECT_NE(error, 0u);
  EXPECT_FALSE(
      platform::PositionedFile::CreateBeside((directory.Path("none") / "x.iso").wstring(), &error));
  EXPECT_FALSE(platform::PositionedFile::CreateBeside(L"", &error));
  EXPECT_EQ(Names(directory.Path("")), (std::vector<std::string>{"keep.iso", "sub"}));
}

#ifndef _WIN32
TEST_F(ImageCopySafety, ReplacementKeepsTheTargetsPermissions) {
  ASSERT_EQ(::chmod(target().c_str(), 0640), 0);
  EXPECT_EQ(Copy(0, 8), code::kOk);
  struct stat st;
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits, so the new file is seen to
  // carry the old target's 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

#ifdef O_TMPFILE
// The new file has no name until Commit, so a process that ends in the middle of a copy leaves
// nothing behind.
TEST_F(ImageCopySafety, ProcessEndingBeforeCommitLeavesNothing) {
  const int probe = ::open(directory.Path("").c_str(), O_TMPFILE | O_RDWR, 0600);
  if (probe < 0) GTEST_SKIP() << "this file system has no files without names";
  ::close(probe);
  // The statement runs in a child process. Exit code 1 stands for a failed setup, so only a child
  // that has written its bytes passes; the parent then checks the folder.
  EXPECT_EXIT(
      {
        auto file = platform::PositionedFile::CreateBeside(target().wstring(), nullptr);
        std::uint32_t done = 0;
        if (!file || !file->WriteAt(0, "new", 3, &done)) std::_Exit(1);
        std::_Exit(0);  // no destructor runs
      },
      ::testing::ExitedWithCode(0), "");
  ExpectTargetKept();
}
#endif

TEST_F(ImageCopySafety, LinkedTargetIsReplacedThroughTheLink) {
  std::filesystem::create_directories(directory.Path("sub"));
  const auto real = directory.Path("sub") / "real.iso";
  testing::WriteWholeFile(real, kept);
  const auto link = directory.Path("link.iso");
  std::filesystem::create_symlink(real, link);
  auto file = platform::PositionedFile::CreateBeside(link.wstring(), nullptr);
  ASSERT_TRUE(file);
  ASSERT_EQ(CopyDriveToImage(drive, *file, 0, 8), code::kOk);
  ASSERT_TRUE(file->Commit());
  // Had Commit replaced the name it was given, the link would now be a plain file and real.iso
  // would still hold the old bytes.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::ReadWholeFile(real), device.Medium());
  EXPECT_EQ(Names(directory.Path("sub")), std::vector<std::string>{"real.iso"});
}
#endif

// Blocks of zeros are not written; the file's end still covers them.
TEST(ImageCopyZeros, BlocksOfZerosAreSkippedAndTheSizeIsWhole) {
  std::vector<std::uint8_t> medium(16 * 512, 0);
  for (std::size_t i = 3 * 512; i < 4 * 512; ++i) medium[i] = 0xA5;
  medium[9 * 512 + 511] = 1;  // one byte at a block's end is not zero
  ScriptedBlockDevice device;
  device.SetMedium(medium, 512);
  RedirectedHardDrive drive(L"\\\\.\\PhysicalDrive1", &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  // Block 3 is full and block 9 has one byte set. Reads of 5 cover blocks 0 to 4, 5 to 9, 10 to 14
  // and 15, so data and zeros share a read; 64 is more than the medium's 16 blocks.
  for (const std::uint32_t perRead : {1u, 5u, 64u}) {
    TempDir directory;
    {
      auto file = platform::PositionedFile::CreateBeside(directory.WidePath("z.img"), nullptr);
      ASSERT_TRUE(file);
      device.ClearLog();
      ASSERT_EQ(CopyDriveToImage(drive, *file, 0, perRead), code::kOk) << perRead;
      ASSERT_TRUE(file->Commit());
    }
    EXPECT_EQ(testing::ReadWholeFile(directory.Path("z.img")), medium) << perRead;
  }
  // Zero blocks at the end: the size is set all the same.
  std::vector<std::uint8_t> tail(8 * 512, 0);
  // Only block 0 has data. Reads of 3 blocks are 0 to 2, 3 to 5 and 6 to 7, so the last two hold
  // nothing but zeros and the length of 4096 bytes has to be set apart from the data.
  tail[0] = 7;
  ScriptedBlockDevice tailDevice;
  tailDevice.SetMedium(tail, 512);
  RedirectedHardDrive tailDrive(L"\\\\.\\PhysicalDrive2", &tailDevice);
  ASSERT_EQ(tailDrive.Open(), code::kOk);
  TempDir directory;
  auto file = platform::PositionedFile::CreateBeside(directory.WidePath("t.img"), nullptr);
  ASSERT_TRUE(file);
  ASSERT_EQ(CopyDriveToImage(tailDrive, *file, 0, 3), code::kOk);
  ASSERT_TRUE(file->Commit());
  file.reset();
  EXPECT_EQ(testing::ReadWholeFile(directory.Path("t.img")), tail);
}

}  // namespace
}  // namespace mirrane
