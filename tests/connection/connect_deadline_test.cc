// One deadline for connecting and the handshake: an address that never answers, a TLS peer that
// says nothing and a device that answers one byte at a time all end at the context's connect
// time-out, with the code of the step that was waiting.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/connect.h"
#include "api/context.h"
#include "mirrane/mirrane.h"
#include "tests/connection/watchdog.h"
#include "tests/protocol/memory_drive.h"
#include "tests/support/network_faults.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tcp_test_peer.h"
#include "transport/transport.h"

namespace mirrane::testing {
namespace {

constexpr int kShortTimeoutMs = 1500;
const std::string kVersionLine = "ZOLAN MSP 01.02\n";
constexpr std::size_t kGreetingLength = 19;
constexpr std::size_t kLoginLength = 6 + 2;  // header, "u", "p"

class ConnectDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartTestSockets();
    context_.AdoptDrive(std::make_unique<MemoryDrive>(0, 2048, 100));
    ASSERT_EQ(CDExtractionSetConnectTimeout(&context_, kShortTimeoutMs), code::kOk);
  }

  int ConnectWithin(std::uint16_t port, int secure) {
    return ReturnsWithin("ConnectAndHandshake", [this, port, secure] {
      return ConnectAndHandshake(&context_, L"127.0.0.1", port, secure, L"u", L"p");
    });
  }

  ExtractionContext context_;
};

TEST_F(ConnectDeadlineTest, TimeoutIsSetPerContext) {
  EXPECT_EQ(CDExtractionSetConnectTimeout(nullptr, 1000), code::kInvalidArgument);
  ExtractionContext other;
  EXPECT_EQ(other.connectTimeout, kDefaultConnectTimeout);
  EXPECT_EQ(context_.connectTimeout, std::chrono::milliseconds(kShortTimeoutMs));
  for (int restoring : {0, -1, -2147483647 - 1}) {
    EXPECT_EQ(CDExtractionSetConnectTimeout(&context_, 5), code::kOk);
    EXPECT_EQ(CDExtractionSetConnectTimeout(&context_, restoring), code::kOk);
    EXPECT_EQ(context_.connectTimeout, kDefaultConnectTimeout) << restoring;
  }
}

TEST_F(ConnectDeadlineTest, AddressThatDropsConnectionRequestsFailsAtTheDeadline) {
  FullBacklog blackhole;
  ASSERT_NE(blackhole.port(), 0);
  if (!blackhole.full()) GTEST_SKIP() << "this system completes every connection to a listener";
  EXPECT_EQ(ConnectWithin(blackhole.port(), 0), code::kConnectFailed);
  ASSERT_TRUE(context_.transport);
  EXPECT_FALSE(context_.transport->connected());
}

TEST_F(ConnectDeadlineTest, SilentTlsPeerFailsTheTlsHandshakeAtTheDeadline) {
  ScriptedPeer peer;
  std::thread acceptor([&] { peer.Accept(); });
  EXPECT_EQ(ConnectWithin(peer.port(), 1), code::kSslNotAvailable);
  acceptor.join();
  EXPECT_FALSE(context_.transport->connected());
}

#ifdef __linux__
constexpr const char* kInsideResolverNamespace = "MIRRANE_INSIDE_RESOLVER_NAMESPACE";

// A name lookup is bounded by the connect deadline: a resolver that takes every query and never
// answers ends the attempt at the deadline as a connection that failed, not as a name that is
// not known; a resolver that refuses its queries is a name not found. The test runs itself again
// inside a namespace whose resolver it plays.
TEST_F(ConnectDeadlineTest, NameLookupEndsAtTheDeadlineAndIsToldFromAnUnknownName) {
  if (std::getenv(kInsideResolverNamespace) == nullptr) {
    ResolverNamespace space;
    ASSERT_TRUE(space.ready()) << "cannot make a network namespace (ip netns, as root): "
                               << space.output();
    const int code =
        space.RunSelf(kInsideResolverNamespace,
                      "ConnectDeadlineTest.NameLookupEndsAtTheDeadlineAndIsToldFromAnUnknownName");
    EXPECT_EQ(code, 0) << space.output();
    return;
  }
  struct Case {
    const char* resolver;
    bool answers;  // the resolver's port takes the queries (and never answers them)
    ResultCode expected;
  };
  for (const Case& c :
       {Case{"silent", true, code::kConnectFailed}, Case{"refusing", false, code::kHostNotFound}}) {
    SCOPED_TRACE(c.resolver);
    SilentResolver resolver(c.answers);
    ASSERT_TRUE(resolver.ready());
    const auto start = std::chrono::steady_clock::now();
    const int result = ReturnsWithin("ConnectAndHandshake", [this] {
      return ConnectAndHandshake(&context_, L"device.mirrane.invalid", 9, 0, L"u", L"p");
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, c.expected);
    EXPECT_LT(took, std::chrono::seconds(10)) << "the deadline is " << kShortTimeoutMs << " ms";
    ASSERT_TRUE(context_.transport);
    EXPECT_FALSE(context_.transport->connected());
  }
}
#endif

// Where the device trickles its answer, and what the handshake gives when the deadline cuts it.
enum class Trickled { kVersionLine, kLoginStatus };

struct TrickleCase {
  const char* name;
  Trickled trickled;
  ResultCode expected;
};

std::ostream& operator<<(std::ostream& out, const TrickleCase& c) {
  return out << c.name;
}

class TrickleTest : public ConnectDeadlineTest,
                    public ::testing::WithParamInterface<TrickleCase> {};

// One byte every 4.5 seconds: each byte comes within the 5-second wait of its receive, so only
// the deadline ends the attempt.
TEST_P(TrickleTest, DeviceTricklingItsAnswerIsCutOffAtTheDeadline) {
  ScriptedPeer peer;
  std::atomic<bool> stop{false};
  std::thread device([&] {
    if (!peer.Accept()) return;
    std::string answer = kVersionLine;
    peer.Receive(kGreetingLength);
    if (GetParam().trickled == Trickled::kLoginStatus) {
      peer.Send(kVersionLine);
      peer.Receive(kVersionLine.size() + kLoginLength);
      answer = Bytes({0x00, 0x01, 0x00});
    }
    for (char byte : answer) {
      if (!peer.Send(std::string(1, byte))) return;
      for (int slept = 0; slept < 4500 && !stop.load(); slept += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (stop.load()) return;
    }
  });
  EXPECT_EQ(ConnectWithin(peer.port(), 0), GetParam().expected);
  stop.store(true);
  device.join();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TrickleTest,
    ::testing::Values(TrickleCase{"VersionLine", Trickled::kVersionLine, code::kDeviceNotSupported},
                      TrickleCase{"LoginStatus", Trickled::kLoginStatus, code::kReadTimeout}),
    [](const ::testing::TestParamInfo<TrickleCase>& info) { return info.param.name; });

}  // namespace
}  // namespace mirrane::testing
