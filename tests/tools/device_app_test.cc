// The device with the library itself on the other end: a connected image, its medium removed
// and announced again, seen through an NBD client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "mirrane/mirrane.h"
#include "tests/tools/tool_test_util.h"
#include "tools/mirrane-device/device_app.h"
#include "tools/mirrane-device/passwords.h"

namespace mirrane::tools_test {
namespace {

using device::DeviceApp;
using device::DeviceAppConfig;

// Runs a DeviceApp in the test process and connects the library to it. Connect fills entry_ and
// context_, and TearDown releases whatever a test left in them.
class DeviceAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"nbdinfo", "nbdcopy", "qemu-io"}) {
      // A skip here also keeps the test body from running; the tests drive these programs through
      // a shell command.
      if (!HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_GE(CDExtractionInitLibrary(1, 1), 0);
    DeviceAppConfig config;
    // Port 0 lets the system choose; Connect and Uri ask the app for the real ports.
    config.listen = {"127.0.0.1", 0};
    config.nbd = {"127.0.0.1", 0};
    // The same user and password that Connect logs in with.
    config.users.Add({"alice", device::HashPassword("pw", 1000)});
    app_ = std::make_unique<DeviceApp>(std::move(config));
    std::string error;
    ASSERT_TRUE(app_->Start(&error)) << error;
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed assertion, so each part may be missing. The
    // connection is closed before the image object it was established with is released, and the
    // app stops after both.
    if (context_ != nullptr) {
      CDExtractionCloseConnection(context_);
      CDExtractionCleanup(context_);
    }
    if (entry_ != nullptr) CDExtractionReleaseRedirectableObject(entry_);
    if (app_) app_->Stop();
    CDExtractionCleanupLibrary();
  }

  // Returns -1 when the image object cannot be made, otherwise the result of establishing the
  // connection. It overwrites entry_ and context_, so a test that connects twice has to release
  // the first pair itself.
  int Connect(const std::string& image, int kind, int virtualDrive, int write,
              MirraneWindow window = nullptr) {
    entry_ = CDExtractionCreateImageObjectA(image.c_str(), kind);
    if (entry_ == nullptr) return -1;
    context_ = CDExtractionInit();
    return CDExtractionEstablishConnectionA(context_, "127.0.0.1", app_->devicePort(), 0, "alice",
                                            "pw", virtualDrive, entry_, write, window);
  }

  std::string Uri(const std::string& name) const {
    return "nbd://127.0.0.1:" + std::to_string(app_->nbdPort()) + "/" + name;
  }

