// The device's table of defaults (device/core/device_defaults.h) against what states them: the
// README's table of bounds and its sentences on the device's options, and the configs of the
// core, so that none of them drifts from the table.
#include "device/core/device_defaults.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "device/core/device_app.h"
#include "device/core/device_config.h"
#include "device/core/login_throttle.h"

namespace mirrane::testing {
namespace {

using device::kDeviceDefaults;

std::string ReadReadme() {
  std::ifstream in(std::string(MIRRANE_SOURCE_DIR) + "/README.md", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Default(const std::string& name) {
  for (const device::OptionDefault& entry : kDeviceDefaults) {
    if (entry.name == name) return std::string(entry.value);
  }
  return "(not in the table)";
}

// Its rows "| `--NAME ARG` | DEFAULT | ... |": the device's bounds and their defaults.
TEST(DeviceDefaultsTest, ReadmeTableOfBoundsStatesTheTablesDefaults) {
  const std::string readme = ReadReadme();
  ASSERT_FALSE(readme.empty()) << "README.md not found in " << MIRRANE_SOURCE_DIR;
  const std::regex row(R"(\n\| `--([a-z-]+)[^`]*` \| ([^ |]+) \|)");
  std::set<std::string> listed;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), row);
       it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    listed.insert(name);
    EXPECT_EQ((*it)[2].str(), Default(name)) << "README's row of --" << name;
  }
  std::set<std::string> bounds;
  for (const device::OptionDefault& entry : kDeviceDefaults) {
    if (entry.bound) bounds.insert(std::string(entry.name));
  }
  EXPECT_EQ(listed, bounds) << "the README's table lists every bound of the table, and no other";
}

// Sentences such as "`--wait SECONDS` (plugin `wait=`, default 60)" and "`--nbd` (default
// 127.0.0.1:10809;".
TEST(DeviceDefaultsTest, ReadmeSentencesStateTheTablesDefaults) {
  const std::string readme = ReadReadme();
  ASSERT_FALSE(readme.empty());
  const std::regex sentence(
      R"(`--([a-z-]+)(?: [A-Z]+)?` \((?:plugin )?(?:`[a-z-]+=`,\s+)?default ([^;) ]+)[;)])");
  std::map<std::string, std::string> stated;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), sentence);
       it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    stated[name] = (*it)[2];
    EXPECT_EQ((*it)[2].str(), Default(name)) << "README on --" << name;
  }
  // The sentences there are now, so that a change of their form does not pass unread.
  for (const char* name : {"nbd", "wait", "request-wait", "dead-peer"}) {
    EXPECT_TRUE(stated.count(name)) << "README states no default of --" << name;
  }
}

// The configs of the core start from the table.
TEST(DeviceDefaultsTest, ConfigsStartFromTheTable) {
  const device::DeviceAppConfig app;
  EXPECT_EQ(app.listenHost + ":" + std::to_string(app.listenPort), Default("listen"));
  EXPECT_EQ("1.0" + std::to_string(app.versionMinor), Default("protocol"));
  EXPECT_EQ(std::to_string(app.wait.exportWait.count() / 1000), Default("wait"));
  EXPECT_EQ(std::to_string(app.wait.requestWait.count() / 1000), Default("request-wait"));
  EXPECT_EQ(std::to_string(app.deadPeerSeconds), Default("dead-peer"));
  EXPECT_EQ(std::to_string(app.handshakeTimeoutSeconds), Default("handshake-timeout"));
  EXPECT_EQ(std::to_string(app.requestTimeoutSeconds), Default("request-timeout"));
  EXPECT_EQ(std::to_string(app.maxHandshakes), Default("max-handshakes"));
  EXPECT_EQ(std::to_string(app.maxHandshakesPerNetwork), Default("max-handshakes-per-network"));
  EXPECT_EQ(std::to_string(app.maxHandshakesPerAddress), Default("max-handshakes-per-address"));
  EXPECT_EQ(std::to_string(app.handshakesPerAddressPerSecond), Default("handshake-rate"));
  EXPECT_EQ(std::to_string(app.login.concurrentChecks), Default("login-checks"));
  EXPECT_EQ(std::to_string(app.login.lockoutFailures), Default("lockout-failures"));
  EXPECT_EQ(std::to_string(app.login.lockoutSeconds), Default("lockout-time"));
  EXPECT_EQ(std::to_string(device::ReadAheadSettings::kDefaultDriveBytes >> 20) + "M",
            Default("read-ahead"));
  EXPECT_EQ(std::to_string(device::ReadAheadSettings::kDefaultDeviceBytes >> 20) + "M",
            Default("read-ahead-device"));
  const device::DeviceConfig server;
  EXPECT_EQ(server.handshakeTimeoutMilliseconds, app.handshakeTimeoutSeconds * 1000);
  EXPECT_EQ(server.replyTimeoutMilliseconds, app.requestTimeoutSeconds * 1000);
  EXPECT_EQ(server.versionLine, device::VersionLine(1, app.versionMinor));
}

}  // namespace
}  // namespace mirrane::testing
