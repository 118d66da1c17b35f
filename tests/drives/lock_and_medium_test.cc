// The volume lock with the user's consent, and the medium check.
#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "base/result_code.h"
#include "drives/redirected_drive.h"
#include "tests/support/scripted_device.h"

namespace mirrane {
namespace {

using testing::ScriptedDevice;

constexpr const wchar_t* kPath = L"\\\\.\\E:";

struct Question {
  int asked = 0;
  bool answer = true;
  std::wstring text;
  std::wstring caption;
  MirraneWindow owner = nullptr;
};
Question question;

bool Ask(MirraneWindow owner, const wchar_t* text, const wchar_t* caption) {
  ++question.asked;
  question.owner = owner;
  question.text = text;
  question.caption = caption;
  return question.answer;
}

class DriveLock : public ::testing::Test {
 protected:
  void SetUp() override {
    question = Question{};
    SetLockQuestionForTesting(&Ask);
    device_.SetPatternMedium(100, 512);
    device_.SetGeometry(platform::kFixedMedia, 1, 1, 100, 512);
    device_.SetPartitionLength(100 * 512);
  }
  void TearDown() override { SetLockQuestionForTesting(nullptr); }

  ScriptedDevice device_;
};

TEST_F(DriveLock, LockAndUnlockDismountsFirst) {
  RedirectedHardDrivePartition drive(kPath, &device_);
  ASSERT_EQ(drive.Open(), code::kOk);
  device_.ClearLog();
  ASSERT_EQ(drive.Lock(false, true, false, nullptr), code::kOk);
  EXPECT_TRUE(drive.volumeLocked());
  EXPECT_EQ(question.asked, 0);
  ASSERT_EQ(drive.Lock(false, true, true, nullptr), code::kOk);
  EXPECT_FALSE(drive.volumeLocked());
  const auto log = device_.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].code, platform::kFsctlLockVolume);
  EXPECT_EQ(log[1].code, platform::kFsctlDismountVolume);
  EXPECT_EQ(log[2].code, platform::kFsctlUnlockVolume);
}

TEST_F(DriveLock, UnlockingAVolumeNeverLockedDoesNotDismount) {
  RedirectedHardDrivePartition drive(kPath, &device_);
  ASSERT_EQ(drive.Open(), code::kOk);
  device_.ClearLog();
  device_.FailControl(platform::kFsctlUnlockVolume, platform::kErrorNotLocked);
  EXPECT_EQ(drive.Lock(false, true, true, nullptr), code::kOk);
  EXPECT_TRUE(device_.Controls(platform::kFsctlDismountVolume).empty());
  EXPECT_EQ(question.asked, 0);
}

TEST_F(DriveLock, WholeHardDiskAlwaysAsksAndFollowsTheAnswer) {
  device_.SetGeometry(platform::kFixedMedia, 1, 1, 100, 512);
  RedirectedHardDrive drive(L"\\\\.\\PhysicalDrive0", &device_);
  ASSERT_EQ(drive.Open(), code::kOk);
  auto* window = reinterpret_cast<MirraneWindow>(static_cast<std::uintptr_t>(0x1234));

  question.answer = true;
  EXPECT_EQ(drive.Lock(false, true, false, window), code::kOk);
  EXPECT_EQ(question.asked, 1);
  EXPECT_FALSE(drive.volumeLocked());
  EXPECT_EQ(question.owner, window);
  EXPECT_EQ(question.text.rfind(L"Access to the selected drive could not be locked.", 0), 0u)
      << std::string(question.text.begin(), question.text.end());
  EXPECT_EQ(question.caption, L"Locking drive failed");

  question.answer = false;
  EXPECT_EQ(drive.Lock(false, true, false, window), code::kLockFailed);
  EXPECT_EQ(question.asked, 2);
  // A whole disk is never locked, so nothing reaches the device.
  EXPECT_TRUE(device_.Controls(platform::kFsctlLockVolume).empty());
}