  // Waits until `command` exits with `code` (the device learns of announcements at its pace).
  bool Eventually(const std::string& command, int code, CommandResult* last) {
    // Up to 100 runs with 100 ms between them: about ten seconds plus the time of the commands.
    // `last` keeps the final run for the failure message.
    for (int i = 0; i < 100; ++i) {
      *last = RunCommand(command);
      if (last->exitCode == code) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<DeviceApp> app_;
  RedirectableObject* entry_ = nullptr;
  ExtractionContext* context_ = nullptr;
};

TEST_F(DeviceAppTest, RemovedMediumFailsUntilAnnouncedAgain) {
  const std::string iso = dir_.File("medium.iso");
  // 900 blocks of 2048 bytes make 1843200 bytes, the size that nbdinfo has to print below.
  const std::vector<uint8_t> data = PatternData(900 * 2048, 4);
  WriteFileBytes(iso, data);
  // Virtual drive 1 is exported as "drive2"; the tests that pass 0 look for "drive1".
  ASSERT_EQ(Connect(iso, MIRRANE_KIND_CDROM, 1, 0), 0);

  CommandResult result;
  ASSERT_TRUE(Eventually("nbdinfo --size " + Uri("drive2"), 0, &result)) << result.output;
  EXPECT_EQ(result.output, std::to_string(data.size()) + "\n");

  ASSERT_EQ(CDExtractionMediumRemovedForChange(context_), 0);
  // The pipeline's exit code is that of grep, so 0 means that the read failed with an I/O error,
  // not that it succeeded.
  ASSERT_TRUE(Eventually(
      "qemu-io -f raw -r -c 'read 0 2048' " + Uri("drive2") + " | grep -q 'Input/output error'", 0,
      &result))
      << result.output;

  ASSERT_EQ(CDExtractionMediumInsertedAfterChange(context_), 0);
  const std::string out = dir_.File("back.iso");
  // Copying the whole export shows that the medium is readable again and its content unchanged.
  ASSERT_TRUE(Eventually("nbdcopy " + Uri("drive2") + " " + out, 0, &result)) << result.output;
  EXPECT_TRUE(ReadFileBytes(out) == data);
}

TEST_F(DeviceAppTest, ExportFollowsTheConnection) {
  const std::string disk = dir_.File("disk.img");
  WriteFileBytes(disk, PatternData(256 * 1024, 8));
  ASSERT_EQ(Connect(disk, MIRRANE_KIND_HARD_DISK, 0, 1), 0);
  CommandResult result;
  // Writes the value 7 to 100 bytes from offset 513, that is 513 to 612. The range is not aligned
  // to 512-byte sectors, and the checks below look at its first and last byte in the image file.
  ASSERT_TRUE(Eventually("qemu-io -f raw -c 'write -P 7 513 100' " + Uri("drive1"), 0, &result))
      << result.output;
  std::vector<uint8_t> bytes = ReadFileBytes(disk);
  EXPECT_EQ(bytes[513], 7);
  EXPECT_EQ(bytes[612], 7);

  ASSERT_EQ(CDExtractionCloseConnection(context_), 0);
  EXPECT_TRUE(Eventually("nbdinfo --size " + Uri("drive1"), 1, &result)) << result.output;
  // The text tells a missing export from other failures with exit code 1, such as a server that
  // cannot be reached.
  EXPECT_NE(result.output.find("no export"), std::string::npos) << result.output;
}

// The device ends its library connections on request (abruptly, or with a quit message first);
// the library's worker ends on its own, the export goes, and a new connection is served again.
class DeviceAppDropTest : public DeviceAppTest, public ::testing::WithParamInterface<bool> {
 protected:
  // `base` must stay the first member, since Post casts the sink pointer it is given back to
  // EndSink. The counter is atomic because the test polls it while the library may be posting from
  // its worker.
  struct EndSink {
    MirraneNotifySink base;
    std::atomic<int> endedUnasked{0};
  };
  static void Post(MirraneNotifySink* sink, unsigned int message, uintptr_t wParam, intptr_t) {
    if (message == MIRRANE_WM_WORKER_ENDED && wParam == 1) {
      reinterpret_cast<EndSink*>(sink)->endedUnasked++;
    }
  }
  // A member of the fixture, so it is still alive when TearDown closes the connection that posts
  // to it.
  EndSink sink_{{&DeviceAppDropTest::Post}, {}};
};

TEST_P(DeviceAppDropTest, DroppedConnectionEndsTheShareAndANewOneIsServed) {
  const std::string disk = dir_.File("disk.img");
  const std::vector<uint8_t> data = PatternData(128 * 1024, 5);
  WriteFileBytes(disk, data);
  ASSERT_EQ(Connect(disk, MIRRANE_KIND_HARD_DISK, 0, 0, &sink_.base), 0);
  CommandResult result;
  ASSERT_TRUE(Eventually("nbdinfo --size " + Uri("drive1"), 0, &result)) << result.output;

  EXPECT_EQ(app_->DropConnections(GetParam()), 1);
  // Waits up to five seconds (100 times 50 ms) for the worker's message; the check after the loop
  // also catches a second one.
  for (int i = 0; i < 100 && sink_.endedUnasked.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(sink_.endedUnasked.load(), 1);
  EXPECT_TRUE(Eventually("nbdinfo --size " + Uri("drive1"), 1, &result)) << result.output;
  // Nothing is left to drop, so the count is now 0 where the first call returned 1.
  EXPECT_EQ(app_->DropConnections(GetParam()), 0);

  // Connect would overwrite both pointers, so the first pair is released here. Setting them to
  // null keeps TearDown from releasing them again if the second Connect fails early.
  CDExtractionCloseConnection(context_);
  CDExtractionCleanup(context_);
  context_ = nullptr;
  CDExtractionReleaseRedirectableObject(entry_);
  entry_ = nullptr;
  ASSERT_EQ(Connect(disk, MIRRANE_KIND_HARD_DISK, 0, 0), 0);
  const std::string out = dir_.File("back.img");
  ASSERT_TRUE(Eventually("nbdcopy " + Uri("drive1") + " " + out, 0, &result)) << result.output;
  EXPECT_TRUE(ReadFileBytes(out) == data);
}

// Runs the test once with false and once with true, the value that GetParam passes to
// DropConnections.
INSTANTIATE_TEST_SUITE_P(AbruptOrWithQuit, DeviceAppDropTest, ::testing::Bool());

}  // namespace
}  // namespace mirrane::tools_test
