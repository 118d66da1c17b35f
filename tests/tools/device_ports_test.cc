// mirrane-device tells the ports it listens on in its ports file, and holds them from the start:
// many devices started at once on port 0 each get ports of their own that answer at once, and a
// port in use is reported with the option that named it.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/posix/tool_process.h"

namespace mirrane::tools_test {
namespace {

constexpr int kWaitMs = 30000;

class DevicePortsTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFileBytes(dir_.File("password"), {'p', 'w', '\n'}); }

  std::unique_ptr<Process> StartDevice(const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> argv = {kDeviceTool,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--user",
                                     "alice",
                                     "--password-file",
                                     dir_.File("password"),
                                     "--ports-file",
                                     dir_.File(name + ".ports")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(argv, dir_.File(name + ".log"));
  }

  TempDir dir_;
};

// "d<i>", built by appending: GCC 12 at -O3 warns falsely on "d" + std::to_string(i).
std::string DeviceName(int i) {
  std::string name = "d";
  name.append(std::to_string(i));
  return name;
}

TEST_F(DevicePortsTest, DevicesStartedAtOnceEachHoldTheirOwnPorts) {
  constexpr int kDevices = 24;
  std::vector<std::unique_ptr<Process>> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(StartDevice(DeviceName(i), {"--nbd", "127.0.0.1:0"}));
  }
  std::set<int> ports;
  for (int i = 0; i < kDevices; ++i) {
    DevicePorts told;
    ASSERT_TRUE(WaitForPortsFile(dir_.File(DeviceName(i) + ".ports"), *devices[i], kWaitMs, &told))
        << devices[i]->Log();
    ASSERT_GT(told.nbd, 0) << told.nbdUri;
    EXPECT_EQ(told.nbdUri, "nbd://127.0.0.1:" + std::to_string(told.nbd) + "/");
    ports.insert(told.library);
    ports.insert(told.nbd);
    // The NBD port answers as soon as the file is there: nbdkit serves the socket bound for it.
    CommandResult list = RunCommand("nbdinfo --list " + told.nbdUri + " 2>&1");
    EXPECT_EQ(list.exitCode, 0) << list.output << devices[i]->Log();
  }
  EXPECT_EQ(ports.size(), static_cast<size_t>(2 * kDevices));
  for (auto& device : devices) {
    EXPECT_EQ(device->Stop(SIGTERM, kWaitMs), 0) << device->Log();
  }
  // The ports file goes with the device.
  EXPECT_FALSE(std::ifstream(dir_.File("d0.ports")).good());
}

TEST_F(DevicePortsTest, NbdPortInUseIsReportedWithItsOption) {
  auto first = StartDevice("first", {"--nbd", "127.0.0.1:0"});
  DevicePorts told;
  ASSERT_TRUE(WaitForPortsFile(dir_.File("first.ports"), *first, kWaitMs, &told)) << first->Log();
  const std::string taken = "127.0.0.1:" + std::to_string(told.nbd);
  auto second = StartDevice("second", {"--nbd", taken});
  EXPECT_EQ(second->Wait(kWaitMs), 1);
  EXPECT_TRUE(Contains(second->Log(), "cannot listen on " + taken)) << second->Log();
  EXPECT_TRUE(Contains(second->Log(), "--nbd")) << second->Log();
  EXPECT_EQ(first->Stop(SIGTERM, kWaitMs), 0) << first->Log();
}

}  // namespace
}  // namespace mirrane::tools_test
