// Addresses of both families: numeric IPv4 and IPv6 text, names, connecting to each address of a
// host in turn, and the TLS certificate checked against an IPv6 address.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "platform/fault_injection.h"
#include "platform/socket.h"
#include "tests/support/network_faults.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_test_server.h"
#include "transport/tcp_transport.h"
#include "transport/tls_transport.h"
#include "transport/tls_trust.h"

namespace mirrane {
namespace {

using platform::AddressFamily;
using platform::IpAddress;
using Clock = std::chrono::steady_clock;

// Checks address parsing, name resolution and connecting over TCP and TLS, with peers on the
// machine's own loopback addresses. In the TCP tests that use a Listener, the client connects
// first and AcceptAndSend runs after it in the same thread, since the system completes a
// connection to a listening socket before anyone accepts it. The bytes read back then show that
// the connection reached that listener. The TLS fixture shares one set of certificates and starts
// a new server for each connection. Rounds that need ::1 are skipped where the machine lacks it.
constexpr auto kGenerous = std::chrono::seconds(10);

// A listener on `address`, closed with the object; not listening when the system has no such
// address (no IPv6 loopback).
class Listener {
 public:
  explicit Listener(const std::string& address) {
    testing::StartTestSockets();
    // Port 0 lets the system pick a free port, which comes back in port_. Clients must therefore
    // ask port() and cannot assume a number. A failure is kept as text for the skip or assertion
    // message, since a constructor has no result to return.
    socket_ = platform::Listen(address, 0, &port_, &failure_);
  }
  ~Listener() {
    // accepted_ is still kInvalidSocket here when AcceptAndSend was not called or got no
    // connection.
    platform::CloseSocket(accepted_);
    platform::CloseSocket(socket_);
  }
  // A copy would hold the same two handles and close them a second time.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool listening() const { return socket_ != platform::kInvalidSocket; }
  std::uint16_t port() const { return port_; }
  const std::string& failure() const { return failure_; }
  // Accepts one connection and sends `bytes` on it.
  bool AcceptAndSend(const std::string& bytes) {
    // A listening socket turns readable when a connection is waiting. The wait is bounded, so a
    // client that never arrives gives false instead of blocking in Accept.
    if (platform::WaitReadable(socket_, 10, 0) <= 0) return false;
    // There is room for one connection only, and the destructor closes just that one, so call this
    // once per Listener. Tests that loop make a new Listener in each round.
    accepted_ = platform::Accept(socket_);
    return accepted_ != platform::kInvalidSocket &&
           platform::Send(accepted_, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
  }

 private:
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  platform::SocketHandle accepted_ = platform::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::string failure_;
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the helper and let the test run on. Use it directly in a test body; in a
// loop it ends the whole test, not just the round.
#define SKIP_WITHOUT_IPV6_LOOPBACK(listener)                                             \
  if (!(listener).listening()) {                                                         \
    GTEST_SKIP() << "this machine has no IPv6 loopback (::1): " << (listener).failure(); \
  }

IpAddress Ipv6Loopback() {
  IpAddress address;
  address.family = AddressFamily::kIpv6;
  // Fifteen zero bytes and a final 1 are ::1 in network order. The other bytes are not set here,
  // so this relies on a new IpAddress starting out zeroed.
  address.bytes[15] = 1;
  return address;
}

// When numeric is false the test stops after the parse result, so the remaining fields of such a
// row are only fillers.
struct ParseCase {
  const char* text;
  bool numeric;
  AddressFamily family;
  const char* canonical;  // AddressText of the result
  std::uint32_t scopeId;
};

TEST(IpAddressTest, NumericTextOfBothFamilies) {
  // In "0177.0.0.1" the leading 0 marks octal, and 0177 is 127. In "0x7f.1" the last part fills
  // all the bytes left over, so 1 becomes 0.0.1 and the whole is 127.0.0.1. Brackets count only as
  // a complete pair around an IPv6 address, and nine groups are one more than IPv6 has.
  const ParseCase cases[] = {
      {"127.0.0.1", true, AddressFamily::kIpv4, "127.0.0.1", 0},
      // inet_addr's other forms: octal and hexadecimal parts, fewer than four parts.
      {"0177.0.0.1", true, AddressFamily::kIpv4, "127.0.0.1", 0},
      {"0x7f.1", true, AddressFamily::kIpv4, "127.0.0.1", 0},
      {"127.1", true, AddressFamily::kIpv4, "127.0.0.1", 0},
      {"192.0.2.1", true, AddressFamily::kIpv4, "192.0.2.1", 0},
      {"255.255.255.255", true, AddressFamily::kIpv4, "255.255.255.255", 0},
      {"::1", true, AddressFamily::kIpv6, "::1", 0},
      {"[::1]", true, AddressFamily::kIpv6, "::1", 0},
      {"2001:DB8:0:0:0:0:0:1", true, AddressFamily::kIpv6, "2001:db8::1", 0},
      {"[fe80::1%3]", true, AddressFamily::kIpv6, "fe80::1", 3},
      {"::ffff:192.0.2.1", true, AddressFamily::kIpv6, "::ffff:192.0.2.1", 0},
      {"localhost", false, AddressFamily::kIpv4, "", 0},
      {"device.example", false, AddressFamily::kIpv4, "", 0},
      {"", false, AddressFamily::kIpv4, "", 0},
      {"[]", false, AddressFamily::kIpv4, "", 0},
      {"[127.0.0.1]", false, AddressFamily::kIpv4, "", 0},
      {"[::1", false, AddressFamily::kIpv4, "", 0},
      {"::1]", false, AddressFamily::kIpv4, "", 0},
      {"1:2:3:4:5:6:7:8:9", false, AddressFamily::kIpv4, "", 0},
  };
  // No Listener is made in this test, so the sockets that its constructor would start are started
  // here.
  testing::StartTestSockets();
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    IpAddress address;
    ASSERT_EQ(platform::ParseIpAddress(c.text, &address), c.numeric);
    if (!c.numeric) continue;
    EXPECT_EQ(address.family, c.family);
    EXPECT_EQ(address.size(), c.family == AddressFamily::kIpv4 ? 4u : 16u);
    // The text leaves out the scope: "[fe80::1%3]" comes back as "fe80::1", and the 3 is found
    // only in scopeId, which is why that is compared separately.
    EXPECT_EQ(platform::AddressText(address), c.canonical);
    EXPECT_EQ(address.scopeId, c.scopeId);
  }
}

TEST(IpAddressTest, NumericHostIsNotLookedUp) {
  testing::StartTestSockets();
  std::vector<IpAddress> addresses;
  ASSERT_EQ(platform::Resolve("[::1]", &addresses), platform::ResolveResult::kOk);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0], Ipv6Loopback());
  // The vector still holds ::1 from the call before. A size of 1 afterwards shows that Resolve
  // replaces the contents and does not append to them.
  ASSERT_EQ(platform::Resolve("0x7f.1", &addresses), platform::ResolveResult::kOk);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(platform::AddressText(addresses[0]), "127.0.0.1");
  EXPECT_EQ(platform::Resolve("", &addresses), platform::ResolveResult::kNotFound);
  EXPECT_EQ(platform::Resolve("[127.0.0.1]", &addresses), platform::ResolveResult::kNotFound);
  // Brackets are not stripped to look up the name inside: localhost alone resolves, but in
  // brackets it is not found.
  EXPECT_EQ(platform::Resolve("[localhost]", &addresses), platform::ResolveResult::kNotFound);
  // The top-level domain "invalid" is reserved and never registered, so the lookup fails whatever
  // network the test runs on.
  EXPECT_EQ(platform::Resolve("no-such-host.invalid", &addresses),
            platform::ResolveResult::kNotFound);
}

TEST(IpAddressTest, LocalhostResolvesToLoopback) {
  testing::StartTestSockets();
  std::vector<IpAddress> addresses;
  ASSERT_EQ(platform::Resolve("localhost", &addresses), platform::ResolveResult::kOk);
  ASSERT_FALSE(addresses.empty());
  for (const IpAddress& address : addresses) {
    const std::string text = platform::AddressText(address);
    EXPECT_TRUE(text == "::1" || text.rfind("127.", 0) == 0) << text;
  }
}

// The loop over a host's addresses, given the addresses.
TEST(ConnectToAnyTest, RefusedAddressFirstThenTheOneThatListens) {
  Listener listener("127.0.0.1");
  ASSERT_TRUE(listener.listening()) << listener.failure();
  // 127.0.0.2 is loopback too, but nothing listens there on the port.
  const std::vector<IpAddress> addresses = {IpAddress::Ipv4(0x0200007F),
                                            IpAddress::Ipv4(0x0100007F)};
  platform::SocketHandle socket = platform::kInvalidSocket;
  ASSERT_EQ(platform::ConnectToAny(addresses, listener.port(), Clock::now() + kGenerous, &socket),
            platform::ConnectResult::kConnected);
  ASSERT_TRUE(listener.AcceptAndSend("x"));
  char byte = 0;
  EXPECT_EQ(platform::Receive(socket, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  platform::CloseSocket(socket);
}

TEST(ConnectToAnyTest, EveryAddressRefusedIsFailed) {
  testing::StartTestSockets();
  const std::uint16_t port = testing::TcpTestPeer::RefusedPort();
  // The lowest byte of the number is the first part of the address: 0x0200007F holds 7F, 00, 00,
  // 02 from the low end up, which is 127.0.0.2.
  const std::vector<IpAddress> addresses = {IpAddress::Ipv4(0x0200007F),
                                            IpAddress::Ipv4(0x0100007F)};
  // Starts as something other than kInvalidSocket, so that the check below proves the failed call
  // wrote to it.
  platform::SocketHandle socket = 7;
  EXPECT_EQ(platform::ConnectToAny(addresses, port, Clock::now() + kGenerous, &socket),
            platform::ConnectResult::kFailed);
  EXPECT_EQ(socket, platform::kInvalidSocket);
  // With no addresses no socket is ever made, so the result is kNoSocket and not kFailed, which
  // means that addresses were tried in vain.
  EXPECT_EQ(platform::ConnectToAny({}, port, Clock::now() + kGenerous, &socket),
            platform::ConnectResult::kNoSocket);
}

// Why every address failed: a refusal outweighs an address that dropped the request (some host
// answered there), in whichever order they come; one that drops alone has timed out.
TEST(ConnectToAnyTest, TheMostTellingCauseOfTheFailedAddressesIsKept) {
  testing::FullBacklog dropping;  // on 127.0.0.1
  // Without a full queue the system would complete the connection, and the address would accept
  // instead of dropping.
  ASSERT_TRUE(dropping.full()) << "the loopback listener's queue did not fill up";
  const IpAddress drops = IpAddress::Ipv4(0x0100007F);
  const IpAddress refuses = IpAddress::Ipv4(0x0200007F);  // nothing listens on 127.0.0.2
  struct Case {
    const char* name;
    std::vector<IpAddress> addresses;
    platform::ConnectError expected;
  };
  const Case cases[] = {
      {"dropping alone", {drops}, platform::ConnectError::kTimedOut},
      {"dropping, then refused", {drops, refuses}, platform::ConnectError::kRefused},
      {"refused, then dropping", {refuses, drops}, platform::ConnectError::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SocketHandle socket = platform::kInvalidSocket;
    platform::ConnectError why = platform::ConnectError::kNone;
    // Each case gets its own deadline, kept short because a dropping address is only given up when
    // time runs out. In "dropping, then refused" the first address must not use up all 1500
    // milliseconds: the refusal can only be seen if there is time left to try the second.
    EXPECT_EQ(platform::ConnectToAny(c.addresses, dropping.port(),
                                     Clock::now() + std::chrono::milliseconds(1500), &socket, &why),
              platform::ConnectResult::kFailed);
    EXPECT_EQ(why, c.expected);
    EXPECT_EQ(socket, platform::kInvalidSocket);
  }
}

// A family whose socket cannot be made leaves the next address to try; no socket at all is
// kNoSocket, told apart from refusals.
TEST(ConnectToAnyTest, AddressWhoseSocketCannotBeMadeIsPassedOver) {
  namespace faults = platform::faults;
  Listener listener("127.0.0.1");
  ASSERT_TRUE(listener.listening()) << listener.failure();
  // The same good address stands twice. The first entry loses its socket to the injected fault and
  // the second connects, so only the missing socket can make the difference.
  const std::vector<IpAddress> addresses = {IpAddress::Ipv4(0x0100007F),
                                            IpAddress::Ipv4(0x0100007F)};
  platform::SocketHandle socket = platform::kInvalidSocket;
  {
    faults::Domain domain;
    faults::Plan plan;
    plan.kind = faults::Kind::kSocket;
    plan.index = 0;  // the first socket
    // Armed after the listener has its own socket and just before the call, so that index 0 means
    // the first socket ConnectToAny makes.
    faults::Arm(plan);
    const auto result =
        platform::ConnectToAny(addresses, listener.port(), Clock::now() + kGenerous, &socket);
    const faults::Report report = faults::Disarm();
    ASSERT_EQ(result, platform::ConnectResult::kConnected);
    // Shows that the fault really struck. Without this the test would also pass if the first
    // address had simply connected.
    ASSERT_EQ(report.failed, faults::Call::kSocketCreate);
  }
  platform::CloseSocket(socket);
  {
    faults::Domain domain;
    faults::Plan plan;
    plan.kind = faults::Kind::kSocket;
    plan.index = 0;
    faults::Arm(plan);
    // With a single address there is no next one to fall back on, so the same fault now decides
    // the result.
    const std::vector<IpAddress> one = {IpAddress::Ipv4(0x0100007F)};
    const auto result =
        platform::ConnectToAny(one, listener.port(), Clock::now() + kGenerous, &socket);
    faults::Disarm();
    EXPECT_EQ(result, platform::ConnectResult::kNoSocket);
  }
}

TEST(TcpAddressTest, ConnectsOverIpv6Loopback) {
  for (const wchar_t* host : {L"::1", L"[::1]"}) {
    // Widths are converted character by character, which is enough for the plain ASCII hosts used
    // here.
    SCOPED_TRACE(std::string(host, host + std::wcslen(host)));
    Listener listener("::1");
    SKIP_WITHOUT_IPV6_LOOPBACK(listener);
    IOManagerNetwork transport;
    ASSERT_EQ(transport.Connect(host, listener.port()), code::kOk);
    ASSERT_TRUE(listener.AcceptAndSend("six"));
    char buffer[3];
    ASSERT_EQ(transport.ReadExact(buffer, 3, 5), code::kOk);
    EXPECT_EQ(std::string(buffer, 3), "six");
    EXPECT_EQ(transport.Disconnect(), code::kOk);
  }
}

// "localhost" may give ::1 before 127.0.0.1; a listener on one of them is found either way.
TEST(TcpAddressTest, ConnectsByName) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    Listener listener(address);
    // Goes on to the next address instead of skipping the test, so a round over IPv4 still counts
    // on a machine without ::1.
    if (!listener.listening()) continue;  // no IPv6 loopback
    std::vector<IpAddress> resolved;
    ASSERT_EQ(platform::Resolve("localhost", &resolved), platform::ResolveResult::kOk);
    IpAddress listened;
    ASSERT_TRUE(platform::ParseIpAddress(address, &listened));
    if (std::find(resolved.begin(), resolved.end(), listened) == resolved.end()) continue;
    IOManagerNetwork transport;
    ASSERT_EQ(transport.Connect(L"localhost", listener.port()), code::kOk);
    ASSERT_TRUE(listener.AcceptAndSend("n"));
    char byte = 0;
    ASSERT_EQ(transport.ReadExact(&byte, 1, 5), code::kOk);
    EXPECT_EQ(byte, 'n');
  }
}

TEST(TcpAddressTest, RefusedEverywhereAndUnknownHosts) {
  testing::StartTestSockets();
  IOManagerNetwork transport;
  // An unclosed bracket is neither a numeric address nor a name, so it is reported like an unknown
  // host. kConnectFailed is for hosts that resolve but cannot be reached.
  EXPECT_EQ(transport.Connect(L"[::1", 443), code::kHostNotFound);
  EXPECT_EQ(transport.Connect(L"no-such-host.invalid", 443), code::kHostNotFound);
  EXPECT_EQ(transport.Connect(L"localhost", testing::TcpTestPeer::RefusedPort()),
            code::kConnectFailed);
  // The same transport went through three failed attempts; none may leave it connected or holding
  // a socket.
  EXPECT_FALSE(transport.connected());
  EXPECT_EQ(transport.socketHandle(), platform::kInvalidSocket);
}

// The certificate of a device on ::1 names the address; it is checked against the address
// connected to, however the address was written.
class TlsIpv6Test : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The certificates are owned through a static
  // pointer and live until TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    testing::StartTestSockets();
    certificates_ = new testing::TestCertificates();
    ipv6Leaf_ = certificates_->IssueLeaf("::1", "ipv6-leaf");
    // Issued by the same authority as the IPv6 leaf, so when a client refuses it on ::1 the reason
    // is the address it names and not its issuer.
    ipv4Leaf_ = certificates_->IssueLeaf("127.0.0.1", "ipv4-leaf");
  }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  // What connecting gave; nothing when the machine has no IPv6 loopback.
  static std::optional<ResultCode> ConnectTo(const wchar_t* host,
                                             const testing::CertificateFiles& served) {
    testing::TlsTestServer::Options options;
    options.certificatePath = served.certificatePath;
    options.keyPath = served.keyPath;
    options.address = "::1";
    // The server writes first and then waits for one byte. The client reads "v6", sends "!" to
    // release that wait, and only then disconnects, so neither side leaves while the other still
    // expects data.
    testing::TlsTestServer server(options, [](ssl_st* ssl) {
      testing::TlsTestServer::Write(ssl, "v6");
      testing::TlsTestServer::Read(ssl, 1);
    });
    if (!server.listening()) return std::nullopt;
    TlsTrust trust;
    std::string pem;
    const std::string& path = certificates_->ca().certificatePath;
    // The checks in this function are EXPECT and not ASSERT, because ASSERT returns without a
    // value and so fits only functions returning void.
    EXPECT_TRUE(ReadCaFile(std::wstring(path.begin(), path.end()), &pem));
    trust.caCertificates = pem;
    IOManagerSSL transport(trust);
    const ResultCode result = transport.Connect(host, server.port());
    if (result == code::kOk) {
      char buffer[2];
      EXPECT_EQ(transport.ReadExact(buffer, 2, 5), code::kOk);
      EXPECT_EQ(std::string(buffer, 2), "v6");
      EXPECT_EQ(transport.WriteAll("!", 1), code::kOk);
      EXPECT_EQ(transport.Disconnect(), code::kOk);
    }
    // Reached on success and on refusal alike, so the server has finished before the next case
    // starts its own.
    server.Join();
    return result;
  }

