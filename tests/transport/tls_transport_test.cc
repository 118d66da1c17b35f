// The secure transport against a real TLS server on loopback, with certificates made here.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result_code.h"
#include "platform/trust_roots.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/test_certificates.h"
#include "tests/support/thread_waits.h"
#include "tests/support/tls_test_server.h"
#include "transport/tls_fingerprint.h"
#include "transport/tls_transport.h"

namespace mirrane {
namespace {

using testing::CertificateFiles;
using testing::TcpTestPeer;
using testing::TestCertificates;
using testing::TlsTestServer;
using Clock = std::chrono::steady_clock;

// The certificates of a CA file, read as setting the file reads them.
std::string CaCertificates(const std::string& path) {
  std::string pem;
  // A failed read is recorded with its path, and the caller goes on with whatever `pem` holds.
  EXPECT_TRUE(ReadCaFile(std::wstring(path.begin(), path.end()), &pem)) << path;
  return pem;
}

// The certificates are costly to make and are shared by the whole suite; the tests only read them.
// A test fills a TlsTrust, gives it to a transport and connects to a TlsTestServer, whose session
// function plays the device on the other end.
class TlsTransportTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once for each suite built on the fixture, so TlsTransportTest and
  // TlsTrustTest each get certificates of their own. The teardown must therefore free the old set.
  static void SetUpTestSuite() {
    testing::StartTestSockets();
    certificates_ = new TestCertificates();
    ipLeaf_ = certificates_->IssueLeaf("127.0.0.1", "ip-leaf");
    nameLeaf_ = certificates_->IssueLeaf("localhost", "name-leaf");
    wrongLeaf_ = certificates_->IssueLeaf("device.example", "wrong-leaf");
    selfSigned_ = certificates_->SelfSigned("127.0.0.1", "self-signed");
  }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  static TlsTestServer::Options Serving(const CertificateFiles& files) {
    TlsTestServer::Options options;
    options.certificatePath = files.certificatePath;
    options.keyPath = files.keyPath;
    return options;
  }

  // Connects a transport that trusts the test CA to a server whose session is `session`.
  std::unique_ptr<TlsTestServer> ConnectTrusted(IOManagerSSL& transport,
                                                TlsTestServer::Session session) {
    auto server = std::make_unique<TlsTestServer>(Serving(ipLeaf_), std::move(session));
    // A fatal ASSERT needs a function that returns void, so a failed connect is only recorded here
    // and the test goes on.
    EXPECT_EQ(transport.Connect(L"127.0.0.1", server->port()), code::kOk);
    return server;
  }

  static TestCertificates* certificates_;
  static CertificateFiles ipLeaf_;
  static CertificateFiles nameLeaf_;
  static CertificateFiles wrongLeaf_;
  static CertificateFiles selfSigned_;
};

// Null until SetUpTestSuite has run, so nothing may use the certificates during static
// initialisation, the parameter lists below included. That is why the cases name a certificate by
// enum.
TestCertificates* TlsTransportTest::certificates_ = nullptr;
CertificateFiles TlsTransportTest::ipLeaf_;
CertificateFiles TlsTransportTest::nameLeaf_;
CertificateFiles TlsTransportTest::wrongLeaf_;
CertificateFiles TlsTransportTest::selfSigned_;

// Which certificate the server shows, how the client trusts, and what Connect returns.
enum class Served { kIpLeaf, kNameLeaf, kWrongLeaf, kSelfSigned };
enum class Trusting {
  kSystemOnly,
  kCaFile,
  kPinOffered,
  kPinOther,
  kCaFileAndPinOffered,
  kCaFileAndPinOther,
  kAllowUnverified
};
// The label becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct TrustCase {
  const char* label;
  Served served;
  const wchar_t* host;
  Trusting trusting;
  ResultCode expected;
};

class TlsTrustTest : public TlsTransportTest, public ::testing::WithParamInterface<TrustCase> {
 protected:
  const CertificateFiles& ServedFiles() const {
    switch (GetParam().served) {
      case Served::kIpLeaf:
        return ipLeaf_;
      case Served::kNameLeaf:
        return nameLeaf_;
      case Served::kWrongLeaf:
        return wrongLeaf_;
      case Served::kSelfSigned:
        // Leaves the switch for the return below it, which gives the function a value on every
        // path.
        break;
    }
    return selfSigned_;
  }
};

