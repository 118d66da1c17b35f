// The volume lock with its policy: what happens when the drive cannot be locked, and the
// question that asks the user.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "api/volume_lock.h"
#include "base/result_code.h"
#include "drives/drive_kinds.h"
#include "tests/support/question_recorder.h"
#include "tests/support/scripted_block_device.h"
#include "ui/message.h"

namespace mirrane {
namespace {

using testing::ScriptedBlockDevice;

// Checks LockVolume against drives backed by a scripted device, comparing the result code, the
// number of questions put to the user and whether the drive ends up locked. A table pairs every
// drive state with every policy for a partition, and a separate test covers a whole hard disk.
// Each test opens its drive before calling LockVolume, except in the rows about a closed one. The
// recorder supplies the answer and keeps what was asked, so the answer has to be set before the
// call.
constexpr const wchar_t* kPath = L"\\\\.\\E:";

class VolumeLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three calls describe one size and must change together: 1 * 1 * 100 * 512 from the
    // geometry is the partition length of 51200 bytes.
    device_.SetPatternMedium(100, 512);
    device_.SetGeometry(platform::kFixedMedia, 1, 1, 100, 512);
    device_.SetPartitionLength(100 * 512);
  }

  // The drives in the tests hold this object's address; as locals of the test body they are gone
  // before the fixture is destroyed.
  ScriptedBlockDevice device_;
  testing::QuestionRecorder question;
};

enum class DriveState { kLockable, kRefusesLock, kClosed };

struct PolicyCase {
  DriveState state;
  LockPolicy policy;
  bool answer;
  ResultCode expected;
  int asked;
  bool locked;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PolicyCase.
void PrintTo(const PolicyCase& c, std::ostream* os) {
  // Both arrays are indexed by enumerator value, so their order must follow the enums:
  // kRefusesLock is 1 and picks the second string. A new enumerator without a string would index
  // past the end.
  static const char* const kStates[] = {"lockable", "refuses the lock", "closed"};
  static const char* const kPolicies[] = {"fail if not locked", "ask", "serve unlocked"};
  *os << kStates[static_cast<int>(c.state)] << ", " << kPolicies[static_cast<int>(c.policy)]
      << (c.answer ? ", answer yes" : ", answer no");
}

class LockPolicyCases : public VolumeLockTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(LockPolicyCases, FollowsThePolicyOnlyWhenTheLockIsRefused) {
  const PolicyCase& c = GetParam();
  // Only the lock request is made to fail, so Open below still has to succeed.
  if (c.state == DriveState::kRefusesLock) {
    device_.FailControl(platform::kFsctlLockVolume, platform::kErrorAccessDenied);
  }
  RedirectedHardDrivePartition drive(kPath, &device_);
  if (c.state != DriveState::kClosed) {
    ASSERT_EQ(drive.Open(), code::kOk);
  }
  question.answer = c.answer;
  EXPECT_EQ(LockVolume(drive, c.policy), c.expected);
  EXPECT_EQ(question.asked, c.asked);
  EXPECT_EQ(drive.volumeLocked(), c.locked);
}

constexpr bool kYes = true;
constexpr bool kNo = false;

// Where no question is expected, the answer points against the expected result, as with yes beside
// kLockFailed, so an answer used by mistake shows up in the code too. A refused lock under
// kAskUser has two rows because only there does the answer decide.
INSTANTIATE_TEST_SUITE_P(
    Policies, LockPolicyCases,
    ::testing::Values(
        PolicyCase{DriveState::kLockable, LockPolicy::kFailIfNotLocked, kNo, code::kOk, 0, true},
        PolicyCase{DriveState::kLockable, LockPolicy::kAskUser, kNo, code::kOk, 0, true},
        PolicyCase{DriveState::kLockable, LockPolicy::kServeUnlocked, kNo, code::kOk, 0, true},
        PolicyCase{DriveState::kRefusesLock, LockPolicy::kFailIfNotLocked, kYes, code::kLockFailed,
                   0, false},
        PolicyCase{DriveState::kRefusesLock, LockPolicy::kAskUser, kYes, code::kOk, 1, false},
        PolicyCase{DriveState::kRefusesLock, LockPolicy::kAskUser, kNo, code::kLockFailed, 1,
                   false},
        PolicyCase{DriveState::kRefusesLock, LockPolicy::kServeUnlocked, kNo, code::kOk, 0, false},
        PolicyCase{DriveState::kClosed, LockPolicy::kFailIfNotLocked, kYes, code::kDriveIoError, 0,
                   false},
        PolicyCase{DriveState::kClosed, LockPolicy::kAskUser, kYes, code::kDriveIoError, 0, false},
        PolicyCase{DriveState::kClosed, LockPolicy::kServeUnlocked, kYes, code::kDriveIoError, 0,
                   false}));

TEST_F(VolumeLockTest, WholeHardDiskAlwaysAsksAndFollowsTheAnswer) {
  RedirectedHardDrive drive(L"\\\\.\\PhysicalDrive0", &device_);
  ASSERT_EQ(drive.Open(), code::kOk);
  // An arbitrary non-null value, compared as a pointer and not dereferenced in this test.
  auto* window = reinterpret_cast<MirraneWindow>(static_cast<std::uintptr_t>(0x1234));

  question.answer = true;
  EXPECT_EQ(LockVolume(drive, LockPolicy::kAskUser, window), code::kOk);
  EXPECT_EQ(question.asked, 1);
  EXPECT_FALSE(drive.volumeLocked());
  EXPECT_EQ(question.owner, window);
  // Searching backwards from position 0 can match only at the start, so this tests the opening
  // sentence and leaves the rest of the text free.
  EXPECT_EQ(question.text.rfind(L"Access to the selected drive could not be locked.", 0), 0u)
      << std::string(question.text.begin(), question.text.end());
  EXPECT_EQ(question.caption, L"Locking drive failed");

  question.answer = false;
  EXPECT_EQ(LockVolume(drive, LockPolicy::kAskUser, window), code::kLockFailed);
  // The recorder counts on from the first call, so 2 means one more question.
  EXPECT_EQ(question.asked, 2);
  // A whole disk is never locked, so nothing reaches the device.
  EXPECT_TRUE(device_.Controls(platform::kFsctlLockVolume).empty());
}

}  // namespace
}  // namespace mirrane
