// The image copy: block counts of the block limit, read failures, write failures.
#include <gtest/gtest.h>

#include <ostream>

#include <memory>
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

// Runs CopyDriveToImage on scripted drives and checks how many blocks reach the image under a
// block limit, a failing read or a failing write. A test sets up a medium, opens the drive and
// copies; where the image is read back, an inner scope closes the file first. Where reads are
// counted from the device's command log, the log is cleared after Open, so that only the copy's
// own reads are in it. The write failure uses a file class of its own that takes a set number of
// bytes.
struct LimitCase {
  std::int32_t limit;
  std::uint32_t blocks;
  std::uint32_t blocksPerRead;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << "limit " << c.limit << ", " << c.blocks << " blocks, " << c.blocksPerRead << " per read";
}

class ImageCopyLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ImageCopyLimits, CopiesTheBlocksOfTheRule) {
  const LimitCase& c = GetParam();
  ScriptedBlockDevice device;
  device.SetPatternMedium(1000, 2048);  // lastBlock 999
  RedirectedCdRomDrive drive(L"\\\\.\\D:", &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  TempDir directory;
  {
    auto file = platform::PositionedFile::Create(directory.WidePath("test.iso"), nullptr);
    ASSERT_TRUE(file);
    device.ClearLog();
    EXPECT_EQ(CopyDriveToImage(drive, *file, c.limit, c.blocksPerRead), code::kOk);
  }
  const auto image = testing::ReadWholeFile(directory.Path("test.iso"));
  ASSERT_EQ(image.size(), std::size_t{c.blocks} * 2048);
  const auto medium = device.Medium();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), medium.begin()));
  // The block counts of the READ(10) commands have to add up to the image's blocks, so a block
  // read twice or past the limit would show, whatever the size of a read.
  std::uint32_t blocksRead = 0;
  for (const auto& command : device.ScsiCommands(platform::kScsiRead10)) {
    blocksRead += command.cdbCount();
    if (c.blocksPerRead == 1) {
      EXPECT_EQ(command.cdbCount(), 1u);
    }
  }
  EXPECT_EQ(blocksRead, c.blocks);
}

// A limit of 100 copies blocks 0 to 101, which are 102; 997 gives 999 blocks and 998 the full
// 1000. Limit 0 means no limit, -1 gives block 0 alone, and 5000 is cut at the medium's end.
INSTANTIATE_TEST_SUITE_P(Limits, ImageCopyLimits,
                         ::testing::Values(LimitCase{0, 1000, 1}, LimitCase{100, 102, 1},
                                           LimitCase{-1, 1, 1}, LimitCase{0, 1000, 512},
                                           LimitCase{100, 102, 512}, LimitCase{-1, 1, 512},
                                           LimitCase{997, 999, 1}, LimitCase{998, 1000, 1},
                                           LimitCase{5000, 1000, 64}));

TEST(ImageCopy, LastBlockToCopy) {
  EXPECT_EQ(LastBlockToCopy(999, 0), 999u);
  EXPECT_EQ(LastBlockToCopy(999, 100), 101u);
  EXPECT_EQ(LastBlockToCopy(999, -1), 0u);
  EXPECT_EQ(LastBlockToCopy(999, 0x7FFFFFFF), 999u);
  // 0x7FFFFFFF + 1 is past the signed 32-bit range, so the sum has to be formed in a wider or
  // unsigned type.
  EXPECT_EQ(LastBlockToCopy(0xFFFFFFFF, 0x7FFFFFFF), 0x80000000u);
}

struct FailureCase {
  int failingTransfer;
  std::uint32_t blocksPerRead;
  ResultCode result;
  std::uint32_t blocks;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << "transfer " << c.failingTransfer << " fails, " << c.blocksPerRead << " per read";
}

class ImageCopyReadFailures : public ::testing::TestWithParam<FailureCase> {};

