// Why a connection attempt could not connect, as CDExtractionGetConnectFailure tells it after
// CDExtractionEstablishConnectionA: each cause made with real sockets (a closed port, a port
// that drops connection requests, names that do not resolve, TLS servers that fail the
// handshake or offer a certificate nobody trusts), and inside a network namespace of its own
// (Linux) a network without a route and a name server that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "mirrane/mirrane.h"
#include "tests/support/network_faults.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_test_server.h"

namespace mirrane::testing {
namespace {

constexpr int kConnectTimeoutMs = 1500;

// An image file to share, removed with the object.
class ImageFile {
 public:
  ImageFile() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() /
            ("mirrane-connect-failure-" + std::to_string(seed()) + ".iso");
    std::ofstream(path_, std::ios::binary) << std::string(2048 * 16, 'm');
  }
  ~ImageFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// What one attempt gave: its result code and the cause the library kept.
struct Outcome {
  int result = 0;
  int cause = -1;
  int certificateProblem = -1;
};

class ConnectFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartTestSockets();
    ASSERT_EQ(0, CDExtractionInitLibrary(1, 1));
    entry_ = CDExtractionCreateImageObjectA(image_.path().c_str(), MIRRANE_KIND_CDROM);
    ASSERT_NE(entry_, nullptr);
  }
  void TearDown() override {
    if (entry_ != nullptr) CDExtractionReleaseRedirectableObject(entry_);
    CDExtractionCleanupLibrary();
  }

  // One attempt of a fresh context, closed again afterwards.
  Outcome Attempt(const std::string& host, int port, bool secure) {
    ExtractionContext* context = CDExtractionInit();
    EXPECT_NE(context, nullptr);
    if (context == nullptr) return {};
    CDExtractionSetConnectTimeout(context, kConnectTimeoutMs);
    Outcome outcome;
    outcome.result = CDExtractionEstablishConnectionA(context, host.c_str(), port, secure ? 1 : 0,
                                                      "user", "password", 0, entry_, 0, nullptr);
    outcome.cause = CDExtractionGetConnectFailure(context);
    outcome.certificateProblem = CDExtractionGetCertificateProblem(context);
    CDExtractionCloseConnection(context);
    CDExtractionCleanup(context);
    return outcome;
  }

  ImageFile image_;
  RedirectableObject* entry_ = nullptr;
};

TEST_F(ConnectFailureTest, NoAttemptAndNullContextTellNoCause) {
  EXPECT_EQ(CDExtractionGetConnectFailure(nullptr), MIRRANE_CONNECT_OK);
  ExtractionContext* context = CDExtractionInit();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(CDExtractionGetConnectFailure(context), MIRRANE_CONNECT_OK);
  CDExtractionCleanup(context);
}

TEST_F(ConnectFailureTest, AClosedPortIsRefused) {
  const Outcome outcome = Attempt("127.0.0.1", TcpTestPeer::RefusedPort(), false);
  EXPECT_EQ(outcome.result, MIRRANE_E_CONNECT_FAILED);
  EXPECT_EQ(outcome.cause, MIRRANE_CONNECT_REFUSED);
}

TEST_F(ConnectFailureTest, APortThatDropsConnectionRequestsTimesOut) {
  FullBacklog blackhole;
  ASSERT_TRUE(blackhole.full()) << "the loopback listener's queue did not fill up";
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = Attempt("127.0.0.1", blackhole.port(), false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(outcome.result, MIRRANE_E_CONNECT_FAILED);
  EXPECT_EQ(outcome.cause, MIRRANE_CONNECT_TIMED_OUT);
}

// Brackets hold an IPv6 address, never a name: no lookup can find them.
TEST_F(ConnectFailureTest, AnInvalidNameIsUnknown) {
  for (const char* host : {"[device]", "[]", ""}) {
    SCOPED_TRACE(host);
    const Outcome outcome = Attempt(host, 443, false);
    EXPECT_EQ(outcome.result, MIRRANE_E_HOST_NOT_FOUND);
    EXPECT_EQ(outcome.cause, MIRRANE_CONNECT_NAME_UNKNOWN);
  }
}

TEST_F(ConnectFailureTest, AnUntrustedCertificateIsATlsFailure) {
  TestCertificates certificates;
  const CertificateFiles selfSigned = certificates.SelfSigned("127.0.0.1", "device");
  TlsTestServer::Options options;
  options.certificatePath = selfSigned.certificatePath;
  options.keyPath = selfSigned.keyPath;
  TlsTestServer server(options, [](ssl_st*) {});
  ASSERT_TRUE(server.listening());
  const Outcome outcome = Attempt("127.0.0.1", server.port(), true);
  server.Join();
  EXPECT_EQ(outcome.result, MIRRANE_E_CERTIFICATE_NOT_VERIFIED);
  EXPECT_EQ(outcome.cause, MIRRANE_CONNECT_TLS_FAILED);
  EXPECT_EQ(outcome.certificateProblem, MIRRANE_CERTIFICATE_UNKNOWN_ISSUER);
}

// A peer that takes the connection and closes it: with TLS the handshake fails; without it the
// connection stood, and what failed came after it (no cause of connecting).
TEST_F(ConnectFailureTest, APeerThatClosesFailsTheTlsHandshakeOrTheDeviceHandshake) {
  for (const bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "secure" : "plain");
    TcpTestPeer peer;
    ASSERT_TRUE(peer.listening());
    std::thread closer([&] {
      if (peer.Accept()) peer.CloseConnection();
    });
    const Outcome outcome = Attempt("127.0.0.1", peer.port(), secure);
    closer.join();
    if (secure) {
      EXPECT_EQ(outcome.result, MIRRANE_E_SSL_NOT_AVAILABLE);
      EXPECT_EQ(outcome.cause, MIRRANE_CONNECT_TLS_FAILED);
    } else {
      EXPECT_NE(outcome.result, 0);
      EXPECT_NE(outcome.result, MIRRANE_E_CONNECT_FAILED);
      EXPECT_EQ(outcome.cause, MIRRANE_CONNECT_OK);
    }
  }
}