TEST_P(TlsTrustTest, DecidesOnTheOfferedCertificate) {
  const TrustCase& c = GetParam();
  const CertificateFiles& served = ServedFiles();
  // Declared before the transport, so that it outlives it: the transport works on this object and
  // writes the offered fingerprint back into it.
  TlsTrust trust;
  switch (c.trusting) {
    case Trusting::kSystemOnly:
      break;
    case Trusting::kCaFile:
      trust.caCertificates = CaCertificates(certificates_->ca().certificatePath);
      break;
    case Trusting::kPinOffered:
      trust.pinnedSha256 = served.sha256;
      break;
    case Trusting::kPinOther:
      // The CA's own fingerprint is well formed but belongs to a certificate other than the one
      // served. Together with the CA file it also shows that pinning an issuer does not accept its
      // leaves.
      trust.pinnedSha256 = certificates_->ca().sha256;
      break;
    case Trusting::kCaFileAndPinOffered:
      trust.caCertificates = CaCertificates(certificates_->ca().certificatePath);
      trust.pinnedSha256 = served.sha256;
      break;
    case Trusting::kCaFileAndPinOther:
      trust.caCertificates = CaCertificates(certificates_->ca().certificatePath);
      trust.pinnedSha256 = certificates_->ca().sha256;
      break;
    case Trusting::kAllowUnverified:
      trust.allowUnverified = true;
      break;
  }
  std::string greeting;
  TlsTestServer server(Serving(served), [](ssl_st* ssl) {
    TlsTestServer::Write(ssl, "hello");
    TlsTestServer::Read(ssl, 3);
  });
  IOManagerSSL transport(trust);
  ASSERT_EQ(transport.Connect(c.host, server.port()), c.expected);
  EXPECT_EQ(transport.connected(), c.expected == code::kOk);
  // The offered certificate's fingerprint is readable either way.
  EXPECT_EQ(trust.offeredSha256, served.sha256);
  EXPECT_EQ(trust.offeredSha256Wide, std::wstring(served.sha256.begin(), served.sha256.end()));
  if (c.expected == code::kOk) {
    char buffer[5];
    ASSERT_EQ(transport.ReadExact(buffer, 5, 5), code::kOk);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    // These are the three bytes that the session's Read waits for, so the server can finish.
    EXPECT_EQ(transport.WriteAll("bye", 3), code::kOk);
    EXPECT_EQ(transport.Disconnect(), code::kOk);
  } else {
    // A refused certificate must not leave an open socket behind, and there is nothing to
    // disconnect.
    EXPECT_EQ(transport.socketHandle(), platform::kInvalidSocket);
    EXPECT_EQ(transport.Disconnect(), code::kNotConnected);
  }
  server.Join();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsTrustTest,
    ::testing::Values(
        TrustCase{"CaSignedIpAddress", Served::kIpLeaf, L"127.0.0.1", Trusting::kCaFile, code::kOk},
        // The certificate is checked against the address connected to, however
        // the address was written.
        TrustCase{"AddressWithOctalPart", Served::kIpLeaf, L"0177.0.0.1", Trusting::kCaFile,
                  code::kOk},
        TrustCase{"AddressInTwoParts", Served::kIpLeaf, L"127.1", Trusting::kCaFile, code::kOk},
        TrustCase{"CaSignedHostName", Served::kNameLeaf, L"localhost", Trusting::kCaFile,
                  code::kOk},
        TrustCase{"CaSignedWrongHost", Served::kWrongLeaf, L"127.0.0.1", Trusting::kCaFile,
                  code::kCertificateNotVerified},
        TrustCase{"NameCertificateForAddress", Served::kNameLeaf, L"127.0.0.1", Trusting::kCaFile,
                  code::kCertificateNotVerified},
        TrustCase{"UnknownCa", Served::kIpLeaf, L"127.0.0.1", Trusting::kSystemOnly,
                  code::kCertificateNotVerified},
        TrustCase{"SelfSigned", Served::kSelfSigned, L"127.0.0.1", Trusting::kCaFile,
                  code::kCertificateNotVerified},
        TrustCase{"SelfSignedPinned", Served::kSelfSigned, L"127.0.0.1", Trusting::kPinOffered,
                  code::kOk},
        TrustCase{"SelfSignedOtherPin", Served::kSelfSigned, L"127.0.0.1", Trusting::kPinOther,
                  code::kCertificateNotVerified},
        TrustCase{"WrongHostPinned", Served::kWrongLeaf, L"127.0.0.1", Trusting::kPinOffered,
                  code::kOk},
        TrustCase{"SelfSignedAllowed", Served::kSelfSigned, L"127.0.0.1",
                  Trusting::kAllowUnverified, code::kOk},
        // A pin restricts: with a CA file too, only the pinned certificate is accepted.
        TrustCase{"CaSignedAndPinned", Served::kIpLeaf, L"127.0.0.1",
                  Trusting::kCaFileAndPinOffered, code::kOk},
        TrustCase{"CaSignedOtherPin", Served::kIpLeaf, L"127.0.0.1", Trusting::kCaFileAndPinOther,
                  code::kCertificateNotVerified}),
    [](const ::testing::TestParamInfo<TrustCase>& info) { return info.param.label; });

