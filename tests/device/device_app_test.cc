// The device's core without nbdkit: a DeviceApp on loopback with real libraries (the library's
// own handshake and request service over a MemoryDrive), read through its exports as the NBD
// callbacks read them. What an export does when its library goes: waits for it, takes it back
// with the same medium, refuses another medium, gives up after its wait, and goes at once when
// the library ended the share.
#include "device/core/device_app.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/connect.h"
#include "api/context.h"
#include "device/core/passwords.h"
#include "protocol/handshake.h"
#include "protocol/request_service.h"
#include "tests/protocol/memory_drive.h"
#include "transport/transport.h"

namespace mirrane::testing {
namespace {

using device::DeviceApp;
using device::DeviceAppConfig;
using device::DriveExport;
using device::LibraryLink;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBlockSize = 2048;
constexpr std::uint32_t kBlocks = 256;
// Generous bounds of what must happen soon; the tests wait for conditions, not for time.
constexpr auto kSoon = std::chrono::seconds(20);

// Polls `done` until it holds or `limit` passes; for states that the device offers no wait for.
bool Eventually(const std::function<bool()>& done, Clock::duration limit = kSoon) {
  const Clock::time_point until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One connection of the library, sharing a drive held in memory as virtual drive 1 (drive1).
// `mark` tells one medium from another: 0 leaves the pattern, any other value is written over
// its first block.
class Library {
 public:
  explicit Library(std::uint8_t mark = 0) {
    auto memory = std::make_unique<MemoryDrive>(1, kBlockSize, kBlocks - 1, kBlocks);
    if (mark != 0) {
      const std::vector<std::uint8_t> block(kBlockSize, mark);
      memory->WriteBlocks(0, 1, block.data());
    }
    drive_ = memory.get();
    context_.AdoptDrive(std::move(memory));
    context_.session.virtualDrive = 0;
  }
  ~Library() { Drop(); }

  // Logs in and serves the drive's requests on a thread.
  ResultCode Connect(std::uint16_t port, const wchar_t* user, const wchar_t* password) {
    const ResultCode result = ConnectAndHandshake(&context_, L"127.0.0.1", port, 0, user, password);
    if (result == 0) {
      service_ =
          std::async(std::launch::async, [this] { return ServeRequests(&context_.session); });
    }
    return result;
  }
  // The connection ends without a word, as a network that fails ends it.
  void Drop() {
    if (service_.valid()) {
      context_.session.stopRequested = true;
      service_.get();
    }
    if (context_.transport && context_.transport->connected()) context_.transport->Disconnect();
  }
  // The user ends the share: the medium is announced gone, then the connection closes.
  void EndShare() {
    if (service_.valid()) {
      context_.session.stopRequested = true;
      service_.get();
    }
    EXPECT_EQ(AnnounceDrive(&context_.session, true), 0);
    context_.transport->Disconnect();
  }

  std::vector<std::uint8_t> Blocks(std::uint32_t first, std::uint32_t count) const {
    const auto begin = drive_->storage().begin() + static_cast<std::ptrdiff_t>(first * kBlockSize);
    return {begin, begin + static_cast<std::ptrdiff_t>(count * kBlockSize)};
  }

 private:
  ExtractionContext context_;
  MemoryDrive* drive_ = nullptr;
  std::future<ResultCode> service_;
};

class DeviceAppTest : public ::testing::Test {
 protected:
  void StartApp(std::chrono::milliseconds exportWait, std::chrono::milliseconds requestWait) {
    DeviceAppConfig config;
    config.listenPort = 0;
    for (const char* name : {"alice", "bob"}) {
      config.users.Add({name, device::HashPassword(std::string(name) + " secret")});
    }
    config.wait.exportWait = exportWait;
    config.wait.requestWait = requestWait;
    app_ = std::make_unique<DeviceApp>(std::move(config));
    std::string error;
    ASSERT_TRUE(app_->Start(&error)) << error;
  }
  void TearDown() override {
    if (app_) app_->Stop();
  }

  // Connects `library` as `user` and waits until drive1 is exported for it.
  std::shared_ptr<DriveExport> Share(Library& library, const wchar_t* user,
                                     const wchar_t* password) {
    EXPECT_EQ(library.Connect(app_->devicePort(), user, password), 0);
    std::shared_ptr<DriveExport> drive;
    EXPECT_TRUE(Eventually([&] { return (drive = app_->Find("drive1")) != nullptr; }));
    return drive;
  }
  std::shared_ptr<DriveExport> ShareAsAlice(Library& library) {
    return Share(library, L"alice", L"alice secret");
  }

  // Whether the export waits for its library: the loss has been seen.
  static bool Waiting(const DriveExport& drive) {
    return drive.link().state() == LibraryLink::State::kWaiting;
  }

  // A read of `count` blocks from `first` on a thread of its own, as an NBD client's.
  struct PendingRead {
    std::vector<std::uint8_t> data;
    std::future<int> result;
  };
  static std::unique_ptr<PendingRead> StartRead(std::shared_ptr<DriveExport> drive,
                                                std::uint32_t first, std::uint32_t count) {
    auto read = std::make_unique<PendingRead>();
    read->data.resize(std::size_t{count} * kBlockSize);
    PendingRead* raw = read.get();
    read->result = std::async(std::launch::async, [drive, raw, first, count] {
      return drive->Read(raw->data.data(), count * kBlockSize, std::uint64_t{first} * kBlockSize);
    });
    return read;
  }

  std::unique_ptr<DeviceApp> app_;
};

TEST_F(DeviceAppTest, ExportServesTheLibrarysBlocks) {
  StartApp(std::chrono::seconds(60), std::chrono::seconds(60));
  Library library;
  const std::shared_ptr<DriveExport> drive = ShareAsAlice(library);
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->size(), std::uint64_t{kBlocks} * kBlockSize);
  EXPECT_EQ(app_->Exports().size(), 1u);
  auto read = StartRead(drive, 7, 5);
  EXPECT_EQ(read->result.get(), 0);
  EXPECT_EQ(read->data, library.Blocks(7, 5));
}

// Who comes back after a loss, and with what: only the same user with the same medium takes the
// waiting request and the export's clients back.
struct ReturnCase {
  const char* name;
  const wchar_t* user;
  const wchar_t* password;
  std::uint8_t mark;  // 0: the same medium as before
  bool resumed;
};
void PrintTo(const ReturnCase& c, std::ostream* out) {
  *out << c.name;
}

class DeviceAppReturnTest : public DeviceAppTest,
                            public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(DeviceAppReturnTest, WaitingReadGoesOnOnlyWithTheSameUserAndMedium) {
  const ReturnCase& param = GetParam();
  StartApp(std::chrono::seconds(60), std::chrono::seconds(60));
  auto first = std::make_unique<Library>();
  const std::shared_ptr<DriveExport> before = ShareAsAlice(*first);
  ASSERT_TRUE(before);
  const std::vector<std::uint8_t> original = first->Blocks(0, 4);

  first->Drop();
  ASSERT_TRUE(Eventually([&] { return Waiting(*before); }));
  // A client's read while the library is away waits for it.
  auto read = StartRead(before, 0, 4);
  ASSERT_TRUE(Eventually([&] { return before->requestsInProgress() == 1; }));
  EXPECT_EQ(read->result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  Library second(param.mark);
  ASSERT_EQ(second.Connect(app_->devicePort(), param.user, param.password), 0);
  ASSERT_EQ(read->result.wait_for(kSoon), std::future_status::ready);
  const int result = read->result.get();
  std::shared_ptr<DriveExport> now;
  ASSERT_TRUE(Eventually([&] { return (now = app_->Find("drive1")) != nullptr; }));
  if (param.resumed) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read->data, original);
    EXPECT_EQ(now, before) << "the same export goes on";
    EXPECT_EQ(before->link().state(), LibraryLink::State::kConnected);
    EXPECT_GT(before->link().longestWait().count(), 0);
  } else {
    // The clients of before never see the other medium's blocks as the old one's.
    EXPECT_EQ(result, EIO);
    EXPECT_NE(now, before) << "a new export for the new medium";
    EXPECT_EQ(before->link().state(), LibraryLink::State::kEnded);
    auto again = StartRead(before, 0, 1);
    EXPECT_EQ(again->result.get(), EIO);
    auto fresh = StartRead(now, 0, 4);
    EXPECT_EQ(fresh->result.get(), 0);
    EXPECT_EQ(fresh->data, second.Blocks(0, 4));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Returns, DeviceAppReturnTest,
    ::testing::Values(ReturnCase{"SameUserSameMedium", L"alice", L"alice secret", 0, true},
                      ReturnCase{"SameUserOtherMedium", L"alice", L"alice secret", 0x5A, false},
                      ReturnCase{"OtherUserSameMedium", L"bob", L"bob secret", 0, false}),
    [](const ::testing::TestParamInfo<ReturnCase>& info) { return info.param.name; });

// Waits that end without a library: the request's own, or the export's.
struct TimeoutCase {
  const char* name;
  std::chrono::milliseconds exportWait;
  std::chrono::milliseconds requestWait;
  bool exportStays;  // the export still waits once the request has failed
};
void PrintTo(const TimeoutCase& c, std::ostream* out) {
  *out << c.name;
}

class DeviceAppTimeoutTest : public DeviceAppTest,
                             public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(DeviceAppTimeoutTest, ReadFailsWhenNoLibraryComesBackInTime) {
  const TimeoutCase& param = GetParam();
  StartApp(param.exportWait, param.requestWait);
  Library library;
  const std::shared_ptr<DriveExport> drive = ShareAsAlice(library);
  ASSERT_TRUE(drive);
  library.Drop();
  ASSERT_TRUE(Eventually([&] { return Waiting(*drive); }));
  const Clock::time_point start = Clock::now();
  auto read = StartRead(drive, 0, 1);
  ASSERT_EQ(read->result.wait_for(kSoon), std::future_status::ready);
  EXPECT_EQ(read->result.get(), EIO);
  EXPECT_GE(Clock::now() - start, std::min(param.exportWait, param.requestWait) / 2)
      << "it waited before it failed";
  if (param.exportStays) {
    EXPECT_TRUE(Waiting(*drive));
    EXPECT_EQ(app_->Find("drive1"), drive);
  } else {
    EXPECT_TRUE(Eventually([&] { return app_->Find("drive1") == nullptr; }));
    EXPECT_EQ(drive->link().state(), LibraryLink::State::kEnded);
    EXPECT_TRUE(app_->Exports().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, DeviceAppTimeoutTest,
    ::testing::Values(TimeoutCase{"ExportWaitEnds", std::chrono::milliseconds(400),
                                  std::chrono::seconds(60), false},
                      TimeoutCase{"RequestWaitEnds", std::chrono::seconds(60),
                                  std::chrono::milliseconds(400), true}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return info.param.name; });

// A library that announced no medium and then closed has ended the share: nobody comes back for
// its clients, so the export goes at once rather than after its wait.
TEST_F(DeviceAppTest, ShareEndedOnPurposeWithdrawsTheExportAtOnce) {
  StartApp(std::chrono::hours(1), std::chrono::hours(1));
  Library library;
  const std::shared_ptr<DriveExport> drive = ShareAsAlice(library);
  ASSERT_TRUE(drive);
  library.EndShare();
  ASSERT_TRUE(Eventually([&] { return app_->Find("drive1") == nullptr; }));
  EXPECT_EQ(drive->link().state(), LibraryLink::State::kEnded);
  auto read = StartRead(drive, 0, 1);
  ASSERT_EQ(read->result.wait_for(kSoon), std::future_status::ready);
  EXPECT_EQ(read->result.get(), EIO);

  // The drive is free for the next library at once.
  Library next;
  EXPECT_TRUE(ShareAsAlice(next));
}

}  // namespace
}  // namespace mirrane::testing
