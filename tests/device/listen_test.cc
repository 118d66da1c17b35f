// Where the reference device listens: both families, host names, and a listen that fails
// telling the system's reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "device/core/device.h"
#include "platform/socket.h"
#include "platform/socket_library.h"

#ifndef _WIN32
#include <cerrno>
#endif

namespace mirrane::device {
namespace {

// Whether a plain TCP connection to `host` and `port` is taken.
bool Reaches(const std::string& host, std::uint16_t port) {
  platform::IpAddress address;
  if (!platform::ParseIpAddress(host, &address)) return false;
  platform::SocketHandle socket = platform::CreateTcpSocket(address.family);
  if (socket == platform::kInvalidSocket) return false;
  const bool connected = platform::Connect(socket, address, port, std::chrono::seconds(10));
  platform::CloseSocket(socket);
  return connected;
}

// Waits until the device has accepted `count` connections.
bool WaitForAccepted(const DeviceServer& server, int count) {
  // A connection can be established before the device has taken it from its listen queue, so the
  // count is polled: up to 1000 sleeps of 10 ms, about ten seconds, ending as soon as it is
  // reached.
  for (int i = 0; i < 1000 && server.accepted() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Read once more, so that a connection accepted during the last sleep still counts.
  return server.accepted() >= count;
}

class DeviceListenTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::StartSockets(); }
  void TearDown() override { platform::CleanupSockets(); }
};

TEST_F(DeviceListenTest, ListensOnIpv6Loopback) {
  for (const char* address : {"::1", "[::1]"}) {
    SCOPED_TRACE(address);
    DeviceConfig config;
    config.address = address;
    std::string error;
    auto server = DeviceServer::Start(config, &error);
    // GTEST_SKIP returns from the test body, so nothing below runs without a server.
    if (!server) GTEST_SKIP() << "this machine has no IPv6 loopback (::1): " << error;
    EXPECT_NE(server->port(), 0);
    EXPECT_TRUE(Reaches("::1", server->port()));
    EXPECT_TRUE(WaitForAccepted(*server, 1));
    // IPv6 only: an IPv4 client finds nothing there.
    EXPECT_FALSE(Reaches("127.0.0.1", server->port()));
    server->Stop();
  }
}

TEST_F(DeviceListenTest, ListensOnTheAddressOfAName) {
  DeviceConfig config;
  config.address = "localhost";
  std::string error;
  auto server = DeviceServer::Start(config, &error);
  ASSERT_NE(server, nullptr) << error;
  // The name may resolve to either family, so one loopback address that answers is enough.
  EXPECT_TRUE(Reaches("127.0.0.1", server->port()) || Reaches("::1", server->port()));
  server->Stop();
}

TEST_F(DeviceListenTest, BusyPortTellsTheSystemsReason) {
  std::uint16_t busy = 0;
  // Port 0 lets the system choose a free port, told through busy; the holder keeps it taken while
  // the device tries to listen there.
  const platform::SocketHandle holder = platform::Listen("127.0.0.1", 0, &busy);
  ASSERT_NE(holder, platform::kInvalidSocket);
  DeviceConfig config;
  config.port = busy;
  std::string error;
  auto server = DeviceServer::Start(config, &error);
  // Closed before the assertions, because a failing ASSERT returns at once and would leave the
  // socket open.
  platform::CloseSocket(holder);
  ASSERT_EQ(server, nullptr);
  const std::string prefix = "cannot listen on 127.0.0.1:" + std::to_string(busy) + ": ";
  // A search limited to position 0 matches only at the start, so this checks the prefix and what
  // follows it is the reason.
  ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
  const std::string reason = error.substr(prefix.size());
  EXPECT_FALSE(reason.empty());
#ifndef _WIN32
  EXPECT_EQ(reason, std::strerror(EADDRINUSE));
#endif
}

TEST_F(DeviceListenTest, UnknownAddressIsRefused) {
  // The top-level domain .invalid is reserved and never resolves; the other two are an IPv4
  // address in brackets and a closing bracket with no opening one.
  for (const char* address : {"no-such-host.invalid", "[127.0.0.1]", "::1]"}) {
    SCOPED_TRACE(address);
    DeviceConfig config;
    config.address = address;
    std::string error;
    EXPECT_EQ(DeviceServer::Start(config, &error), nullptr);
    EXPECT_NE(error.find("cannot listen on"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace mirrane::device