TEST_F(TlsTransportTest, OldProtocolVersionIsRefused) {
  TlsTestServer::Options options = Serving(ipLeaf_);
  // With both bounds at TLS 1.0 the server can offer nothing newer.
  options.minVersion = TLS1_VERSION;
  options.maxVersion = TLS1_VERSION;
  TlsTestServer server(options, nullptr);
  TlsTrust trust;
  // Any certificate would do, so the refusal cannot come from verification. The same holds for the
  // plain-text peer in the next test.
  trust.allowUnverified = true;
  IOManagerSSL transport(trust);
  EXPECT_EQ(transport.Connect(L"127.0.0.1", server.port()), code::kSslNotAvailable);
  EXPECT_FALSE(transport.connected());
  EXPECT_FALSE(server.Join());
}

TEST_F(TlsTransportTest, PeerThatDoesNotSpeakTls) {
  TcpTestPeer peer;
  std::thread plain([&peer] {
    if (!peer.Accept()) return;
    peer.Send("220 plain text service ready\r\n");
    // Waits for a byte from the client, so that the connection is not closed before the handshake
    // has begun.
    peer.Receive(1);
    peer.CloseConnection();
  });
  TlsTrust trust;
  trust.allowUnverified = true;
  IOManagerSSL transport(trust);
  EXPECT_EQ(transport.Connect(L"127.0.0.1", peer.port()), code::kSslNotAvailable);
  EXPECT_FALSE(transport.connected());
  EXPECT_EQ(transport.socketHandle(), platform::kInvalidSocket);
  // The handshake broke off before a certificate arrived, so there is no fingerprint to show.
  EXPECT_TRUE(trust.offeredSha256.empty());
  plain.join();
}

TEST_F(TlsTransportTest, SilentPeerEndsTheHandshakeAfterItsLimit) {
  // This peer listens but never accepts. The system completes the TCP connection from the listen
  // queue, so Connect gets as far as the handshake and then hears nothing.
  TcpTestPeer peer;
  IOManagerSSL transport;
  transport.set_handshake_timeout_milliseconds(300);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(transport.Connect(L"127.0.0.1", peer.port()), code::kSslNotAvailable);
  // Far above the limit of 300 ms, to leave room for a slow machine, yet it still catches a wait
  // without end.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(transport.connected());
}

TEST_F(TlsTransportTest, ConnectFailuresBeforeTheHandshake) {
  IOManagerSSL unresolved;
  // The .invalid domain is reserved and never resolves. Failures of this stage keep the codes of
  // the plain transport instead of kSslNotAvailable.
  EXPECT_EQ(unresolved.Connect(L"no-such-device.invalid", 443), code::kHostNotFound);
  EXPECT_FALSE(unresolved.connected());
  IOManagerSSL refused;
  EXPECT_EQ(refused.Connect(L"127.0.0.1", TcpTestPeer::RefusedPort()), code::kConnectFailed);
  EXPECT_FALSE(refused.connected());
  IOManagerSSL never;
  EXPECT_EQ(never.Disconnect(), code::kNotConnected);
}

TEST_F(TlsTransportTest, OneSharedContext) {
  const void* first = IOManagerSSL::SharedContext();
  ASSERT_NE(first, nullptr);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element without a lock, and the
  // elements are read only after the joins.
  std::vector<const void*> seen(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&seen, i] {
      IOManagerSSL transport;
      seen[i] = IOManagerSSL::SharedContext();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const void* context : seen) EXPECT_EQ(context, first);
}