TEST_F(DriveLock, FailIfNotLockedRefusesWithoutAsking) {
  device_.FailControl(platform::kFsctlLockVolume, platform::kErrorAccessDenied);
  RedirectedHardDrivePartition drive(kPath, &device_);
  ASSERT_EQ(drive.Open(), code::kOk);
  EXPECT_EQ(drive.Lock(true, true, false, nullptr), code::kLockFailed);
  EXPECT_EQ(question.asked, 0);
  // Without asking, a lock that fails is no failure (the re-lock after a medium change).
  EXPECT_EQ(drive.Lock(false, false, false, nullptr), code::kOk);
  EXPECT_FALSE(drive.volumeLocked());
  EXPECT_EQ(question.asked, 0);
}

TEST_F(DriveLock, ReleaseUnlocksAndCloses) {
  RedirectedHardDrivePartition drive(kPath, &device_);
  ASSERT_EQ(drive.Open(), code::kOk);
  ASSERT_EQ(drive.Lock(false, true, false, nullptr), code::kOk);
  device_.ClearLog();
  drive.Release();
  EXPECT_FALSE(drive.volumeLocked());
  EXPECT_FALSE(drive.IsOpen());
  EXPECT_EQ(device_.Controls(platform::kFsctlUnlockVolume).size(), 1u);
  EXPECT_EQ(device_.openDevices(), 0);
}

TEST(ShowMessage, FormatsTheCaptionOnly) {
  question = Question{};
  SetLockQuestionForTesting(&Ask);
  question.answer = false;
  EXPECT_EQ(ShowMessage(nullptr, 0x24, L"100%s", L"%ls and %d", L"caption", 7), 7);
  EXPECT_EQ(question.text, L"100%s");
  EXPECT_EQ(question.caption, L"caption and 7");
  question.answer = true;
  const std::wstring longCaption(9000, L'x');
  EXPECT_EQ(ShowMessage(nullptr, 0x24, L"t", L"%ls", longCaption.c_str()), 6);
  EXPECT_EQ(question.caption.size(), 8191u);
  SetLockQuestionForTesting(nullptr);
}

struct MediumCase {
  bool verifySucceeds;
  std::uint32_t lastError;
  bool changing;
  int expected;
};

void PrintTo(const MediumCase& c, std::ostream* os) {
  *os << (c.verifySucceeds ? "present" : "error " + std::to_string(c.lastError))
      << (c.changing ? ", changing" : "");
}

class CheckMediumCases : public ::testing::TestWithParam<MediumCase> {};

TEST_P(CheckMediumCases, CombinesTheAnswerWithTheChange) {
  const MediumCase& c = GetParam();
  ScriptedDevice device;
  device.SetPatternMedium(100, 2048);
  RedirectedCdRomDrive drive(L"\\\\.\\D:", &device);
  ASSERT_EQ(drive.Open(), code::kOk);
  if (!c.verifySucceeds) device.FailControl(platform::kIoctlStorageCheckVerify, c.lastError);
  drive.set_mediumChanging(c.changing);
  EXPECT_EQ(drive.CheckMedium(), c.expected);
  EXPECT_EQ(drive.mediumChanging(), c.changing);
  EXPECT_EQ(device.Controls(platform::kIoctlStorageCheckVerify).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    SixCases, CheckMediumCases,
    ::testing::Values(MediumCase{true, 0, false, kMediumUnchanged},
                      MediumCase{true, 0, true, kMediumInserted},
                      MediumCase{false, platform::kErrorMediaChanged, false, kMediumInserted},
                      MediumCase{false, platform::kErrorMediaChanged, true, kMediumInserted},
                      MediumCase{false, platform::kErrorNotReady, false, kMediumRemoved},
                      MediumCase{false, platform::kErrorNotReady, true, kMediumUnchanged}));

}  // namespace
}  // namespace mirrane