// A read failure after the first block is not reported as an error: the copy returns kOk and the
// image is shorter. With one block per read, a failure at block 0 gives an error and an image of
// no bytes.
TEST_P(ImageCopyReadFailures, ImageEndsWithTheLastBlockRead) {
  const FailureCase& c = GetParam();
  ScriptedBlockDevice device;
  device.SetPatternMedium(1000, 2048);
  RedirectedCdRomDrive drive(L"\\\\.\\D:", &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  TempDir directory;
  {
    auto file = platform::PositionedFile::Create(directory.WidePath("test.iso"), nullptr);
    ASSERT_TRUE(file);
    device.FailTransfer(c.failingTransfer, platform::kErrorIoDevice);
    EXPECT_EQ(CopyDriveToImage(drive, *file, 0, c.blocksPerRead), c.result);
  }
  const auto image = testing::ReadWholeFile(directory.Path("test.iso"));
  EXPECT_EQ(image.size(), std::size_t{c.blocks} * 2048);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ImageCopyReadFailures,
    ::testing::Values(FailureCase{0, 1, code::kDriveIoError, 0}, FailureCase{5, 1, code::kOk, 5},
                      // Many blocks per read: a chunk that fails is read again block by block,
                      // so a failure that does not repeat loses nothing.
                      FailureCase{0, 16, code::kOk, 1000}));

// A file whose writes fail after `good` bytes.
class FailingFile final : public platform::PositionedFile {
 public:
  // The limit counts bytes from the start of the file: a write that ends exactly there succeeds,
  // one that ends past it fails whole and reports 0 bytes done.
  explicit FailingFile(std::uint64_t good) : good_(good) {}
  bool ReadAt(std::uint64_t, void*, std::uint32_t, std::uint32_t* done) override {
    *done = 0;
    return true;
  }
  bool WriteAt(std::uint64_t offset, const void*, std::uint32_t size,
               std::uint32_t* done) override {
    *done = 0;
    if (offset + size > good_) return false;
    *done = size;
    return true;
  }
  bool Size(std::uint64_t* size) override {
    *size = 0;
    return true;
  }
  bool Flush() override { return true; }
  bool SetSize(std::uint64_t) override { return true; }
  bool Commit() override { return true; }
  bool TryLock(bool) override { return true; }
  bool Unlock() override { return true; }
  std::uint32_t LastError() const override { return platform::kErrorDiskFull; }

 private:
  std::uint64_t good_;
};

TEST(ImageCopy, FailedWriteIsAFailure) {
  ScriptedBlockDevice device;
  device.SetPatternMedium(1000, 2048);
  RedirectedCdRomDrive drive(L"\\\\.\\D:", &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  // Block 9 ends at byte 20480 and fits; block 10 would end at 22528 and is refused. It has been
  // read by then, hence the 11 reads below, blocks 0 to 10.
  FailingFile file(10 * 2048);
  device.ClearLog();
  EXPECT_EQ(CopyDriveToImage(drive, file, 0, 1), code::kDriveIoError);
  // The copy stops at the block that could not be written.
  EXPECT_EQ(device.ScsiCommands(platform::kScsiRead10).size(), 11u);
}

TEST(ImageCopy, LargeBlocksAreCopied) {
  ScriptedBlockDevice device;
  // 65536 is one more than 16 bits can hold, so a block size kept in 16 bits would become 0. The
  // image has 6 * 65536 = 393216 bytes.
  device.SetPatternMedium(6, 65536);
  RedirectedHardDrive drive(L"\\\\.\\PhysicalDrive1", &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  TempDir directory;
  {
    auto file = platform::PositionedFile::Create(directory.WidePath("disk.img"), nullptr);
    ASSERT_TRUE(file);
    EXPECT_EQ(CopyDriveToImage(drive, *file, 0, 1), code::kOk);
  }
  EXPECT_EQ(testing::ReadWholeFile(directory.Path("disk.img")), device.Medium());
}

}  // namespace
}  // namespace mirrane