TEST_F(TlsTransportTest, RecordLargerThanTheReadMakesPollAnswerAtOnce) {
  TlsTrust trust;
  trust.caCertificates = CaCertificates(certificates_->ca().certificatePath);
  IOManagerSSL transport(trust);
  auto server = ConnectTrusted(transport, [](ssl_st* ssl) {
    // Reading 4 of the 10 bytes makes the library decrypt the whole record, which leaves "456789"
    // in its memory. A poll of the socket alone would miss them.
    TlsTestServer::Write(ssl, "0123456789");  // one record
    TlsTestServer::Read(ssl, 3);              // until the client is done
  });
  char buffer[10] = {};
  ASSERT_EQ(transport.ReadExact(buffer, 4, 5), code::kOk);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  // The rest is inside the TLS library, not on the socket.
  Clock::time_point start = Clock::now();
  EXPECT_TRUE(transport.Poll(0, 0));
  // A poll that looked only at the socket could sit here for the full 30 seconds.
  EXPECT_TRUE(transport.Poll(30, 0));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  std::uint8_t byte = 0;
  ASSERT_EQ(transport.PeekByte(&byte), code::kOk);
  EXPECT_EQ(byte, '4');
  ASSERT_EQ(transport.ReadExact(buffer, 6, 0), code::kOk);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  // All ten bytes are taken, so Poll must stop reporting data that it found inside the library.
  EXPECT_FALSE(transport.Poll(0, 10000));
  EXPECT_EQ(transport.WriteAll("end", 3), code::kOk);
  EXPECT_EQ(transport.Disconnect(), code::kOk);
}

TEST_F(TlsTransportTest, PeerClosingMidMessageIsConnectionClosed) {
  TlsTrust trust;
  trust.caCertificates = CaCertificates(certificates_->ca().certificatePath);
  // OpenSSL tells an announced end from a cut stream, but callers get the same code for both.
  for (bool orderly : {true, false}) {
    SCOPED_TRACE(orderly ? "close_notify" : "end of stream");
    IOManagerSSL transport(trust);
    auto server = ConnectTrusted(transport, [orderly](ssl_st* ssl) {
      TlsTestServer::Write(ssl, "abc");
      // Ends the TCP stream under the TLS session, so no close_notify goes out first.
      if (!orderly) platform::ShutdownSocket(SSL_get_fd(ssl));
    });
    char buffer[8];
    EXPECT_EQ(transport.ReadExact(buffer, 8, 5), code::kConnectionClosed);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(transport.Disconnect(), code::kOk);
  }
}

TEST_F(TlsTransportTest, SilentDeviceTimesOut) {
  TlsTrust trust;
  trust.caCertificates = CaCertificates(certificates_->ca().certificatePath);
  IOManagerSSL transport(trust);
  // Waiting for a byte keeps the connection open and silent.
  auto server = ConnectTrusted(transport, [](ssl_st* ssl) { TlsTestServer::Read(ssl, 1); });
  char buffer[4];
  Clock::time_point start = Clock::now();
  EXPECT_EQ(transport.ReadExact(buffer, 4, 1), code::kReadTimeout);
  // The limit is one second; the 100 ms less allow for coarse timers.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  // A timeout does not end the connection: this write still works and gives the server its byte.
  EXPECT_EQ(transport.WriteAll("x", 1), code::kOk);
  EXPECT_EQ(transport.Disconnect(), code::kOk);
}

