/*
 * Prepares and starts a device process for tests: it writes the users file, builds the command
 * line, launches the process and learns the ports that the system picked from the ports file. The
 * fixture runs these steps in its own folder and keeps the process, so that its log can be checked
 * for sanitizer reports at the end.
 */
#include "tests/support/posix/device_fixture.h"

#include <sys/stat.h>

#include <cstdio>

#include "device/core/passwords.h"

namespace mirrane::tools_test {

void WriteUsersFile(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& users, int iterations) {
  std::string text;
  for (const auto& [name, password] : users) {
    text +=
        name + ":" +
        device::HashPassword(password, iterations > 0 ? iterations : device::kDefaultIterations) +
        "\n";
  }
  WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
  ::chmod(path.c_str(), 0600);
}

bool StartDevice(const std::vector<std::string>& argv, const std::string& portsFile,
                 const std::string& logPath, int timeoutMs, StartedDevice* started) {
  // This has to come before the start, because WaitForPortsFile accepts whatever file it finds and
  // would report the ports of an earlier run.
  std::remove(portsFile.c_str());
  started->process = std::make_unique<Process>(argv, logPath);
  return WaitForPortsFile(portsFile, *started->process, timeoutMs, &started->ports);
}

std::vector<std::string> DeviceCommand(const std::string& address, const std::string& users,
                                       const std::string& portsFile) {
  return {kDeviceTool, "--listen", address + ":0", "--nbd",        address + ":0",
          "--users",   users,      "--verbose",    "--ports-file", portsFile};
}

void DeviceFixture::SetUp() {
  const std::string password = std::string(kPassword) + "\n";
  WriteFileBytes(dir_.File("password"), std::vector<uint8_t>(password.begin(), password.end()));
  WriteUsersFile(dir_.File("users"), {{"alice", kPassword}});
}

void DeviceFixture::TearDown() {
  // A test that never started the device has no log to check. The process may still be running
  // here; it is killed when device_ is destroyed, which happens before dir_ goes.
  if (device_) {
    EXPECT_FALSE(SanitizerReported(device_->Log())) << device_->Log();
  }
}

void DeviceFixture::StartDevice(const std::vector<std::string>& extra) {
  std::vector<std::string> argv =
      DeviceCommand("127.0.0.1", dir_.File("users"), dir_.File("device.ports"));
  argv.insert(argv.end(), extra.begin(), extra.end());
  StartedDevice started;
  const bool told = tools_test::StartDevice(argv, dir_.File("device.ports"),
                                            dir_.File("device.log"), kDeviceWaitMs, &started);
  // Moved ahead of the assertion, which reads the log through device_ and leaves this method when
  // it fails.
  device_ = std::move(started.process);
  ASSERT_TRUE(told) << device_->Log();
  devicePort_ = started.ports.library;
  nbdPort_ = started.ports.nbd;
  ASSERT_GT(nbdPort_, 0) << started.ports.nbdUri;
}

}  // namespace mirrane::tools_test
