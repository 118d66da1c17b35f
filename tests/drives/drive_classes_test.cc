// Capacity and transfers of the four drive classes, against the scripted device.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <memory>
#include <vector>

#include "base/result_code.h"
#include "drives/drive_kinds.h"
#include "tests/support/scripted_block_device.h"

namespace mirrane {
namespace {

using platform::kIoctlScsiPassThroughDirect;
using testing::ScriptedBlockDevice;
using Type = ScriptedBlockDevice::Command::Type;

// With the escapes resolved this is \\.\D:, the Windows device name of a drive letter. The
// scripted device stands behind it, so no real drive is opened.
constexpr const wchar_t* kPath = L"\\\\.\\D:";

// Copies a range of bytes for comparison. There is no bounds check: offset plus length must not
// exceed the size of the vector, or the iterators run past its end.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, std::size_t offset,
                                std::size_t length) {
  return std::vector<std::uint8_t>(bytes.begin() + offset, bytes.begin() + offset + length);
}

TEST(DriveOpen, OpensWithReadWriteAccessAndSharing) {
  ScriptedBlockDevice device;
  device.SetPatternMedium(200, 2048);
  RedirectedCdRomDrive drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  EXPECT_TRUE(drive.IsOpen());
  const auto opens = device.OfType(Type::kOpen);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].path, kPath);
  EXPECT_EQ(opens[0].access, platform::kGenericRead | platform::kGenericWrite);
  EXPECT_EQ(opens[0].share, platform::kFileShareRead | platform::kFileShareWrite);
  EXPECT_EQ(drive.blockSize(), 2048u);
  // READ CAPACITY reports the address of the last block and not a count, so 200 blocks give 199.
  EXPECT_EQ(drive.lastBlock(), 199u);
  EXPECT_EQ(drive.Close(), code::kOk);
  EXPECT_FALSE(drive.IsOpen());
  EXPECT_EQ(device.openDevices(), 0);
}

TEST(DriveOpen, FailuresGiveTheirCodes) {
  {
    ScriptedBlockDevice device;
    // The system's reason, here access denied, is not passed on; the caller sees one code for a
    // device that could not be opened.
    device.FailOpen(platform::kErrorAccessDenied);
    RedirectedCdRomDrive drive(kPath, &device);
    EXPECT_EQ(drive.Open(), code::kCannotOpenDrive);
  }
  {
    // A CD-ROM drive without a disc: READ CAPACITY fails.
    ScriptedBlockDevice device;
    device.FailScsi(platform::kScsiReadCapacity10, platform::kErrorNotReady);
    RedirectedCdRomDrive drive(kPath, &device);
    EXPECT_EQ(drive.Open(), code::kNoMedium);
    // A failed Open leaves the drive not open. The devices are counted after Release, so what this
    // test fixes is that nothing stays open beyond that call.
    EXPECT_FALSE(drive.IsOpen());
    drive.Release();
    EXPECT_EQ(device.openDevices(), 0);
  }
  {
    // A last block address of 0.
    ScriptedBlockDevice device;
    // Both numbers are big-endian: last block 0, then a block size of 0x0800, which is 2048. The
    // size is a usable one, so it is the last block of 0 that makes Open fail.
    device.SetReadCapacityData({0, 0, 0, 0, 0, 0, 8, 0});
    RedirectedCdRomDrive drive(kPath, &device);
    EXPECT_EQ(drive.Open(), code::kCannotOpenDrive);
  }
  {
    // A block size above 65536 bytes cannot be carried by any command.
    ScriptedBlockDevice device;
    // The last block is 0x1000 and the block size 0x00020000, which is 131072 bytes, twice the
    // largest that is accepted.
    device.SetReadCapacityData({0, 0, 0x10, 0, 0, 0x02, 0, 0});
    RedirectedHardDrive drive(kPath, &device);
    EXPECT_EQ(drive.Open(), code::kDriveTypeNotSupported);
  }
}

TEST(DriveCapacity, ReadCapacityParsing) {
  ScriptedBlockDevice device;
  // The first four bytes are the last block, 0x000493FF or 300031, and the next four the block
  // size, 0x00000800 or 2048. The highest byte comes first in both.
  device.SetReadCapacityData({0x00, 0x04, 0x93, 0xFF, 0x00, 0x00, 0x08, 0x00});
  RedirectedCdRomDrive drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  EXPECT_EQ(drive.lastBlock(), 0x493FFu);
  EXPECT_EQ(drive.blockSize(), 2048u);
  const auto commands = device.ScsiCommands(platform::kScsiReadCapacity10);
  // One command yields both numbers; Open does not ask a second time for the block size.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].cdbLength, 10);
  EXPECT_EQ(commands[0].dataIn, platform::kScsiIoctlDataIn);
  EXPECT_EQ(commands[0].transferLength, 8u);
  EXPECT_EQ(commands[0].timeout, 10u);
  EXPECT_EQ(commands[0].recordLength, sizeof(platform::SCSI_PASS_THROUGH_DIRECT));
  // Apart from the operation code the command is all zeros, so stray bytes in it would show here.
  for (int i = 1; i < 10; ++i) EXPECT_EQ(commands[0].cdb[i], 0) << i;
}