// A reader blocked on the worker's side while the host's side writes: the writer is never
// held up by the wait, and both streams arrive intact.
TEST_F(TlsTransportTest, ReadAndWriteFromTwoThreads) {
  constexpr std::size_t kSize = 1 << 20;
  TlsTrust trust;
  trust.caCertificates = CaCertificates(certificates_->ca().certificatePath);
  IOManagerSSL transport(trust);
  auto server = ConnectTrusted(transport, [](ssl_st* ssl) {
    // Echo everything back.
    std::vector<char> chunk(16384);
    std::size_t total = 0;
    // SSL_read may return less than was asked for, so the loop counts bytes up to kSize. An error
    // on either side ends the session instead of spinning.
    while (total < kSize) {
      int n = SSL_read(ssl, chunk.data(), static_cast<int>(chunk.size()));
      if (n <= 0) return;
      if (!TlsTestServer::Write(ssl, std::string_view(chunk.data(), static_cast<std::size_t>(n))))
        return;
      total += static_cast<std::size_t>(n);
    }
  });
  std::vector<char> sent(kSize);
  // i * 31 alone repeats every 256 bytes. The shifted part changes the pattern every 512 bytes, so
  // that chunks lost or out of order show.
  for (std::size_t i = 0; i < kSize; ++i) sent[i] = static_cast<char>((i * 31) ^ (i >> 9));
  std::vector<char> received(kSize);
  ResultCode readResult = code::kOk;
  testing::BlockProbe blocked;
  std::thread reader([&] {
    blocked.Here();
    readResult = transport.ReadExact(received.data(), static_cast<std::int32_t>(kSize), 0);
  });
  // The reader must already be waiting when the first write starts, or the test would not cover
  // the case it is for.
  EXPECT_TRUE(blocked.WaitBlocked()) << "the reader never waited";
  Clock::time_point start = Clock::now();
  // Only the echo of these bytes can wake the reader. If the waiting read held a lock that the
  // write needs, neither side could ever go on.
  ASSERT_EQ(transport.WriteAll(sent.data(), 1000), code::kOk);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  for (std::size_t offset = 1000; offset < kSize; offset += 65536) {
    // Of the 1048576 bytes 1000 are gone, so there are 16 writes and the last one has 64536 bytes,
    // not 65536.
    std::size_t count = std::min<std::size_t>(65536, kSize - offset);
    ASSERT_EQ(transport.WriteAll(sent.data() + offset, static_cast<std::int32_t>(count)),
              code::kOk);
  }
  reader.join();
  EXPECT_EQ(readResult, code::kOk);
  // Compared as a truth value, so that a failure does not print a megabyte of data.
  EXPECT_TRUE(std::memcmp(sent.data(), received.data(), kSize) == 0);
  EXPECT_EQ(transport.Disconnect(), code::kOk);
}

// What WriteAll wrote is on the wire when it returns: a peer that answers each message is
// answered before this side's limited wait for the answer runs out.
TEST_F(TlsTransportTest, WrittenMessageIsSentBeforeItsAnswerIsAwaited) {
  TlsTrust trust;
  trust.caCertificates = CaCertificates(certificates_->ca().certificatePath);
  IOManagerSSL transport(trust);
  auto server = ConnectTrusted(transport, [](ssl_st* ssl) {
    for (int i = 0; i < 3; ++i) {
      const std::string message = TlsTestServer::Read(ssl, 1);
      // The reply doubles the message, "a" to "aa". A short read or a failed write ends the
      // session early, and the client's read then reports it.
      if (message.size() != 1 || !TlsTestServer::Write(ssl, message + message)) return;
    }
  });
  for (const char* message : {"a", "b", "c"}) {
    ASSERT_EQ(transport.WriteAll(message, 1), code::kOk);
    char answer[2] = {};
    // If the message were still held in a buffer, the server would wait for it while this read
    // waits for the answer, until the 10 seconds ran out.
    ASSERT_EQ(transport.ReadExact(answer, 2, 10), code::kOk) << message;
    EXPECT_EQ(std::string(answer, 2), std::string(2, message[0]));
  }
  EXPECT_EQ(transport.Disconnect(), code::kOk);
}

// A reply many times larger than what the socket BIO collects for one send, written while the
// peer reads slowly, arrives whole and in order.
TEST_F(TlsTransportTest, LargeReplyArrivesWholeAndInOrder) {
  // 5 MiB and 123 bytes, 5243003 in all. The odd rest keeps the size off a multiple of 16384, the
  // most that one TLS record carries.
  constexpr std::size_t kSize = (std::size_t{5} << 20) + 123;
  TlsTrust trust;
  trust.caCertificates = CaCertificates(certificates_->ca().certificatePath);
  IOManagerSSL transport(trust);
  std::string received;
  testing::BlockProbe writer;
  // Marks this thread as the one to watch. It comes before the connect because the session may ask
  // the probe as soon as the handshake is done.
  writer.Here();
  auto server = ConnectTrusted(transport, [&received, &writer](ssl_st* ssl) {
    // Reads once the writer waits for room (or, done writing, for the answer).
    EXPECT_TRUE(writer.WaitBlocked());
    received = TlsTestServer::Read(ssl, kSize);
    TlsTestServer::Write(ssl, "ok");
  });
  std::string sent(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) sent[i] = static_cast<char>((i * 131) ^ (i >> 11));
  ASSERT_EQ(transport.WriteAll(sent.data(), static_cast<std::int32_t>(kSize)), code::kOk);
  char answer[2] = {};
  // The server answers only after its read of kSize has ended, so the 30 seconds cover the whole
  // transfer.
  ASSERT_EQ(transport.ReadExact(answer, 2, 30), code::kOk);
  EXPECT_EQ(std::string(answer, 2), "ok");
  // The server's thread fills `received`, so it must have ended before the string is looked at.
  server->Join();
  EXPECT_EQ(received.size(), kSize);
  EXPECT_TRUE(received == sent);
  EXPECT_EQ(transport.Disconnect(), code::kOk);
}