// The cause is that of the context's last attempt: a failure after a refusal replaces it.
TEST_F(ConnectFailureTest, EachAttemptTellsItsOwnCause) {
  ExtractionContext* context = CDExtractionInit();
  ASSERT_NE(context, nullptr);
  CDExtractionSetConnectTimeout(context, kConnectTimeoutMs);
  const int refused = TcpTestPeer::RefusedPort();
  EXPECT_EQ(CDExtractionEstablishConnectionA(context, "127.0.0.1", refused, 0, "u", "p", 0, entry_,
                                             0, nullptr),
            MIRRANE_E_CONNECT_FAILED);
  EXPECT_EQ(CDExtractionGetConnectFailure(context), MIRRANE_CONNECT_REFUSED);
  CDExtractionCloseConnection(context);
  EXPECT_EQ(CDExtractionEstablishConnectionA(context, "[device]", 443, 0, "u", "p", 0, entry_, 0,
                                             nullptr),
            MIRRANE_E_HOST_NOT_FOUND);
  EXPECT_EQ(CDExtractionGetConnectFailure(context), MIRRANE_CONNECT_NAME_UNKNOWN);
  CDExtractionCloseConnection(context);
  CDExtractionCleanup(context);
}

#ifdef __linux__
constexpr const char* kInsideNamespace = "MIRRANE_INSIDE_CONNECT_FAILURE_NAMESPACE";

// In a network of its own with nothing but its loopback: an address off it has no route; a
// name server that takes the queries and never answers is no answer, one that refuses them
// makes the name unknown. The test runs itself again inside the namespace.
TEST_F(ConnectFailureTest, InANetworkOfItsOwnNoRouteAndNameServers) {
  if (std::getenv(kInsideNamespace) == nullptr) {
    ResolverNamespace space;
    ASSERT_TRUE(space.ready()) << "cannot make a network namespace (ip netns, as root): "
                               << space.output();
    EXPECT_EQ(space.RunSelf(kInsideNamespace,
                            "ConnectFailureTest.InANetworkOfItsOwnNoRouteAndNameServers"),
              0)
        << space.output();
    return;
  }
  {
    SCOPED_TRACE("no route");
    const Outcome outcome = Attempt("192.0.2.1", 443, false);
    EXPECT_EQ(outcome.result, MIRRANE_E_CONNECT_FAILED);
    EXPECT_EQ(outcome.cause, MIRRANE_CONNECT_UNREACHABLE);
  }
  struct Case {
    const char* resolver;
    bool answers;
    int result;
    int cause;
  };
  for (const Case& c :
       {Case{"silent", true, MIRRANE_E_CONNECT_FAILED, MIRRANE_CONNECT_NAME_NOT_ANSWERED},
        Case{"refusing", false, MIRRANE_E_HOST_NOT_FOUND, MIRRANE_CONNECT_NAME_UNKNOWN}}) {
    SCOPED_TRACE(c.resolver);
    SilentResolver resolver(c.answers);
    ASSERT_TRUE(resolver.ready());
    const Outcome outcome = Attempt("device.mirrane.invalid", 443, false);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.cause, c.cause);
  }
}
#endif

}  // namespace
}  // namespace mirrane::testing