TEST(DriveCapacity, PartitionFromGeometryAndPartitionLength) {
  ScriptedBlockDevice device;
  device.SetGeometry(platform::kFixedMedia, 1000, 255, 63, 512);
  // The geometry describes 1000 × 255 × 63 = 16065000 sectors, far more than this length does. 3
  // GiB in blocks of 512 bytes are 6291456, so a last block of 6291455 shows that the size comes
  // from the partition length and just the block size from the geometry.
  device.SetPartitionLength(std::int64_t{3} * 1024 * 1024 * 1024);
  RedirectedHardDrivePartition drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  EXPECT_EQ(drive.blockSize(), 512u);
  EXPECT_EQ(drive.lastBlock(), 3u * 1024 * 1024 * 2 - 1);
  EXPECT_EQ(drive.GetDeviceKind(), 2);
  EXPECT_FALSE(drive.SupportsMediumChange());
  // A partition learns its size without any SCSI command.
  EXPECT_TRUE(device.ScsiCommands(platform::kScsiReadCapacity10).empty());
}

// The geometry alone would allow a size to be computed, but it is not used as a substitute:
// without the partition length Open fails.
TEST(DriveCapacity, PartitionWithoutPartitionLengthHasNoMedium) {
  ScriptedBlockDevice device;
  device.SetGeometry(platform::kFixedMedia, 1000, 255, 63, 512);
  RedirectedHardDrivePartition drive(kPath, &device);
  EXPECT_EQ(drive.Open(), code::kNoMedium);
}

// A media type as the geometry reports it, with the way of transfer and the device kind that the
// removable drive must derive from it.
struct RemovableCase {
  std::uint32_t mediaType;
  bool fileIo;
  int deviceKind;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const RemovableCase& c, std::ostream* os) {
  *os << "media type " << c.mediaType;
}

class RemovableMedia : public ::testing::TestWithParam<RemovableCase> {};

TEST_P(RemovableMedia, MediaTypeSelectsTheTransfer) {
  const RemovableCase& c = GetParam();
  ScriptedBlockDevice device;
  // A 1.44 MB floppy's geometry; READ CAPACITY would report 1000 blocks of 512 bytes.
  device.SetGeometry(c.mediaType, 80, 2, 18, 512);
  device.SetPatternMedium(2880, 512);
  // 0x03E7 is 999. The two sources disagree on purpose: the geometry gives 80 × 2 × 18 = 2880
  // blocks, so a last block of 2879 or 999 tells which of them the drive used.
  device.SetReadCapacityData({0, 0, 0x03, 0xE7, 0, 0, 0x02, 0});
  RedirectedRemovableDrive drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  EXPECT_EQ(drive.useFileIo(), c.fileIo);
  EXPECT_EQ(drive.GetDeviceKind(), c.deviceKind);
  EXPECT_TRUE(drive.SupportsMediumChange());
  EXPECT_EQ(drive.lastBlock(), c.fileIo ? 2879u : 999u);
  EXPECT_EQ(drive.blockSize(), 512u);

  // Drops what Open sent, so that the counts at the end cover the one read and the one write
  // below.
  device.ClearLog();
  std::vector<std::uint8_t> buffer(4 * 512);
  ASSERT_EQ(drive.ReadBlocks(10, 4, buffer.data()), code::kOk);
  EXPECT_EQ(buffer, Slice(device.Medium(), 10 * 512, 4 * 512));
  ASSERT_EQ(drive.WriteBlocks(20, 4, buffer.data()), code::kOk);
  EXPECT_EQ(Slice(device.Medium(), 20 * 512, 4 * 512), buffer);
  // Both ways have to move the same bytes; the log shows which was taken. Four blocks of 512 bytes
  // fit into one command, so two transfers make two pass-through requests, or one file read and
  // one file write.
  EXPECT_EQ(device.OfType(Type::kRead).size(), c.fileIo ? 1u : 0u);
  EXPECT_EQ(device.OfType(Type::kWrite).size(), c.fileIo ? 1u : 0u);
  EXPECT_EQ(device.Controls(kIoctlScsiPassThroughDirect).size(), c.fileIo ? 0u : 2u);
}

// The three floppy formats go by file transfer. Removable, fixed and unknown media go by SCSI
// command, so a media type without a floppy format is not taken for a floppy.
INSTANTIATE_TEST_SUITE_P(MediaTypes, RemovableMedia,
                         ::testing::Values(RemovableCase{platform::kMediaF3_1Pt44_512, true, 1},
                                           RemovableCase{platform::kMediaF5_1Pt2_512, true, 1},
                                           RemovableCase{platform::kMediaF3_720_512, true, 1},
                                           RemovableCase{platform::kRemovableMedia, false, 2},
                                           RemovableCase{platform::kFixedMedia, false, 2},
                                           RemovableCase{platform::kMediaUnknown, false, 2}));

