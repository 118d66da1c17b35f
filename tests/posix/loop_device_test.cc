// Real loop devices with a partition table, through the POSIX adapter: enumerated, opened,
// locked (and refused while another holder has them), read, written and copied to an image.
#include <fcntl.h>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/volume_lock.h"
#include "base/result_code.h"
#include "drives/drive_enumeration.h"
#include "drives/drive_kinds.h"
#include "drives/image_copy.h"
#include "platform/block_device_image.h"
#include "tests/drives/test_files.h"
#include "ui/message.h"

namespace mirrane {
namespace {

constexpr std::uint32_t kSectors = 32768;  // a 16 MiB disk
// Both values count 512-byte sectors. They go into the partition table as they stand and are
// multiplied by 512 where the kernel wants bytes.
struct PartitionLayout {
  std::uint32_t start;
  std::uint32_t sectors;
};
// Sectors 2048 to 10239 and 10240 to 30719: the partitions touch without overlapping and end
// before sector 32768, the end of the disk. The expected last blocks and the slices below are
// derived from these numbers.
constexpr PartitionLayout kPartitions[2] = {{2048, 8192}, {10240, 20480}};

// Joins stderr to the output, so a skip message can quote what losetup complained about. The
// status is what pclose returns, or -1 if the pipe could not be opened; 0 means success. Trailing
// line ends are stripped because callers use the output as a device path.
std::string RunCommand(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  *status = ::pclose(pipe);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// Fills the disk with a pattern, then clears sector 0 and writes an MBR there: 16-byte entries
// from offset 446, with type 0x83 (Linux) at byte 4, the first sector at byte 8 and the sector
// count at byte 12. The closing 0x55 0xAA makes the kernel accept the table. memcpy keeps the
// host's byte order and the table is little-endian, so this expects a little-endian host.
std::vector<std::uint8_t> DiskImage() {
  std::vector<std::uint8_t> disk = testing::Pattern(std::size_t{kSectors} * 512, 21);
  std::fill(disk.begin(), disk.begin() + 512, 0);
  for (int i = 0; i < 2; ++i) {
    std::uint8_t* entry = disk.data() + 446 + 16 * i;
    entry[4] = 0x83;
    std::memcpy(entry + 8, &kPartitions[i].start, 4);
    std::memcpy(entry + 12, &kPartitions[i].sectors, 4);
  }
  disk[510] = 0x55;
  disk[511] = 0xAA;
  return disk;
}

// Device nodes can appear some time after the kernel knows the partition. Polls up to 200 times
// with 10 ms between, about 2 seconds, and accepts nothing but a block device at the path.
bool WaitForNode(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Counts the questions asked and holds the reply to give. SetUp replaces it with a fresh one, so
// each test starts at 0 questions and the answer yes.
struct Question {
  int asked = 0;
  bool answer = true;
};
Question question;
// Installed as a plain function pointer, which carries no context; that is why its state is a
// global.
bool Ask(MirraneWindow, const wchar_t*, const wchar_t*) {
  ++question.asked;
  return question.answer;
}

class LoopDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    question = Question{};
    ui::SetQuestionForTesting(&Ask);
    image_ = directory_.Path("disk.img");
    disk_ = DiskImage();
    testing::WriteWholeFile(image_, disk_);
    int status = 0;
    const std::string output =
        RunCommand("losetup -f --show -P '" + image_.string() + "'", &status);
    // Both checks are needed: the command must succeed and its output must start with the path of
    // the device, since that text becomes loop_.
    if (status != 0 || output.rfind("/dev/loop", 0) != 0) {
      GTEST_SKIP() << "loop devices are not available on this machine (losetup: " << output
                   << "); the loop device tests need root and a kernel with loop support";
    }
    // Set once the device is really bound. GoogleTest runs TearDown even after a skip in SetUp,
    // and an empty loop_ tells it that there is nothing to detach.
    loop_ = output;
    // Drops the 5 characters of "/dev/", leaving the name used in sysfs and in the listing.
    name_ = loop_.substr(5);
    // Kernels built without partition table support get the partitions added by hand.
    for (int i = 0; i < 2; ++i) {
      const std::string partition = PartitionPath(i);
      if (std::filesystem::exists("/sys/block/" + name_ + "/" + name_ + "p" +
                                  std::to_string(i + 1))) {
        continue;
      }
      int fd = ::open(loop_.c_str(), O_RDONLY | O_CLOEXEC);
      blkpg_partition part{};
      // BLKPG takes bytes, not sectors: the first partition starts at 2048 * 512 = 1048576 and is
      // 8192 * 512 = 4194304 long.
      part.start = std::int64_t{kPartitions[i].start} * 512;
      part.length = std::int64_t{kPartitions[i].sectors} * 512;
      part.pno = i + 1;
      blkpg_ioctl_arg arg{};
      arg.op = BLKPG_ADD_PARTITION;
      arg.datalen = sizeof part;
      arg.data = &part;
      const int result = fd >= 0 ? ::ioctl(fd, BLKPG, &arg) : -1;
      // Saved before close, which may overwrite errno, so the skip message names the reason of the
      // ioctl or open.
      const int error = errno;
      if (fd >= 0) ::close(fd);
      if (result != 0) {
        GTEST_SKIP() << "the kernel refuses partitions on loop devices (BLKPG: "
                     << std::strerror(error) << ")";
      }
    }
    // Runs after both partitions are registered, whether the kernel scanned them or they were
    // added above, since the tests open them by path.
    for (int i = 0; i < 2; ++i) {
      if (!WaitForNode(PartitionPath(i))) {
        GTEST_SKIP() << "no device node appeared for " << PartitionPath(i);
      }
    }
  }

  void TearDown() override {
    ui::SetQuestionForTesting(nullptr);
    if (!loop_.empty()) {
      int status = 0;
      RunCommand("losetup -d " + loop_, &status);
    }
  }

  std::string PartitionPath(int i) const { return loop_ + "p" + std::to_string(i + 1); }
  // Widens byte by byte, which is enough for the ASCII names and paths of loop devices.
  std::wstring Wide(const std::string& text) const {
    return std::wstring(text.begin(), text.end());
  }

  // Takes sectors counted from the start of the disk, so callers add a partition's start to a
  // block number within it. The range must lie inside disk_.
  std::vector<std::uint8_t> DiskSlice(std::uint64_t sector, std::uint64_t count) const {
    return std::vector<std::uint8_t>(disk_.begin() + sector * 512,
                                     disk_.begin() + (sector + count) * 512);
  }

  testing::TempDir directory_;
  std::filesystem::path image_;
  std::vector<std::uint8_t> disk_;
  std::string loop_;
  std::string name_;
};

// The machine may have other drives, which are passed over. The count of 3 is the disk and its two
// partitions; it also catches an entry that is missing or listed twice.
TEST_F(LoopDevice, IsEnumeratedAsDiskAndPartitions) {
  const auto entries = EnumerateDrives();
  int found = 0;
  for (const auto& entry : entries) {
    const std::wstring name = entry->wideName();
    if (name == Wide(name_)) {
      EXPECT_EQ(entry->kind(), kKindHardDisk);
      EXPECT_EQ(entry->devicePath(), Wide(loop_));
      ++found;
    } else if (name == Wide(name_ + "p1") || name == Wide(name_ + "p2")) {
      EXPECT_EQ(entry->kind(), kKindPartition);
      EXPECT_EQ(entry->devicePath(), Wide("/dev/" + std::string(name.begin(), name.end())));
      ++found;
    }
  }
  EXPECT_EQ(found, 3);
}

TEST_F(LoopDevice, PartitionIsReadWrittenAndLocked) {
  RedirectableBlockDevice entry(Wide(name_ + "p1"), kKindPartition, Wide(PartitionPath(0)));
  auto drive = entry.CreateRedirectedObject();
  ASSERT_EQ(drive->Open(), code::kOk);
  EXPECT_EQ(drive->blockSize(), 512u);
  // The last block is an index, not a count: 8192 sectors give 8191.
  EXPECT_EQ(drive->lastBlock(), kPartitions[0].sectors - 1);
  EXPECT_EQ(drive->GetDeviceKind(), 2);
  EXPECT_EQ(drive->CheckMedium(), kMediumUnchanged);

  std::vector<std::uint8_t> all(std::size_t{kPartitions[0].sectors} * 512);
  ASSERT_EQ(drive->ReadBlocks(0, kPartitions[0].sectors, all.data()), code::kOk);
  EXPECT_EQ(all, DiskSlice(kPartitions[0].start, kPartitions[0].sectors));

  // Locked: nobody else can claim the device.
  ASSERT_EQ(LockVolume(*drive, LockPolicy::kAskUser), code::kOk);
  EXPECT_TRUE(drive->volumeLocked());
  EXPECT_EQ(question.asked, 0);
  // On Linux, O_EXCL without O_CREAT on a block device asks for an exclusive claim, and fails with
  // EBUSY while another holder has one. This shows that the lock is known to the kernel and not
  // just to the drive object.
  const int other = ::open(PartitionPath(0).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  EXPECT_LT(other, 0);
  EXPECT_EQ(errno, EBUSY);
  if (other >= 0) ::close(other);

  const std::vector<std::uint8_t> data = testing::Pattern(100 * 512, 99);
  // Block numbers count from the start of the partition. Blocks 7000 to 7099 fit below 8192,
  // whereas the later write from 8142 would run to 8241 and is refused.
  ASSERT_EQ(drive->WriteBlocks(7000, 100, data.data()), code::kOk);
  std::vector<std::uint8_t> back(100 * 512);
  ASSERT_EQ(drive->ReadBlocks(7000, 100, back.data()), code::kOk);
  EXPECT_EQ(back, data);
  // The end of the partition is the end: a write past it is refused.
  EXPECT_EQ(drive->WriteBlocks(kPartitions[0].sectors - 50, 100, data.data()), code::kDriveIoError);
  drive->Release();
  EXPECT_FALSE(drive->volumeLocked());

  // The same exclusive open now succeeds, so Release gave up the claim as well as the flag.
  const int again = ::open(PartitionPath(0).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  EXPECT_GE(again, 0) << std::strerror(errno);
  if (again >= 0) ::close(again);

  // The blocks reached the backing file.
  int status = 0;
  // Detached before the image is read, so the comparison is made on the file after the loop device
  // has let go of it.
  RunCommand("losetup -d " + loop_, &status);
  // Keeps TearDown from detaching the name a second time, when it might already belong to another
  // loop device.
  loop_.clear();
  const auto file = testing::ReadWholeFile(image_);
  // Turns the partition's block into an offset in the image: (2048 + 7000) * 512 = 4632576. A
  // write that ignored the partition's start would land elsewhere and change the bytes before this
  // offset, which the last check compares.
  const std::size_t offset = (std::size_t{kPartitions[0].start} + 7000) * 512;
  EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + offset));
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + offset, disk_.begin()));
}

