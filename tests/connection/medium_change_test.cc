// The medium of a shared CD-ROM drive changes while connected: the drive is the real drive
// class over the scripted device double, whose medium the test removes and replaces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "api/context.h"
#include "connection_fixture.h"
#include "drives/drive_entry.h"
#include "drives/drive_kinds.h"
#include "platform/block_device.h"
#include "platform/thread.h"
#include "tests/support/scripted_block_device.h"

namespace mirrane::testing {
namespace {

// A CD-ROM drive entry whose drive talks to the scripted device.
class ScriptedCdRomEntry final : public RedirectableObject {
 public:
  explicit ScriptedCdRomEntry(ScriptedBlockDevice* devices)
      : RedirectableObject(L"X:", MIRRANE_KIND_CDROM, L"\\\\.\\X:"), devices_(devices) {}
  RedirectableObject* Clone() const override { return new ScriptedCdRomEntry(devices_); }
  std::unique_ptr<RedirectedObject> CreateRedirectedObject() const override {
    return std::make_unique<RedirectedCdRomDrive>(devicePath().c_str(), devices_);
  }

 private:
  ScriptedBlockDevice* devices_;
};

class MediumChangeTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    devices_.SetPatternMedium(100, 2048);
    // The drive's answer to the medium check: present, absent, or changed since the last look.
    devices_.SetHandler(platform::kIoctlStorageCheckVerify,
                        [this](const std::wstring&, const void*, std::uint32_t, void*,
                               std::uint32_t, std::uint32_t*, std::uint32_t* lastError) {
                          std::uint32_t error = checkError_.load();
                          if (error == 0) return true;
                          *lastError = error;
                          return false;
                        });
  }

  // Starts the device, connects the scripted CD-ROM drive and returns the device's session.
  std::unique_ptr<device::DeviceSession> ServeScriptedDrive() {
    StartDevice();
    if (!device_) return nullptr;
    EXPECT_EQ(0, Connect(&entry_));
    std::unique_ptr<device::DeviceSession> session = device_->WaitForSession(10000);
    EXPECT_NE(nullptr, session);
    return session;
  }

  static constexpr std::uint32_t kNotReady = 21;  // ERROR_NOT_READY: no medium
  ScriptedBlockDevice devices_;
  ScriptedCdRomEntry entry_{&devices_};
  std::atomic<std::uint32_t> checkError_{0};
};

TEST_F(MediumChangeTest, RemovalAndInsertionOfAnotherDisc) {
  auto session = ServeScriptedDrive();
  ASSERT_NE(nullptr, session);
  ASSERT_EQ(1, CDExtractionMediumChangeSupported(context_));
  EXPECT_EQ(99u, session->Drive(0)->lastBlock);
  EXPECT_EQ(0, CDExtractionMediumChangeState(context_));

  checkError_ = kNotReady;
  EXPECT_EQ(1, CDExtractionMediumChangeState(context_));
  ASSERT_EQ(0, CDExtractionMediumRemovedForChange(context_));
  device::Announcement removed;
  ASSERT_TRUE(session->WaitForAnnouncement(10000, &removed));
  EXPECT_EQ(0xFF, removed.deviceKind);
  // While the drive is empty the polling reports nothing new, and reads are refused.
  EXPECT_EQ(0, CDExtractionMediumChangeState(context_));
  device::ReadReply reply;
  ASSERT_TRUE(session->Read(0, 8, &reply));
  EXPECT_EQ(2, reply.status);
  EXPECT_TRUE(reply.data.empty());

  devices_.SetPatternMedium(300, 2048);
  checkError_ = 0;
  EXPECT_EQ(2, CDExtractionMediumChangeState(context_));
  ASSERT_EQ(0, CDExtractionMediumInsertedAfterChange(context_));
  device::Announcement inserted;
  ASSERT_TRUE(session->WaitForAnnouncement(10000, &inserted));
  EXPECT_EQ(0, inserted.deviceKind);
  EXPECT_EQ(299u, inserted.lastBlock);
  EXPECT_EQ(0, CDExtractionMediumChangeState(context_));
  ASSERT_TRUE(session->Read(250, 8, &reply));
  ASSERT_EQ(0, reply.status);
  for (std::size_t i = 0; i < reply.data.size(); ++i) {
    ASSERT_EQ(ScriptedBlockDevice::PatternByte(250 * 2048 + i), reply.data[i]) << i;
  }
}