TEST(DriveCapacity, RemovableWithoutGeometryCannotBeOpened) {
  ScriptedBlockDevice device;
  device.SetPatternMedium(100, 512);  // READ CAPACITY would answer
  // The media type in the geometry decides how blocks are moved, so Open does not fall back on
  // READ CAPACITY when the geometry cannot be had.
  device.FailControl(platform::kIoctlDiskGetDriveGeometry, platform::kErrorNotReady);
  RedirectedRemovableDrive drive(kPath, &device);
  EXPECT_EQ(drive.Open(), code::kNoMedium);
}

// 64 KiB hold 32 blocks of 2048 bytes, so 100 blocks become 32 + 32 + 32 + 4, at the addresses 7,
// 39, 71 and 103. The comparison of the whole buffer also shows that each part lands behind the
// one before it.
TEST(DriveTransfer, PassThroughReadIsSplitIntoCommandsOf64KiB) {
  ScriptedBlockDevice device;
  device.SetPatternMedium(300, 2048);
  RedirectedCdRomDrive drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  device.ClearLog();
  std::vector<std::uint8_t> buffer(100 * 2048);
  ASSERT_EQ(drive.ReadBlocks(7, 100, buffer.data()), code::kOk);
  EXPECT_EQ(buffer, Slice(device.Medium(), 7 * 2048, 100 * 2048));
  const auto commands = device.ScsiCommands(platform::kScsiRead10);
  ASSERT_EQ(commands.size(), 4u);
  const std::uint32_t counts[] = {32, 32, 32, 4};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(commands[i].cdbAddress(), 7u + 32u * i) << i;
    EXPECT_EQ(commands[i].cdbCount(), counts[i]) << i;
    EXPECT_EQ(commands[i].transferLength, counts[i] * 2048) << i;
    EXPECT_EQ(commands[i].dataIn, platform::kScsiIoctlDataIn);
    EXPECT_EQ(commands[i].cdbLength, 10);
  }
}

// The limit is in bytes, so smaller blocks give larger counts: 65536 / 512 = 128. 300 blocks
// become 128 + 128 + 44, and the last command starts at 100 + 256 = 356.
TEST(DriveTransfer, PassThroughWriteOf512ByteBlocksCarries128BlocksPerCommand) {
  ScriptedBlockDevice device;
  device.SetPatternMedium(1000, 512);
  RedirectedHardDrive drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  device.ClearLog();
  const std::vector<std::uint8_t> data(300 * 512, 0xA5);
  ASSERT_EQ(drive.WriteBlocks(100, 300, data.data()), code::kOk);
  EXPECT_EQ(Slice(device.Medium(), 100 * 512, 300 * 512), data);
  const auto commands = device.ScsiCommands(platform::kScsiWrite10);
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].cdbCount(), 128u);
  EXPECT_EQ(commands[1].cdbCount(), 128u);
  EXPECT_EQ(commands[2].cdbCount(), 44u);
  EXPECT_EQ(commands[2].cdbAddress(), 356u);
  EXPECT_EQ(commands[0].dataIn, platform::kScsiIoctlDataOut);
}

