// The volume lock as the drive reports it, and the medium check.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include <string>
#include <vector>

#include "base/result_code.h"
#include "drives/drive_kinds.h"
#include "tests/support/scripted_block_device.h"

namespace mirrane {
namespace {

using testing::ScriptedBlockDevice;

// Runs lock, release and medium-check calls on drive objects whose device is a
// ScriptedBlockDevice. The device records the control requests it gets and can be told to fail a
// chosen one, so the tests compare both the drive's result and the requests behind it. Lock tests
// share a fixture with a small fixed disk. Medium tests build their own device, since the answer
// depends on the drive kind, a "changing" flag and what an earlier transfer met.
constexpr const wchar_t* kPath = L"\\\\.\\E:";

class DriveLock : public ::testing::Test {
 protected:
  void SetUp() override {
    // Medium, geometry and partition length describe one and the same disk: 100 sectors of 512
    // bytes, 51200 bytes in all.
    device_.SetPatternMedium(100, 512);
    device_.SetGeometry(platform::kFixedMedia, 1, 1, 100, 512);
    device_.SetPartitionLength(100 * 512);
  }

  ScriptedBlockDevice device_;
};

TEST_F(DriveLock, LockAndUnlockDismountsFirst) {
  RedirectedHardDrivePartition drive(kPath, &device_);
  ASSERT_EQ(drive.Open(), code::kOk);
  // Drops whatever opening sent, so that the positions checked below count from the lock request.
  device_.ClearLog();
  ASSERT_EQ(drive.Lock(LockMode::kLock), code::kOk);
  EXPECT_TRUE(drive.volumeLocked());
  ASSERT_EQ(drive.Lock(LockMode::kUnlock), code::kOk);
  EXPECT_FALSE(drive.volumeLocked());
  const auto log = device_.Log();
  // The log is read after both calls, so it fixes the order lock, dismount, unlock, but not which
  // of the two calls sent the dismount.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].code, platform::kFsctlLockVolume);
  EXPECT_EQ(log[1].code, platform::kFsctlDismountVolume);
  EXPECT_EQ(log[2].code, platform::kFsctlUnlockVolume);
}

TEST_F(DriveLock, UnlockingAVolumeNeverLockedDoesNotDismount) {
  RedirectedHardDrivePartition drive(kPath, &device_);
  ASSERT_EQ(drive.Open(), code::kOk);
  device_.ClearLog();
  // The drive must turn this particular error into success: the volume is already in the state the
  // caller asked for.
  device_.FailControl(platform::kFsctlUnlockVolume, platform::kErrorNotLocked);
  EXPECT_EQ(drive.Lock(LockMode::kUnlock), code::kOk);
  EXPECT_TRUE(device_.Controls(platform::kFsctlDismountVolume).empty());
}

TEST_F(DriveLock, WholeHardDiskIsNeverLocked) {
  RedirectedHardDrive drive(L"\\\\.\\PhysicalDrive0", &device_);
  // The drive is open, so the refusal below comes from its kind. A closed drive would give
  // kDriveIoError instead.
  ASSERT_EQ(drive.Open(), code::kOk);
  EXPECT_EQ(drive.Lock(LockMode::kLock), code::kLockFailed);
  EXPECT_FALSE(drive.volumeLocked());
  // Nothing reaches the device.
  EXPECT_TRUE(device_.Controls(platform::kFsctlLockVolume).empty());
}

TEST_F(DriveLock, RefusedLockIsReportedAndLeavesTheVolumeUnlocked) {
  device_.FailControl(platform::kFsctlLockVolume, platform::kErrorAccessDenied);
  RedirectedHardDrivePartition drive(kPath, &device_);
  ASSERT_EQ(drive.Open(), code::kOk);
  EXPECT_EQ(drive.Lock(LockMode::kLock), code::kLockFailed);
  EXPECT_FALSE(drive.volumeLocked());
  // Exactly one request: a refused lock is not tried again.
  EXPECT_EQ(device_.Controls(platform::kFsctlLockVolume).size(), 1u);
}

TEST_F(DriveLock, ClosedDriveIsAnIoErrorEitherWay) {
  RedirectedHardDrivePartition drive(kPath, &device_);
  // Without Open the result is kDriveIoError rather than kLockFailed, and no request is sent in
  // either direction.
  EXPECT_EQ(drive.Lock(LockMode::kLock), code::kDriveIoError);
  EXPECT_EQ(drive.Lock(LockMode::kUnlock), code::kDriveIoError);
  EXPECT_TRUE(device_.Log().empty());
}

TEST_F(DriveLock, ReleaseUnlocksAndCloses) {
  RedirectedHardDrivePartition drive(kPath, &device_);
  ASSERT_EQ(drive.Open(), code::kOk);
  ASSERT_EQ(drive.Lock(LockMode::kLock), code::kOk);
  // Cleared after locking, so the single unlock counted below belongs to Release.
  device_.ClearLog();
  drive.Release();
  EXPECT_FALSE(drive.volumeLocked());
  EXPECT_FALSE(drive.IsOpen());
  EXPECT_EQ(device_.Controls(platform::kFsctlUnlockVolume).size(), 1u);
  EXPECT_EQ(device_.openDevices(), 0);
}

struct MediumCase {
  bool verifySucceeds;
  // Used only when verifySucceeds is false; the rows that succeed carry 0.
  std::uint32_t lastError;
  bool changing;
  int expected;
};

// GoogleTest finds this by argument lookup and prints it for a parameter, instead of the raw bytes
// of the struct.
void PrintTo(const MediumCase& c, std::ostream* os) {
  *os << (c.verifySucceeds ? "present" : "error " + std::to_string(c.lastError))
      << (c.changing ? ", changing" : "");
}

class CheckMediumCases : public ::testing::TestWithParam<MediumCase> {};

TEST_P(CheckMediumCases, CombinesTheAnswerWithTheChange) {
  const MediumCase& c = GetParam();
  ScriptedBlockDevice device;
  device.SetPatternMedium(100, 2048);
  RedirectedCdRomDrive drive(L"\\\\.\\D:", &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  // Set after Open, so opening cannot run into it.
  if (!c.verifySucceeds) device.FailControl(platform::kIoctlStorageCheckVerify, c.lastError);
  drive.set_mediumChanging(c.changing);
  EXPECT_EQ(drive.CheckMedium(), c.expected);
  // The check reads the flag but leaves it as it was, so a repeated check would still see it.
  EXPECT_EQ(drive.mediumChanging(), c.changing);
  EXPECT_EQ(device.Controls(platform::kIoctlStorageCheckVerify).size(), 1u);
}

// The flag shifts the result: a check that succeeds gives unchanged, or inserted while changing;
// "not ready" gives removed, or unchanged while changing. "Media changed" gives inserted either
// way.
INSTANTIATE_TEST_SUITE_P(
    SixCases, CheckMediumCases,
    ::testing::Values(MediumCase{true, 0, false, kMediumUnchanged},
                      MediumCase{true, 0, true, kMediumInserted},
                      MediumCase{false, platform::kErrorMediaChanged, false, kMediumInserted},
                      MediumCase{false, platform::kErrorMediaChanged, true, kMediumInserted},
                      MediumCase{false, platform::kErrorNotReady, false, kMediumRemoved},
                      MediumCase{false, platform::kErrorNotReady, true, kMediumUnchanged}));

// A transfer that meets the drive's "medium may have changed" signal takes the signal (the drive
// gives it once): the next check reports the new medium, whatever the drive answers by then. A CD
// read and a removable disk's write (a USB stick's, through SCSI pass-through).
TEST(MediumChangeMetByATransfer, IsReportedByTheNextCheckOnce) {
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "removable disk, write" : "CD-ROM, read");
    ScriptedBlockDevice device;
    // Declared after the device, so it is destroyed first and its device pointer stays valid
    // throughout.
    std::unique_ptr<RedirectedDrive> drive;
    if (write) {
      device.SetGeometry(platform::kRemovableMedia, 1, 1, 100, 512);
      device.SetPatternMedium(100, 512);
      drive = std::make_unique<RedirectedRemovableDrive>(L"\\\\.\\E:", &device);
    } else {
      device.SetPatternMedium(100, 2048);
      drive = std::make_unique<RedirectedCdRomDrive>(L"\\\\.\\D:", &device);
    }
    ASSERT_EQ(drive->Open(), code::kOk);
    // Large enough for one block of either drive: 2048 bytes on the CD, 512 on the removable disk.
    std::vector<std::uint8_t> buffer(2048);
    auto transfer = [&] {
      return write ? drive->WriteBlocks(0, 1, buffer.data())
                   : drive->ReadBlocks(0, 1, buffer.data());
    };
    device.FailTransfer(0, platform::kErrorMediaChanged);
    EXPECT_EQ(transfer(), code::kDriveIoError);
    // No failure is scripted for the check itself, so "inserted" can only come from the signal the
    // transfer met. The second check shows that reporting it uses it up.
    EXPECT_EQ(drive->CheckMedium(), kMediumInserted);
    EXPECT_EQ(drive->CheckMedium(), kMediumUnchanged);
    // Another failure is no change of medium.
    device.FailTransfer(1, platform::kErrorIoDevice);
    EXPECT_EQ(transfer(), code::kDriveIoError);
    EXPECT_EQ(drive->CheckMedium(), kMediumUnchanged);
  }
}

}  // namespace
}  // namespace mirrane