  static testing::TestCertificates* certificates_;
  static testing::CertificateFiles ipv6Leaf_;
  static testing::CertificateFiles ipv4Leaf_;
};

testing::TestCertificates* TlsIpv6Test::certificates_ = nullptr;
testing::CertificateFiles TlsIpv6Test::ipv6Leaf_;
testing::CertificateFiles TlsIpv6Test::ipv4Leaf_;

TEST_F(TlsIpv6Test, CertificateForTheAddressConnectedTo) {
  struct Case {
    const wchar_t* host;
    const testing::CertificateFiles* served;
    ResultCode expected;
  };
  // The long form 0:0:0:0:0:0:0:1 is the same 16 bytes as ::1, so the certificate must match it
  // although the text differs. The rows point at the static leaves, which SetUpTestSuite has
  // filled by now.
  const Case cases[] = {
      {L"::1", &ipv6Leaf_, code::kOk},
      {L"[::1]", &ipv6Leaf_, code::kOk},
      {L"0:0:0:0:0:0:0:1", &ipv6Leaf_, code::kOk},
      // A certificate for another address is refused.
      {L"::1", &ipv4Leaf_, code::kCertificateNotVerified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host, c.host + std::wcslen(c.host)));
    const std::optional<ResultCode> result = ConnectTo(c.host, *c.served);
    // An empty result means that the server could not listen on ::1. The skip is made here because
    // ConnectTo cannot end the test that calls it.
    if (!result) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    EXPECT_EQ(*result, c.expected);
  }
}

}  // namespace
}  // namespace mirrane