TEST(DriveTransfer, ReadCommandBytes) {
  ScriptedBlockDevice device;
  // This handler answers in place of the scripted medium. It reports a last block of 0x10000000,
  // which puts the address read below within range without a medium of that size.
  device.SetHandler(kIoctlScsiPassThroughDirect,
                    [](const std::wstring&, const void* input, std::uint32_t, void* output,
                       std::uint32_t outputSize, std::uint32_t*, std::uint32_t*) {
                      platform::SCSI_PASS_THROUGH_DIRECT request;
                      std::memcpy(&request, input, sizeof request);
                      if (request.Cdb[0] == platform::kScsiReadCapacity10) {
                        const std::uint8_t data[8] = {0x10, 0, 0, 0, 0, 0, 0x08, 0};
                        std::memcpy(request.DataBuffer, data, 8);
                      }
                      // The request record is also the reply, in which a pass-through request
                      // returns its status, so it is copied back where the output buffer has room
                      // for it.
                      if (output && outputSize >= sizeof request) {
                        std::memcpy(output, &request, sizeof request);
                      }
                      return true;
                    });
  RedirectedCdRomDrive drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  device.ClearLog();
  std::vector<std::uint8_t> buffer(3 * 2048);
  ASSERT_EQ(drive.ReadBlocks(0x01020304, 3, buffer.data()), code::kOk);
  const auto commands = device.ScsiCommands(platform::kScsiRead10);
  ASSERT_EQ(commands.size(), 1u);
  // READ(10) is operation code 0x28, with the address in bytes 2 to 5 and the count in bytes 7 and
  // 8, highest byte first. The four address bytes all differ, so a wrong order cannot go
  // unnoticed.
  const std::uint8_t expected[10] = {0x28, 0, 0x01, 0x02, 0x03, 0x04, 0, 0, 0x03, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(commands[0].cdb[i], expected[i]) << i;
  // The record has room for 16 command bytes, of which 10 are used; the rest must stay zero.
  for (int i = 10; i < 16; ++i) EXPECT_EQ(commands[0].cdb[i], 0) << i;
}

// Two drives are needed because the CD-ROM drive moves blocks by SCSI command and the partition by
// file transfer. An empty request has to succeed in both without reaching the device.
TEST(DriveTransfer, ZeroBlocksTouchNothing) {
  ScriptedBlockDevice device;
  device.SetPatternMedium(100, 2048);
  RedirectedCdRomDrive cd(kPath, &device);
  ASSERT_EQ(cd.Open(), code::kOk);
  ScriptedBlockDevice partitionDevice;
  partitionDevice.SetGeometry(platform::kFixedMedia, 1, 1, 100, 512);
  partitionDevice.SetPartitionLength(100 * 512);
  partitionDevice.SetPatternMedium(100, 512);
  RedirectedHardDrivePartition partition(kPath, &partitionDevice);
  ASSERT_EQ(partition.Open(), code::kOk);
  device.ClearLog();
  partitionDevice.ClearLog();
  // One byte serves as the buffer, since no transfer may touch it.
  std::uint8_t byte = 0;
  EXPECT_EQ(cd.ReadBlocks(3, 0, &byte), code::kOk);
  EXPECT_EQ(partition.ReadBlocks(3, 0, &byte), code::kOk);
  EXPECT_EQ(partition.WriteBlocks(3, 0, &byte), code::kOk);
  EXPECT_TRUE(device.Log().empty());
  EXPECT_TRUE(partitionDevice.Log().empty());
}

TEST(DriveTransfer, FailedCommandStopsAtOnce) {
  ScriptedBlockDevice device;
  device.SetPatternMedium(300, 2048);
  RedirectedCdRomDrive drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  device.ClearLog();
  // Transfers are counted from 0, so this fails the second command. 100 blocks would take four;
  // the log must end at two, because nothing is sent after a failure.
  device.FailTransfer(1, platform::kErrorIoDevice);
  std::vector<std::uint8_t> buffer(100 * 2048);
  EXPECT_EQ(drive.ReadBlocks(0, 100, buffer.data()), code::kDriveIoError);
  EXPECT_EQ(device.ScsiCommands(platform::kScsiRead10).size(), 2u);
  // The drive stays open for the next request.
  EXPECT_EQ(drive.ReadBlocks(0, 1, buffer.data()), code::kOk);
}

TEST(DriveTransfer, CommandEndingWithCheckConditionFails) {
  ScriptedBlockDevice device;
  device.SetPatternMedium(100, 2048);
  RedirectedCdRomDrive drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  // 0x02 is the SCSI status CHECK CONDITION. It arrives in the returned record, apart from the
  // success of the request itself, so the drive has to look at both. It is set after Open, which
  // sends a command of its own.
  device.SetScsiStatus(0x02);
  std::vector<std::uint8_t> buffer(2048);
  EXPECT_EQ(drive.ReadBlocks(0, 1, buffer.data()), code::kDriveIoError);
}

TEST(DriveTransfer, CdRomIsNeverWritten) {
  ScriptedBlockDevice device;
  device.SetPatternMedium(100, 2048);
  RedirectedCdRomDrive drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  device.ClearLog();
  std::vector<std::uint8_t> buffer(2048);
  // The class refuses the write itself, as the empty log shows; it does not rely on the device to
  // reject it.
  EXPECT_EQ(drive.WriteBlocks(0, 1, buffer.data()), code::kDriveIoError);
  EXPECT_TRUE(device.Log().empty());
}

TEST(DriveTransfer, ClosedOrChangingDriveTouchesNothing) {
  ScriptedBlockDevice device;
  device.SetPatternMedium(100, 2048);
  RedirectedCdRomDrive drive(kPath, &device);
  std::vector<std::uint8_t> buffer(2048);
  // Before Open there is no device to ask, and both transfers and locking answer with the general
  // transfer error.
  EXPECT_EQ(drive.ReadBlocks(0, 1, buffer.data()), code::kDriveIoError);
  EXPECT_EQ(drive.Lock(LockMode::kLock), code::kDriveIoError);
  ASSERT_EQ(drive.Open(), code::kOk);
  // The drive remains open here. While the flag is set, transfers are turned away with a code of
  // their own, by which a caller can tell a change of medium from a failed transfer.
  drive.set_mediumChanging(true);
  device.ClearLog();
  EXPECT_EQ(drive.ReadBlocks(0, 1, buffer.data()), code::kMediumChanging);
  EXPECT_EQ(drive.WriteBlocks(0, 1, buffer.data()), code::kMediumChanging);
  EXPECT_TRUE(device.Log().empty());
  // The flag is still set when the drive is closed, yet the read gives kDriveIoError and not
  // kMediumChanging: being closed counts before a change of medium.
  drive.Close();
  EXPECT_EQ(drive.ReadBlocks(0, 1, buffer.data()), code::kDriveIoError);
  // Opening again ends the change.
  ASSERT_EQ(drive.Open(), code::kOk);
  EXPECT_FALSE(drive.mediumChanging());
}

// A request that a partition of 1000 blocks, numbered 0 to 999, has to turn down before the device
// sees it.
struct RefusedTransfer {
  std::uint32_t firstBlock;
  std::uint32_t count;
  bool write;
};

void PrintTo(const RefusedTransfer& t, std::ostream* os) {
  *os << (t.write ? "write " : "read ") << t.count << " blocks at " << t.firstBlock;
}

class RefusedTransfers : public ::testing::TestWithParam<RefusedTransfer> {};

TEST_P(RefusedTransfers, NeverReachTheDevice) {
  const RefusedTransfer& t = GetParam();
  ScriptedBlockDevice device;
  device.SetGeometry(platform::kFixedMedia, 1, 1, 1000, 2048);
  device.SetPartitionLength(1000 * 2048);
  device.SetPatternMedium(1000, 2048);
  RedirectedHardDrivePartition drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  device.ClearLog();
  // The buffer holds 4 blocks, far fewer than the largest requests ask for, so those have to be
  // refused before any byte is moved.
  std::vector<std::uint8_t> buffer(4 * 2048);
  const ResultCode result = t.write ? drive.WriteBlocks(t.firstBlock, t.count, buffer.data())
                                    : drive.ReadBlocks(t.firstBlock, t.count, buffer.data());
  EXPECT_EQ(result, code::kDriveIoError);
  EXPECT_TRUE(device.Log().empty());
}

// 0x200000 × 2048 is exactly 2^32, which in 32 bits becomes 0 and would pass for an empty request.
// Block 1000 is the first one past the end, and 0xFFFFFFFF + 1 wraps to 0. The write of 4 blocks
// at 998 is refused as a whole, although two of them exist; a read may run past the end, but it
// has to start within the partition.
INSTANTIATE_TEST_SUITE_P(
    OutOfRange, RefusedTransfers,
    ::testing::Values(RefusedTransfer{0, 0x200000, false},  // 2^21 × 2048 bytes overflow 32 bits
                      RefusedTransfer{0, 0x200000, true}, RefusedTransfer{1000, 1, false},
                      RefusedTransfer{0xFFFFFFFF, 1, false}, RefusedTransfer{1000, 1, true},
                      RefusedTransfer{998, 4, true}));

// A drive whose last block is the last 32-bit address, with 16 blocks per command. Each block
// the device reads starts with its own address.
struct TopRange {
  std::uint32_t firstBlock;
  std::uint32_t count;
  bool write;
  std::vector<std::uint32_t> commands;  // the addresses of the commands sent; none: refused
};

void PrintTo(const TopRange& t, std::ostream* os) {
  *os << (t.write ? "write " : "read ") << t.count << " blocks at " << t.firstBlock;
}

class TopOfTheAddressRange : public ::testing::TestWithParam<TopRange> {};

// A range that ends at the last 32-bit address must work, while one that goes beyond must be
// refused as a whole. Were the address simply carried on from command to command, it would wrap
// and move the first blocks of the drive instead.
TEST_P(TopOfTheAddressRange, NeverWrapsToBlockZero) {
  const TopRange& t = GetParam();
  ScriptedBlockDevice device;
  // 8192 bytes per command make 16 blocks of 512, small enough for a request of 32 blocks to need
  // a second command.
  device.SetMaxPassThroughBytes(16 * 512);
  device.SetHandler(
      kIoctlScsiPassThroughDirect,
      [](const std::wstring&, const void* input, std::uint32_t, void* output,
         std::uint32_t outputSize, std::uint32_t*, std::uint32_t*) {
        platform::SCSI_PASS_THROUGH_DIRECT request;
        std::memcpy(&request, input, sizeof request);
        auto* data = static_cast<std::uint8_t*>(request.DataBuffer);
        if (request.Cdb[0] == platform::kScsiReadCapacity10) {
          // Last block 0xFFFFFFFF with 512 bytes each. The handler makes up the contents, as a
          // real medium of that size would take 2 TiB.
          const std::uint8_t capacity[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x02, 0};
          std::memcpy(data, capacity, 8);
        } else if (request.Cdb[0] == platform::kScsiRead10) {
          const std::uint32_t address = (std::uint32_t{request.Cdb[2]} << 24) |
                                        (std::uint32_t{request.Cdb[3]} << 16) |
                                        (std::uint32_t{request.Cdb[4]} << 8) | request.Cdb[5];
          const std::uint32_t count = (std::uint32_t{request.Cdb[7]} << 8) | request.Cdb[8];
          for (std::uint32_t i = 0; i < count; ++i) {
            // The address is stored in the machine's own byte order and read back the same way
            // below. A block taken from the wrong place would carry a different number.
            const std::uint32_t block = address + i;
            std::memcpy(data + std::size_t{i} * 512, &block, sizeof block);
          }
        }
        if (output && outputSize >= sizeof request) std::memcpy(output, &request, sizeof request);
        return true;
      });
  RedirectedHardDrive drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  ASSERT_EQ(drive.lastBlock(), 0xFFFFFFFFu);
  device.ClearLog();
  std::vector<std::uint8_t> buffer(std::size_t{t.count} * 512);
  const ResultCode result = t.write ? drive.WriteBlocks(t.firstBlock, t.count, buffer.data())
                                    : drive.ReadBlocks(t.firstBlock, t.count, buffer.data());
  const auto commands =
      device.ScsiCommands(t.write ? platform::kScsiWrite10 : platform::kScsiRead10);
  std::vector<std::uint32_t> addresses;
  for (const auto& command : commands) addresses.push_back(command.cdbAddress());
  EXPECT_EQ(addresses, t.commands);
  // An empty list stands for a refusal. The log must then be empty too: sending the part that is
  // still in range and failing afterwards would not do.
  if (t.commands.empty()) {
    EXPECT_EQ(result, code::kDriveIoError);
    EXPECT_TRUE(device.Log().empty());
    return;
  }
  ASSERT_EQ(result, code::kOk);
  // A write leaves nothing to compare in the buffer, so the loop ends at once for it.
  for (std::uint32_t i = 0; i < t.count && !t.write; ++i) {
    std::uint32_t block = 0;
    std::memcpy(&block, buffer.data() + std::size_t{i} * 512, sizeof block);
    EXPECT_EQ(block, t.firstBlock + i) << i;
  }
}

// 0xFFFFFFF0 + 16 is 2^32, one more than 32 bits hold, yet the last block of that range is
// 0xFFFFFFFF and valid. A check on the end of the range must therefore not reject it, nor the
// single block at 0xFFFFFFFF. The last case ends at the same block and takes two commands.
INSTANTIATE_TEST_SUITE_P(
    Ranges, TopOfTheAddressRange,
    ::testing::Values(TopRange{0xFFFFFFF0u, 32, false, {}},  // the second command would be block 0
                      TopRange{0xFFFFFFFFu, 2, false, {}}, TopRange{0xFFFFFFF0u, 32, true, {}},
                      TopRange{0xFFFFFFF0u, 16, false, {0xFFFFFFF0u}},
                      TopRange{0xFFFFFFFFu, 1, false, {0xFFFFFFFFu}},
                      TopRange{0xFFFFFFE0u, 32, false, {0xFFFFFFE0u, 0xFFFFFFF0u}}));

TEST(DriveTransfer, PartitionReadPastTheEndReadsZeros) {
  ScriptedBlockDevice device;
  device.SetGeometry(platform::kFixedMedia, 1, 1, 100, 512);
  // The partition says 100 blocks; the device ends after 98 of them.
  device.SetPartitionLength(100 * 512);
  device.SetPatternMedium(98, 512);
  RedirectedHardDrivePartition drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  // The filling of 0xEE shows that the zeros are really written and not just left over.
  std::vector<std::uint8_t> buffer(6 * 512, 0xEE);
  // Of the blocks 96 to 101 the device has 96 and 97. Blocks 98 and 99 are missing although the
  // partition claims them, and 100 and 101 lie beyond the partition; all four come back as zeros.
  ASSERT_EQ(drive.ReadBlocks(96, 6, buffer.data()), code::kOk);
  std::vector<std::uint8_t> expected = Slice(device.Medium(), 96 * 512, 2 * 512);
  expected.resize(6 * 512, 0);
  EXPECT_EQ(buffer, expected);
}

TEST(DriveTransfer, FileTransfersLoopOnPartialTransfers) {
  ScriptedBlockDevice device;
  device.SetGeometry(platform::kFixedMedia, 1, 1, 100, 512);
  device.SetPartitionLength(100 * 512);
  device.SetPatternMedium(100, 512);
  // A transfer moves at most 700 bytes, which is not a multiple of the block size, so the drive
  // has to continue in the middle of a block.
  device.LimitTransfers(700);
  RedirectedHardDrivePartition drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  device.ClearLog();
  std::vector<std::uint8_t> buffer(10 * 512);
  ASSERT_EQ(drive.ReadBlocks(5, 10, buffer.data()), code::kOk);
  EXPECT_EQ(buffer, Slice(device.Medium(), 5 * 512, 10 * 512));
  const auto reads = device.OfType(Type::kRead);
  // 5120 bytes take seven transfers of 700, which make 4900, and an eighth for the remaining 220.
  // The first asks for the whole range, and the next goes on where it stopped, at 2560 + 700.
  ASSERT_EQ(reads.size(), 8u);
  EXPECT_EQ(reads[0].offset, 5u * 512);
  EXPECT_EQ(reads[0].length, 10u * 512);
  EXPECT_EQ(reads[1].offset, 5u * 512 + 700);
  const std::vector<std::uint8_t> data(10 * 512, 0x3C);
  ASSERT_EQ(drive.WriteBlocks(50, 10, data.data()), code::kOk);
  EXPECT_EQ(Slice(device.Medium(), 50 * 512, 10 * 512), data);
}

TEST(DriveTransfer, WriteThatMovesNothingFails) {
  ScriptedBlockDevice device;
  device.SetGeometry(platform::kFixedMedia, 1, 1, 100, 512);
  device.SetPartitionLength(100 * 512);
  device.SetPatternMedium(100, 512);
  RedirectedHardDrivePartition drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  // Such a write reports success with 0 bytes done. A loop that waits for the rest would never
  // end, so no progress has to count as a failure, after a single attempt.
  device.SetZeroByteWrites(true);
  device.ClearLog();
  const std::vector<std::uint8_t> data(512, 1);
  EXPECT_EQ(drive.WriteBlocks(0, 1, data.data()), code::kDriveIoError);
  EXPECT_EQ(device.OfType(Type::kWrite).size(), 1u);
}

// A block of 65536 bytes fills a 64 KiB command by itself, so three blocks take three commands.
// The count per command must not come out as 0 for this size, the largest that Open accepts.
TEST(DriveTransfer, LargestBlockSizeMovesOneBlockPerCommand) {
  ScriptedBlockDevice device;
  device.SetPatternMedium(8, 65536);
  RedirectedHardDrive drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  device.ClearLog();
  std::vector<std::uint8_t> buffer(3 * 65536);
  ASSERT_EQ(drive.ReadBlocks(2, 3, buffer.data()), code::kOk);
  EXPECT_EQ(buffer, Slice(device.Medium(), 2 * 65536, 3 * 65536));
  EXPECT_EQ(device.ScsiCommands(platform::kScsiRead10).size(), 3u);
}

TEST(DriveTransfer, DeviceWithoutTransferLimitTakesOneCommandPerRequest) {
  ScriptedBlockDevice device;
  device.SetMaxPassThroughBytes(0xFFFFFFFFu);
  device.SetPatternMedium(70000, 512);
  RedirectedHardDrive drive(kPath, &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  device.ClearLog();
  std::vector<std::uint8_t> buffer(std::size_t{65535} * 512);
  // With no limit in bytes the 16-bit count of READ(10) is the one that remains. 65535 blocks just
  // fit; 65536 would be stored as 0 and therefore have to be split.
  ASSERT_EQ(drive.ReadBlocks(0, 65535, buffer.data()), code::kOk);
  EXPECT_EQ(device.ScsiCommands(platform::kScsiRead10).size(), 1u);
  // READ(10) counts at most 65535 blocks.
  std::vector<std::uint8_t> more(std::size_t{65536} * 512);
  device.ClearLog();
  ASSERT_EQ(drive.ReadBlocks(0, 65536, more.data()), code::kOk);
  EXPECT_EQ(device.ScsiCommands(platform::kScsiRead10).size(), 2u);
}

// Drives on a device that offers plain block transfers (an image, a POSIX block device): each
// transfer is one block read or write of the whole range, whatever its length, and no SCSI
// command is sent.
struct BlockKindCase {
  // Also the name of the test case, so it may contain just letters and digits.
  const char* name;
  std::int32_t entryKind;  // of ScriptedEntry
  std::uint32_t blockSize;
  bool writes;
  bool zerosPastEnd;  // a read that runs past the last block (a partition's, as a file's read)
  bool mediumChange;
};

// GoogleTest prints the parameter of a failing case with this.
std::ostream& operator<<(std::ostream& out, const BlockKindCase& c) {
  return out << c.name;
}

// The drives are made by an entry and used through their common base class, so the same tests run
// for the four kinds, and the parameter says where their behaviour differs.
class BlockTransferDrive : public ::testing::TestWithParam<BlockKindCase> {
 protected:
  void SetUp() override {
    const BlockKindCase& c = GetParam();
    // Block transfers have to be offered before the drive is opened. Medium, geometry and
    // partition length all describe the same 300 blocks, so each class finds the same size
    // wherever it looks for it.
    device_.OfferBlockTransfers(true);
    device_.SetPatternMedium(kBlocks, c.blockSize);
    device_.SetGeometry(c.entryKind == 0 ? platform::kRemovableMedia : platform::kFixedMedia,
                        kBlocks, 1, 1, c.blockSize);
    device_.SetPartitionLength(std::int64_t{kBlocks} * c.blockSize);
  }

  std::unique_ptr<RedirectedObject> OpenDrive() {
    entry_ = std::make_unique<testing::ScriptedEntry>(&device_, GetParam().entryKind);
    auto drive = entry_->CreateRedirectedObject();
    // Expected and not asserted, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(drive->Open(), code::kOk);
    return drive;
  }

  static constexpr std::uint32_t kBlocks = 300;
  ScriptedBlockDevice device_;
  // Declared after the device, so it is destroyed first and its pointer to the device stays valid
  // for its whole life.
  std::unique_ptr<testing::ScriptedEntry> entry_;
};

TEST_P(BlockTransferDrive, MovesEachRangeAsOneBlockTransfer) {
  const BlockKindCase& c = GetParam();
  auto drive = OpenDrive();
  EXPECT_EQ(drive->blockSize(), c.blockSize);
  EXPECT_EQ(drive->lastBlock(), kBlocks - 1);
  const std::vector<std::uint8_t> medium = device_.Medium();

  // 200 blocks: more than one SCSI command would carry.
  std::vector<std::uint8_t> read(std::size_t{200} * c.blockSize);
  // 200 blocks are 409600 bytes at 2048 and 102400 at 512, both above the 64 KiB of a SCSI
  // command, so a drive that still split its transfers would show more than one read.
  ASSERT_EQ(drive->ReadBlocks(10, 200, read.data()), code::kOk);
  EXPECT_EQ(read, Slice(medium, std::size_t{10} * c.blockSize, read.size()));
  auto reads = device_.OfType(Type::kBlockRead);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].offset, std::uint64_t{10} * c.blockSize);
  EXPECT_EQ(reads[0].length, read.size());

  const std::vector<std::uint8_t> data(std::size_t{150} * c.blockSize, 0x5A);
  // The write must succeed exactly for the kinds that allow it; success on the CD-ROM would fail
  // here as much as an error on the others.
  EXPECT_EQ(drive->WriteBlocks(100, 150, data.data()) == code::kOk, c.writes);
  const auto writes = device_.OfType(Type::kBlockWrite);
  if (c.writes) {
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].length, data.size());
    EXPECT_EQ(Slice(device_.Medium(), std::size_t{100} * c.blockSize, data.size()), data);
  } else {
    EXPECT_TRUE(writes.empty());
  }

  // Past the last block: zeros for a partition, a failure for a drive read by SCSI command.
  std::vector<std::uint8_t> tail(std::size_t{4} * c.blockSize, 0xEE);
  // Asks for the blocks 298 to 301, of which the first two exist.
  const ResultCode past = drive->ReadBlocks(kBlocks - 2, 4, tail.data());
  if (c.zerosPastEnd) {
    ASSERT_EQ(past, code::kOk);
    EXPECT_EQ(Slice(tail, 0, std::size_t{2} * c.blockSize),
              Slice(device_.Medium(), std::size_t{kBlocks - 2} * c.blockSize,
                    std::size_t{2} * c.blockSize));
    for (std::size_t i = std::size_t{2} * c.blockSize; i < tail.size(); ++i) {
      ASSERT_EQ(tail[i], 0) << i;
    }
  } else {
    EXPECT_EQ(past, code::kDriveIoError);
  }
  // The log has not been cleared since Open, so this also covers the way the capacity was found:
  // no SCSI command was sent for that either.
  EXPECT_TRUE(device_.Controls(kIoctlScsiPassThroughDirect).empty());
  drive->Release();
}