TEST_F(MediumChangeTest, SwappedDiscIsReportedAsInserted) {
  ASSERT_NE(nullptr, ServeScriptedDrive());
  checkError_ = platform::kErrorMediaChanged;
  EXPECT_EQ(2, CDExtractionMediumChangeState(context_));
}

TEST_F(MediumChangeTest, OlderDeviceOffersNoMediumChange) {
  device::DeviceConfig config;
  config.versionLine = device::VersionLine(1, 1);
  StartDevice(config);
  ASSERT_EQ(0, Connect(&entry_));
  EXPECT_EQ(0, CDExtractionMediumChangeSupported(context_));
}

// A read that waits for the drive while the host's thread puts in a disc with another block
// size is sized and served with the new block size, never with the one it saw before waiting.
TEST_F(MediumChangeTest, ReadWaitingThroughAChangeOfBlockSize) {
  auto session = ServeScriptedDrive();
  ASSERT_NE(nullptr, session);
  RedirectedObject::Hold hold(context_->drive->lock());
  device::ReadReply reply;
  std::atomic<bool> answered{false};
  std::thread reader([&] {
    session->Read(2, 8, &reply);
    answered = true;
  });
  probe_->Pending(100);
  EXPECT_FALSE(answered.load());
  devices_.SetPatternMedium(50, 4096);
  ASSERT_EQ(0, CDExtractionMediumInsertedAfterChange(context_));
  hold.Release();
  reader.join();
  ASSERT_EQ(0, reply.status);
  EXPECT_EQ(4096, reply.blockSize);
  ASSERT_EQ(8u * 4096u, reply.data.size());
  for (std::size_t i = 0; i < reply.data.size(); ++i) {
    ASSERT_EQ(ScriptedBlockDevice::PatternByte(2 * 4096 + i), reply.data[i]) << i;
  }
}

// Closing holds the drive's lock while it stops the worker; a worker that needs the lock for a
// transfer gives up instead of waiting for the closing thread.
TEST_F(MediumChangeTest, CloseEndsAWorkerWaitingForTheDriveLock) {
  auto session = ServeScriptedDrive();
  ASSERT_NE(nullptr, session);
  RedirectedObject::Hold hold(context_->drive->lock());
  std::atomic<bool> answered{false};
  device::ReadReply reply;
  std::thread reader([&] {
    session->Read(0, 4, &reply);
    answered = true;
  });
  probe_->Pending(100);
  EXPECT_FALSE(answered.load());  // the worker waits for the lock this thread holds
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(0, CDExtractionCloseConnection(context_));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  hold.Release();
  Notification ended;
  EXPECT_TRUE(probe_->Wait(10000, &ended));
  EXPECT_EQ(0u, ended.wParam);
  reader.join();
  EXPECT_NE(0, reply.status);
}

// A device call that never returns keeps the drive's lock inside the worker. Closing waits for
// the lock only so long, then ends the worker where the system can (Windows); where a thread
// cannot be ended safely (POSIX) it reports so and keeps everything, and closes once the call
// has returned.
TEST_F(MediumChangeTest, CloseWhileADeviceCallHangs) {
  auto session = ServeScriptedDrive();
  ASSERT_NE(nullptr, session);
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  devices_.SetHandler(platform::kIoctlScsiPassThroughDirect,
                      [&](const std::wstring&, const void*, std::uint32_t, void*, std::uint32_t,
                          std::uint32_t*, std::uint32_t* lastError) {
                        entered = true;
                        while (!release.load()) platform::SleepMilliseconds(5);
                        *lastError = 31;  // ERROR_GEN_FAILURE
                        return false;
                      });
  std::thread reader([&] {
    device::ReadReply reply;
    session->Read(0, 4, &reply);
  });
  for (int i = 0; i < 1000 && !entered.load(); ++i) platform::SleepMilliseconds(5);
  ASSERT_TRUE(entered.load());

  auto started = std::chrono::steady_clock::now();
  int result = CDExtractionCloseConnection(context_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
#ifdef _WIN32
  EXPECT_EQ(0, result);
  EXPECT_EQ(0, CDExtractionIsConnected(context_));
#else
  EXPECT_EQ(-4002, result);
  EXPECT_EQ(1, CDExtractionIsConnected(context_));
  release = true;
  Notification ended;
  EXPECT_TRUE(probe_->Wait(10000, &ended));
  EXPECT_EQ(0u, ended.wParam);
  EXPECT_EQ(0, CDExtractionCloseConnection(context_));
  EXPECT_EQ(0, CDExtractionIsConnected(context_));
#endif
  release = true;
  session->Close();
  reader.join();
}

}  // namespace
}  // namespace mirrane::testing
