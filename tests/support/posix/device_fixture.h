// What the tests that run the device as a process share: a users file, mirrane-device started
// on loopback and waited for through its ports file, and the fixture of a test that runs one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/posix/tool_process.h"

namespace mirrane::tools_test {

// Writes a users file at `path` (mode 0600), one line NAME:HASH for each name and password,
// hashed as `mirrane-device hash-password` hashes (`iterations` 0: its default cost).
void WriteUsersFile(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& users,
                    int iterations = 0);

// A device process and the ports that it told.
struct StartedDevice {
  std::unique_ptr<Process> process;
  DevicePorts ports;
};
// Starts `argv` (mirrane-device or nbdkit with the plugin, and what comes before it) in the
// background, its output to `logPath`, after removing the ports file that it is told to write
// at `portsFile` (a device killed before leaves its file); waits up to `timeoutMs` for that file.
// False, with the process kept for its log, when the process ended or the time passed first.
bool StartDevice(const std::vector<std::string>& argv, const std::string& portsFile,
                 const std::string& logPath, int timeoutMs, StartedDevice* started);
// mirrane-device's options for listening on `address` (the library's port and the NBD port,
// both picked by the system) with the users file `users`, verbose, telling its ports in
// `portsFile`.
std::vector<std::string> DeviceCommand(const std::string& address, const std::string& users,
                                       const std::string& portsFile);

// A test that runs mirrane-device: its own folder with the password file "password" (s3cr3t)
// and the users file "users" (alice with that password); StartDevice starts the device on
// 127.0.0.1, and TearDown fails the test when the device's log tells of a sanitizer's report.
class DeviceFixture : public ::testing::Test {
 protected:
  static constexpr int kDeviceWaitMs = 20000;
  static constexpr const char* kPassword = "s3cr3t";

  void SetUp() override;
  void TearDown() override;
  // Starts the device with `extra` options after the usual ones; the test fails (fatally) when
  // it tells no ports.
  void StartDevice(const std::vector<std::string>& extra = {});

  TempDir dir_;
  std::unique_ptr<Process> device_;
  int devicePort_ = 0;
  int nbdPort_ = 0;
};

}  // namespace mirrane::tools_test