// The exclusive claim of the test stops the lock but not the plain Open. Three calls then cover
// the outcomes: failure without a question, failure after a no, and success after a yes.
TEST_F(LoopDevice, LockIsRefusedWhileAnotherHolderHasTheDevice) {
  const int holder = ::open(PartitionPath(1).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  RedirectableBlockDevice entry(Wide(name_ + "p2"), kKindPartition, Wide(PartitionPath(1)));
  auto drive = entry.CreateRedirectedObject();
  ASSERT_EQ(drive->Open(), code::kOk);
  EXPECT_EQ(LockVolume(*drive, LockPolicy::kFailIfNotLocked), code::kLockFailed);
  EXPECT_EQ(question.asked, 0);
  question.answer = false;
  EXPECT_EQ(LockVolume(*drive, LockPolicy::kAskUser), code::kLockFailed);
  EXPECT_EQ(question.asked, 1);
  question.answer = true;
  EXPECT_EQ(LockVolume(*drive, LockPolicy::kAskUser), code::kOk);
  // kOk from LockVolume means that serving may go on, not that the lock is held; volumeLocked
  // tells the two apart.
  EXPECT_FALSE(drive->volumeLocked());
  // Served unlocked, it still reads.
  std::vector<std::uint8_t> block(512);
  ASSERT_EQ(drive->ReadBlocks(5, 1, block.data()), code::kOk);
  EXPECT_EQ(block, DiskSlice(kPartitions[1].start + 5, 1));
  drive->Release();
  ::close(holder);
}

TEST_F(LoopDevice, WholeDiskIsServedAndCopiedToAnEqualImage) {
  RedirectableBlockDevice entry(Wide(name_), kKindHardDisk, Wide(loop_));
  auto drive = entry.CreateRedirectedObject();
  ASSERT_EQ(drive->Open(), code::kOk);
  EXPECT_EQ(drive->blockSize(), 512u);
  EXPECT_EQ(drive->lastBlock(), kSectors - 1);
  EXPECT_EQ(drive->GetDeviceKind(), 3);
  // A whole disk is never locked: the user is asked.
  EXPECT_EQ(LockVolume(*drive, LockPolicy::kAskUser), code::kOk);
  // The default answer is yes, so the one question leads to kOk above.
  EXPECT_EQ(question.asked, 1);
  std::vector<std::uint8_t> mbr(512);
  ASSERT_EQ(drive->ReadBlocks(0, 1, mbr.data()), code::kOk);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  {
    // The copy is made through the drive's own reads and then compared with the whole disk_,
    // partition table included.
    auto file = platform::PositionedFile::Create(directory_.WidePath("copy.img"), nullptr);
    ASSERT_TRUE(file);
    EXPECT_EQ(CopyDriveToImage(*drive, *file, 0, BlocksPerCopyRead(512)), code::kOk);
  }
  drive->Release();
  // Compared after Release and after the block that owns the output file, so the file is closed by
  // then.
  EXPECT_EQ(testing::ReadWholeFile(directory_.Path("copy.img")), disk_);
}

// Blocks written through the device (pwrite on a partition, and the emulated SCSI commands on a
// whole disk) wait in its cache until the drive is released, which flushes them. The test holds
// the device open itself, so that the drive's close is not the last one (which the kernel would
// flush anyway).
TEST_F(LoopDevice, WrittenBlocksAreFlushedWhenTheDriveIsReleased) {
  struct Case {
    const char* what;
    std::string path;
    std::int32_t kind;
  };
  for (const Case& c : {Case{"partition", PartitionPath(0), kKindPartition},
                        Case{"whole disk", loop_, kKindHardDisk}}) {
    SCOPED_TRACE(c.what);
    // Opened without O_EXCL, so it claims nothing and does not stand in the way of the drive.
    const int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::uint64_t dirty = 0;
    // A first call to find out whether the count works at all; if not, the test is skipped before
    // any drive is opened.
    if (!testing::DirtyPages(fd, &dirty)) {
      ::close(fd);
      GTEST_SKIP() << "the dirty pages of a block device cannot be counted here (cachestat)";
    }
    RedirectableBlockDevice entry(Wide(c.path.substr(5)), c.kind, Wide(c.path));
    auto drive = entry.CreateRedirectedObject();
    ASSERT_EQ(drive->Open(), code::kOk);
    ASSERT_TRUE(testing::DirtyPages(fd, &dirty));
    // The count must start at 0, or the later comparison could not tell this test's pages from
    // older ones.
    EXPECT_EQ(dirty, 0u);
    // 64 blocks are 32 KiB. Block 4000 fits both cases: within the 8192 blocks of the partition,
    // and on the whole disk in sectors 4000 to 4063, clear of the partition table.
    const std::vector<std::uint8_t> data = testing::Pattern(64 * 512, 77);
    ASSERT_EQ(drive->WriteBlocks(4000, 64, data.data()), code::kOk);
    ASSERT_TRUE(testing::DirtyPages(fd, &dirty));
    // Shows that the write is still in the cache. Without this check, the 0 after Release would
    // prove nothing about flushing.
    EXPECT_GT(dirty, 0u);
    drive->Release();
    ASSERT_TRUE(testing::DirtyPages(fd, &dirty));
    EXPECT_EQ(dirty, 0u);
    ::close(fd);
  }
}

// The image still holds a valid partition table, but without -P the kernel makes no partitions of
// it. The expected kind is therefore that of a volume, decided by the partitions the system shows
// and not by the table on the disk.
TEST_F(LoopDevice, WholeDiskWithoutPartitionsIsOneVolume) {
  // The same image bound a second time, without partition scanning.
  int status = 0;
  const std::string plain = RunCommand("losetup -f --show '" + image_.string() + "'", &status);
  ASSERT_EQ(status, 0) << plain;
  const std::string name = plain.substr(5);
  bool found = false;
  for (const auto& entry : EnumerateDrives()) {
    if (entry->wideName() == Wide(name)) {
      EXPECT_EQ(entry->kind(), kKindPartition);
      found = true;
    }
  }
  // This second device is unknown to TearDown, so it is detached here, before the check that may
  // fail.
  RunCommand("losetup -d " + plain, &status);
  EXPECT_TRUE(found);
}

TEST(PosixBlockDevice, RegularFilesAndMissingPathsAreNoDevices) {
  testing::TempDir directory;
  testing::WriteWholeFile(directory.Path("plain"), testing::Pattern(4096));
  RedirectedHardDrivePartition plain(directory.WidePath("plain").c_str());
  EXPECT_EQ(plain.Open(), code::kCannotOpenDrive);
  RedirectedHardDrivePartition missing(L"/dev/nonexistent-mirrane");
  EXPECT_EQ(missing.Open(), code::kCannotOpenDrive);
}

}  // namespace
}  // namespace mirrane