TEST_F(TlsTransportTest, InterruptEndsABlockedRead) {
  TlsTrust trust;
  trust.caCertificates = CaCertificates(certificates_->ca().certificatePath);
  IOManagerSSL transport(trust);
  auto server = ConnectTrusted(transport, [](ssl_st* ssl) { TlsTestServer::Read(ssl, 1); });
  ResultCode result = code::kOk;
  testing::BlockProbe blocked;
  std::thread worker([&] {
    blocked.Here();
    char buffer[8];
    // A wait of 0 means no limit, and the server sends nothing, so only Interrupt can end this
    // read.
    result = transport.ReadExact(buffer, 8, 0);
  });
  EXPECT_TRUE(blocked.WaitBlocked()) << "the read never waited";
  Clock::time_point start = Clock::now();
  transport.Interrupt();
  worker.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // An interrupted read may show up as an end of stream or as an error; both are accepted.
  EXPECT_TRUE(result == code::kConnectionClosed || result == code::kReadError) << result;
  // Interrupt only ends the waiting. The transport still counts as connected, and its owner has to
  // disconnect it.
  EXPECT_EQ(transport.Disconnect(), code::kOk);
}

TEST_F(TlsTransportTest, FailedWaitAfterDisconnectCountsAsReadable) {
  TlsTrust trust;
  trust.caCertificates = CaCertificates(certificates_->ca().certificatePath);
  IOManagerSSL transport(trust);
  auto server = ConnectTrusted(transport, [](ssl_st* ssl) { TlsTestServer::Read(ssl, 1); });
  ASSERT_EQ(transport.Disconnect(), code::kOk);
  // With no socket the wait itself fails. Poll answers true, so that the caller goes on to the
  // read, which reports the error.
  EXPECT_TRUE(transport.Poll(0, 10000));
  char buffer[1];
  EXPECT_EQ(transport.ReadExact(buffer, 1, 0), code::kReadError);
  EXPECT_EQ(transport.WriteAll("x", 1), code::kWriteError);
  EXPECT_EQ(transport.Disconnect(), code::kNotConnected);
}

TEST(SystemTrustRoots, LoadAsCertificates) {
  platform::SystemTrustRoots roots = platform::LoadSystemTrustRoots();
  // The system either hands over certificates or refers to OpenSSL's default paths, not both.
  if (roots.useOpenSslDefaultPaths) {
    EXPECT_TRUE(roots.derCertificates.empty());
    return;
  }
  for (const std::string& der : roots.derCertificates) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local one.
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    EXPECT_NE(certificate, nullptr);
    // Each parsed certificate belongs to the caller. X509_free accepts null, so a failed parse
    // needs no branch.
    X509_free(certificate);
  }
  // The number depends on the machine, so it is printed and not checked; an empty store passes.
  std::printf("%zu roots in the system store\n", roots.derCertificates.size());
}

TEST(TlsFingerprint, NormalisesUserInput) {
  const std::string upper(64, 'A');
  std::string out;
  EXPECT_TRUE(NormaliseFingerprint(std::string(64, 'a'), &out));
  EXPECT_EQ(out, upper);
  std::string colons;
  // 32 pairs and 31 colons make 95 characters, of which the 64 digits remain.
  for (int i = 0; i < 32; ++i) {
    if (i > 0) colons += ':';
    colons += "aA";
  }
  EXPECT_TRUE(NormaliseFingerprint(colons, &out));
  EXPECT_EQ(out.size(), 64u);
  EXPECT_FALSE(NormaliseFingerprint(std::string(63, 'A'), &out));
  // The length is right, but G is the first letter past the hex digits.
  EXPECT_FALSE(NormaliseFingerprint(std::string(64, 'G'), &out));
  // Empty input is no fingerprint here, although the exported pin functions take an empty string
  // as the request to remove the pin.
  EXPECT_FALSE(NormaliseFingerprint("", &out));
}

}  // namespace
}  // namespace mirrane