TEST_P(BlockTransferDrive, FailedTransferFailsAndAMediumChangeIsMet) {
  const BlockKindCase& c = GetParam();
  // Set before the drive is opened, and OpenDrive still expects success: opening uses up no
  // transfer, and the failure meets the first read.
  device_.FailTransfer(0, platform::kErrorMediaChanged);
  auto drive = OpenDrive();
  std::vector<std::uint8_t> read(std::size_t{2} * c.blockSize);
  EXPECT_EQ(drive->ReadBlocks(0, 2, read.data()), code::kDriveIoError);
  // The kinds with exchangeable media are asked about the medium, as the error was a changed one,
  // and they report a new one as inserted. The fixed kinds skip this step and read again at once;
  // the failure must not stick in either case.
  if (c.mediumChange) {
    EXPECT_EQ(drive->CheckMedium(), kMediumInserted);
  }
  EXPECT_EQ(drive->ReadBlocks(0, 2, read.data()), code::kOk);
  drive->Release();
}

// The second number selects the class: 2 is the CD-ROM, 0 the removable drive, 3 the hard disk and
// 1 the partition. The CD-ROM alone refuses writes, and the partition alone fills with zeros past
// the end.
INSTANTIATE_TEST_SUITE_P(Kinds, BlockTransferDrive,
                         ::testing::Values(BlockKindCase{"CdRom", 2, 2048, false, false, true},
                                           BlockKindCase{"Removable", 0, 512, true, false, true},
                                           BlockKindCase{"HardDisk", 3, 512, true, false, false},
                                           BlockKindCase{"Partition", 1, 512, true, true, false}),
                         [](const ::testing::TestParamInfo<BlockKindCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace mirrane
