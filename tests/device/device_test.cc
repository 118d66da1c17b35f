// The reference device against the library's side of the protocol, over real loopback sockets.
#include "device/core/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>
#include <sstream>
#include <thread>

#include "api/connect.h"
#include "api/context.h"
#include "device/core/messages.h"
#include "device/core/read_ahead.h"
#include "device/core/stream.h"
#include "drives/drive_enumeration.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "protocol/handshake.h"
#include "protocol/request_service.h"
#ifndef _WIN32
#include "tests/device/raw_peer.h"
#endif
#include "tests/drives/test_files.h"
#include "tests/protocol/memory_drive.h"
#include "tests/support/test_certificates.h"
#include "transport/transport.h"

namespace mirrane::testing {
namespace {

using device::Announcement;
using device::DeviceConfig;
using device::DeviceConnection;
using device::DeviceServer;
using device::DeviceSession;
using device::ReadReply;
using device::Refusal;
using device::StatusReply;
using device::VersionLine;

// The certificates of a CA file, read as setting the file reads them.
std::string CaCertificates(const std::string& path) {
  // The path is widened byte by byte, which keeps its meaning for ASCII paths. A file that cannot
  // be read is recorded as a non-fatal failure, so the caller carries on with whatever text came
  // back.
  std::string pem;
  EXPECT_TRUE(ReadCaFile(std::wstring(path.begin(), path.end()), &pem)) << path;
  return pem;
}

// 512 blocks of 2048 bytes make a drive of 1 MiB. The last block, 511, is what goes over the wire,
// so tests use kBlocks - 1 there and kBlocks for the first block past the end.
constexpr std::uint32_t kBlockSize = 2048;
constexpr std::uint32_t kBlocks = 512;

// Holds both ends of one connection. The library's end is `context`, whose handshake runs on the
// test's thread and whose request loop runs behind `service`; the device's end is `server` and the
// sessions it hands out. A test starts the device first, then connects, since the port is known
// once the server runs.
class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest() {
    auto memory = std::make_unique<MemoryDrive>(0, kBlockSize, kBlocks - 1, kBlocks);
    // The context takes ownership of the drive below; this raw pointer stays so that tests can
    // compare replies with the stored bytes.
    drive = memory.get();
    context.AdoptDrive(std::move(memory));
    // A number other than 0 lets the version tests tell an announcement that carries the drive
    // number from one that does not.
    context.session.virtualDrive = 2;
  }

  // The order matters: the request loop uses the session and its transport on another thread, so
  // it has to end before the connection is closed under it. The server goes last, and both it and
  // the transport may be missing if a test failed early.
  void TearDown() override {
    StopServing();
    if (context.transport && context.transport->connected()) context.transport->Disconnect();
    if (server) server->Stop();
  }

  // Returns void because ASSERT_TRUE needs that; a failure here leaves this helper and not the
  // test that called it. A config without users gets alice with the password that ConnectLibrary
  // sends by default, so most tests can pass an empty config.
  void StartDevice(DeviceConfig config) {
    if (config.users.empty()) config.users.push_back({"alice", "secret"});
    std::string error;
    server = DeviceServer::Start(config, &error);
    ASSERT_TRUE(server) << error;
  }

  // Runs the library's side of connect, login and announcement on the calling thread and gives its
  // verdict, 0 for success. It starts no request loop, which tests use to get a device whose
  // requests stay unanswered.
  ResultCode ConnectLibrary(const wchar_t* user = L"alice", const wchar_t* password = L"secret",
                            bool secure = false) {
    return ConnectAndHandshake(&context, L"127.0.0.1", server->port(), secure ? 1 : 0, user,
                               password);
  }

  // Connects and starts serving; the device's session of the connection.
  std::unique_ptr<DeviceSession> ConnectAndServe(bool secure = false) {
    // The handshake has to be complete before the request loop starts, because both work on
    // context.session and read the same connection.
    const ResultCode result = ConnectLibrary(L"alice", L"secret", secure);
    EXPECT_EQ(result, 0);
    if (result != 0) return nullptr;
    std::unique_ptr<DeviceSession> session = server->WaitForSession(10000);
    EXPECT_TRUE(session);
    // std::launch::async forces a thread of its own. A deferred task would first run inside get(),
    // and the device's requests would go unanswered until then.
    service = std::async(std::launch::async, [this] { return ServeRequests(&context.session); });
    return session;
  }

  // Asks the loop to stop and waits for its result. It returns 1 if nothing is being served or the
  // result was already taken: get() leaves the future invalid, so TearDown can call this again
  // after a test did.
  ResultCode StopServing() {
    if (!service.valid()) return 1;
    context.session.stopRequested = true;
    return service.get();
  }

  ExtractionContext context;
  MemoryDrive* drive = nullptr;
  std::unique_ptr<DeviceServer> server;
  std::future<ResultCode> service;
};

// The drive's own bytes, as the expected value of a read. Blocks 3 to 18, for instance, are bytes
// 6144 to 38911. There is no range check, so first + count must stay within the drive's storage.
std::vector<std::uint8_t> StoredBlocks(const MemoryDrive& drive, std::uint32_t first,
                                       std::uint32_t count) {
  const auto begin = drive.storage().begin() + static_cast<std::ptrdiff_t>(first * kBlockSize);
  return std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(count * kBlockSize));
}

// ---- handshake ----

struct VersionCase {
  int major;
  int minor;
  // Whether the library should use the extended announcement layout with a device that offers this
  // version.
  bool extended;
};

// gtest prints a parameter through this operator, so a failed case shows its version, such as 1.2,
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const VersionCase& c) {
  return out << c.major << "." << c.minor;
}

class DeviceVersionTest : public DeviceTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(DeviceVersionTest, HandshakeAndAnnouncementInTheOfferedLayout) {
  const VersionCase& c = GetParam();
  DeviceConfig config;
  config.versionLine = VersionLine(c.major, c.minor);
  StartDevice(config);
  // Has to be set before the handshake, which settles whether the drive is announced as read-only;
  // the expectation on readOnly below depends on it.
  context.session.writeSupport = true;
  ASSERT_EQ(ConnectLibrary(), 0);
  EXPECT_EQ(context.session.extendedAnnouncement, c.extended);

  // WaitForConnection hands out the record of a finished handshake whether or not a session came
  // of it, so a failure can show its error text here.
  std::unique_ptr<DeviceConnection> connection = server->WaitForConnection(10000);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->session) << connection->error;
  const device::HandshakeRecord& record = connection->handshake;
  EXPECT_TRUE(record.greetingValid);
  // The library is expected to answer with its own 01.02 line in every case, whatever version the
  // device offered.
  EXPECT_EQ(record.libraryVersionLine, "ZOLAN MSP 01.02\n");
  EXPECT_EQ(record.extendedLayout, c.extended);
  EXPECT_EQ(record.user, "alice");
  EXPECT_TRUE(record.credentialsValid);
  EXPECT_TRUE(record.loginAccepted);
  ASSERT_TRUE(record.announcement);
  const Announcement& announcement = *record.announcement;
  // The context's drive has number 2, but with a 1.1 device the announcement reads as drive 0. The
  // session then files the drive under that number, which the last check looks up.
  EXPECT_EQ(announcement.virtualDrive, c.extended ? 2 : 0);
  EXPECT_FALSE(announcement.readOnly);
  EXPECT_EQ(announcement.deviceKind, 0);
  EXPECT_EQ(announcement.blockSize, kBlockSize);
  EXPECT_EQ(announcement.lastBlock, kBlocks - 1);
  EXPECT_EQ(announcement.blockCount(), kBlocks);
  EXPECT_TRUE(record.announcementAccepted);
  EXPECT_TRUE(connection->session->Drive(c.extended ? 2 : 0));
}

// 1.1 lies just below the extended layout and 1.2 is the first with it. 2.0 catches a comparison
// of the minor number alone, as its 0 is less than 2 although the version is higher.
INSTANTIATE_TEST_SUITE_P(Versions, DeviceVersionTest,
                         ::testing::Values(VersionCase{1, 1, false}, VersionCase{1, 2, true},
                                           VersionCase{2, 0, true}));

TEST_F(DeviceTest, MalformedVersionLineIsAProtocolError) {
  DeviceConfig config;
  // The line has the right shape and length but letters in place of the digits.
  config.versionLine = "ZOLAN MSP xx.yy\n";
  StartDevice(config);
  EXPECT_EQ(ConnectLibrary(), code::kProtocolError);
  // The library leaves the connection to its caller, who closes it.
  context.transport->Disconnect();
  std::unique_ptr<DeviceConnection> connection = server->WaitForConnection(10000);
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->session);
  // The library's greeting did arrive and was valid; it is the device's own line that ended the
  // handshake, so there is a record but no session.
  EXPECT_TRUE(connection->handshake.greetingValid);
}

TEST_F(DeviceTest, DeviceWithoutVersionLineIsNotSupported) {
  DeviceConfig config;
  config.versionLine.clear();
  StartDevice(config);
  // The protocol's tests wait out the real handshake wait; a short one gives the same verdict.
  context.session.handshakeWait = std::chrono::milliseconds(200);
  EXPECT_EQ(ConnectLibrary(), code::kDeviceNotSupported);
}

// One login attempt and what the library should report. The test derives the device's side from
// the same field: a result of 0 means valid credentials and a session, anything else means
// neither.
struct LoginCase {
  const wchar_t* user;
  const wchar_t* password;
  ResultCode result;
};

// Prints the expected result alone; the wide strings would not come out as text on a narrow
// stream.
std::ostream& operator<<(std::ostream& out, const LoginCase& c) {
  return out << "login -> " << c.result;
}

class DeviceLoginTest : public DeviceTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(DeviceLoginTest, ChecksTheConfiguredUsers) {
  DeviceConfig config;
  config.users = {{"alice", "secret"}, {"bob", "hunter2"}, {"", "guest"}};
  StartDevice(config);
  EXPECT_EQ(ConnectLibrary(GetParam().user, GetParam().password), GetParam().result);
  // A refused login still yields a connection to wait for, with its handshake record and a null
  // session.
  std::unique_ptr<DeviceConnection> connection = server->WaitForConnection(10000);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->handshake.credentialsValid, GetParam().result == 0);
  EXPECT_EQ(connection->session != nullptr, GetParam().result == 0);
}

// The refusals cover a password that belongs to another user, one that is a character short, one
// with a trailing space, and an unknown name with a known password. Comparing by prefix, or
// checking name and password separately, would let some of them through.
INSTANTIATE_TEST_SUITE_P(
    Users, DeviceLoginTest,
    ::testing::Values(LoginCase{L"alice", L"secret", 0}, LoginCase{L"bob", L"hunter2", 0},
                      LoginCase{L"", L"guest", 0},
                      LoginCase{L"alice", L"hunter2", code::kAuthenticationFailed},
                      LoginCase{L"alice", L"secre", code::kAuthenticationFailed},
                      LoginCase{L"alice", L"secret ", code::kAuthenticationFailed},
                      LoginCase{L"carol", L"secret", code::kAuthenticationFailed},
                      LoginCase{L"alice", L"", code::kAuthenticationFailed}));

TEST_F(DeviceTest, AnyUserWhenConfigured) {
  DeviceConfig config;
  // The name and password used below match no configured user, so acceptAnyUser alone can let them
  // in.
  config.users.push_back({"x", "y"});
  config.acceptAnyUser = true;
  StartDevice(config);
  EXPECT_EQ(ConnectLibrary(L"whoever", L"whatever"), 0);
}

// A device told to send fixed verdicts, and the library's result for them. An empty optional
// leaves that step of the handshake to the device's normal decision.
struct VerdictCase {
  std::optional<StatusReply> login;
  std::optional<StatusReply> announcement;
  ResultCode result;
};

std::ostream& operator<<(std::ostream& out, const VerdictCase& c) {
  // Writes a reply as first/accepted/reason, such as 0/1/5, and a missing one as a dash.
  // std::to_string makes numbers of the fields whatever integer type they have.
  auto text = [](const std::optional<StatusReply>& reply) {
    if (!reply) return std::string("-");
    return std::to_string(reply->first) + "/" + std::to_string(reply->accepted) + "/" +
           std::to_string(reply->reason);
  };
  return out << "login " << text(c.login) << " announcement " << text(c.announcement) << " -> "
             << c.result;
}

class DeviceVerdictTest : public DeviceTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(DeviceVerdictTest, SendsTheConfiguredVerdicts) {
  DeviceConfig config;
  config.loginStatus = GetParam().login;
  config.announcementStatus = GetParam().announcement;
  StartDevice(config);
  // The default credentials are valid and the drive is acceptable, so a refusal can come from the
  // configured verdict alone.
  EXPECT_EQ(ConnectLibrary(), GetParam().result);
}

// Reasons 1, 2, 6, 5 and 0 are tried on the login, 8 and 9 on the announcement. Two replies are
// built by hand: {0, 1, 5} is still an authentication failure, and {7, 1, 0} still counts as
// success.
INSTANTIATE_TEST_SUITE_P(
    Reasons, DeviceVerdictTest,
    ::testing::Values(VerdictCase{Refusal(1), std::nullopt, code::kDisabledForDevice},
                      VerdictCase{Refusal(2), std::nullopt, code::kOtherEmulationSet},
                      VerdictCase{Refusal(6), std::nullopt, code::kNoPermission},
                      VerdictCase{StatusReply{0, 1, 5}, std::nullopt, code::kAuthenticationFailed},
                      VerdictCase{Refusal(0), std::nullopt, code::kNotAvailable},
                      VerdictCase{std::nullopt, Refusal(8), code::kNoSuchStorageNumber},
                      VerdictCase{std::nullopt, Refusal(9), code::kWriteNotAllowed},
                      VerdictCase{std::nullopt, StatusReply{7, 1, 0}, 0}));

TEST_F(DeviceTest, WriteSupportRefusedWhenTheDeviceAllowsNone) {
  DeviceConfig config;
  config.allowWrite = false;
  StartDevice(config);
  context.session.writeSupport = true;
  EXPECT_EQ(ConnectLibrary(), code::kWriteNotAllowed);
  // The refused attempt leaves its connection open, so it is closed before the same context
  // connects again. The second attempt shows that neither the server nor the context is spoiled by
  // a refusal.
  context.transport->Disconnect();
  context.session.writeSupport = false;
  EXPECT_EQ(ConnectLibrary(), 0);
}

TEST(CredentialsMatchTest, WholeNameAndPasswordOfOneUser) {
  const std::vector<device::User> users = {{"alice", "secret"}, {"bob", ""}};
  EXPECT_TRUE(device::CredentialsMatch(users, "alice", "secret"));
  EXPECT_TRUE(device::CredentialsMatch(users, "bob", ""));
  EXPECT_FALSE(device::CredentialsMatch(users, "alice", ""));
  EXPECT_FALSE(device::CredentialsMatch(users, "bob", "secret"));
  EXPECT_FALSE(device::CredentialsMatch(users, "alic", "secret"));
  // Six characters, the last of them a NUL. Comparing as C strings would stop at the NUL and take
  // this for alice.
  EXPECT_FALSE(device::CredentialsMatch(users, std::string("alice\0", 6), "secret"));
  // Without users nobody matches, not even an empty name with an empty password.
  EXPECT_FALSE(device::CredentialsMatch({}, "", ""));
}

// ---- serving ----

TEST_F(DeviceTest, SessionReadsWritesPingsAndQuits) {
  StartDevice(DeviceConfig{});
  context.session.writeSupport = true;
  std::unique_ptr<DeviceSession> session = ConnectAndServe();
  ASSERT_TRUE(session);

  ReadReply reply;
  // Read returns whether a reply came at all; what the library decided is in reply.status. The two
  // are checked separately throughout these tests.
  ASSERT_TRUE(session->Read(3, 16, &reply)) << session->error();
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.count, 16);
  EXPECT_EQ(reply.blockSize, kBlockSize);
  EXPECT_TRUE(reply.data == StoredBlocks(*drive, 3, 16));

  // Block 512 is the first past the end. The library answers with status 2 and no data, which is a
  // valid reply, so Read itself succeeds.
  ASSERT_TRUE(session->Read(kBlocks, 1, &reply));
  EXPECT_EQ(reply.status, 2);
  EXPECT_TRUE(reply.data.empty());

  const std::vector<std::uint8_t> data(3 * kBlockSize, 0x5A);
  bool written = false;
  ASSERT_TRUE(session->Write(10, data.data(), data.size(), &written));
  EXPECT_TRUE(written);
  EXPECT_TRUE(StoredBlocks(*drive, 10, 3) == data);
  // 100 bytes are not a multiple of 2048, so the session turns the call down. The connection
  // survives it, as the requests below still succeed.
  EXPECT_FALSE(session->Write(10, data.data(), 100, &written)) << "not whole blocks";

  // Starts with a value that is no expected reply, so a reply byte that was not stored could not
  // pass for the 0 checked below.
  std::uint8_t replyByte = 0xEE;
  // Two blocks of 512 bytes do not fit a drive with blocks of 2048. The library has to take the
  // 1024 data bytes off the stream and then refuse with 0, or the pings that follow would fail.
  ASSERT_TRUE(session->WriteRaw(0, 2, 512, data.data(), &replyByte));
  EXPECT_EQ(replyByte, 0);
  EXPECT_TRUE(session->Ping());
  // A pong that answers no ping; the ping after it shows that the library keeps serving.
  EXPECT_TRUE(session->SendPong());
  EXPECT_TRUE(session->Ping());

  ASSERT_TRUE(session->Quit(0));
  // The bounded wait comes first because get() alone would block for as long as the loop runs.
  // Taking the result also makes StopServing in TearDown do nothing.
  ASSERT_EQ(service.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(service.get(), code::kConnectionQuit);

  // Now the library's side closes. The session has to notice it, report itself as not connected
  // and fail further reads instead of waiting for a reply.
  context.transport->Disconnect();
  EXPECT_TRUE(session->WaitForClose(10000));
  EXPECT_FALSE(session->connected());
  EXPECT_FALSE(session->Read(0, 1, &reply));
}

// Requests go out before earlier ones are answered; each reply lands in its own request's buffer.
TEST_F(DeviceTest, RequestsInFlightAreAnsweredInOrderIntoTheirBuffers) {
  StartDevice(DeviceConfig{});
  std::unique_ptr<DeviceSession> session = ConnectAndServe();
  ASSERT_TRUE(session);
  constexpr std::uint32_t kRequests = 24;
  // Sized up front and not resized after a request is sent: the session writes each reply straight
  // into the memory it was given, so that memory has to stay in place until the request was
  // awaited.
  std::vector<std::vector<std::uint8_t>> buffers(kRequests);
  std::vector<std::shared_ptr<device::PendingRequest>> pending;
  for (std::uint32_t i = 0; i < kRequests; ++i) {
    // Counts run 1, 2, 3, 4, 5 and start over, so neighbouring replies differ in length and one
    // put into the wrong buffer shows. The furthest request starts at block 161 with 4 blocks,
    // well inside the drive.
    const std::uint16_t count = static_cast<std::uint16_t>(1 + i % 5);
    buffers[i].assign(count * kBlockSize, 0xEE);
    pending.push_back(session->SendRead(i * 7, count, buffers[i].data(), buffers[i].size()));
    ASSERT_TRUE(pending.back());
    if (i > 0) {
      // Sequence numbers rise in the order of sending, which is the order in which replies are
      // matched to requests.
      EXPECT_GT(pending[i]->sequence, pending[i - 1]->sequence);
    }
  }
  // An owned buffer, and a reply too long for the buffer given: received, but not into it.
  auto owned = session->SendRead(100, 3, nullptr, 3 * kBlockSize);
  std::vector<std::uint8_t> small(kBlockSize, 0xEE);
  // Two blocks, 4096 bytes, are asked for with room for 2048.
  auto tooLong = session->SendRead(0, 2, small.data(), small.size());
  for (std::uint32_t i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(session->Await(*pending[i])) << session->error();
    EXPECT_EQ(pending[i]->read.status, 0);
    // With a caller's buffer the bytes are counted in `delivered` and read.data stays empty;
    // nothing is stored twice.
    EXPECT_EQ(pending[i]->delivered, buffers[i].size());
    EXPECT_TRUE(pending[i]->read.data.empty());
    EXPECT_TRUE(buffers[i] == StoredBlocks(*drive, i * 7, 1 + i % 5));
  }
  ASSERT_TRUE(owned && session->Await(*owned));
  EXPECT_TRUE(std::vector<std::uint8_t>(owned->bytes(), owned->bytes() + 3 * kBlockSize) ==
              StoredBlocks(*drive, 100, 3));
  ASSERT_TRUE(tooLong && session->Await(*tooLong));
  // The reply that did not fit leaves the buffer wholly untouched, not filled with a first part.
  // Its bytes still had to be taken off the stream, which the ping confirms.
  EXPECT_EQ(tooLong->delivered, 0u);
  EXPECT_TRUE(small == std::vector<std::uint8_t>(kBlockSize, 0xEE));
  EXPECT_TRUE(session->Ping()) << "the stream stays in step";
}

// Readers and writers on several threads share the one connection.
TEST_F(DeviceTest, ThreadsShareTheSession) {
  StartDevice(DeviceConfig{});
  context.session.writeSupport = true;
  std::unique_ptr<DeviceSession> session = ConnectAndServe();
  ASSERT_TRUE(session);
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  // Counted from eight threads at once, hence atomic; the verdict is given after they are joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread owns four blocks: it writes them and reads them back.
      const std::uint32_t first = 4 * static_cast<std::uint32_t>(t);
      // The ranges do not overlap: thread 0 has blocks 0 to 3, thread 7 has 28 to 31. A mismatch
      // therefore means that replies or data were mixed up between threads, not that two writers
      // raced for a block.
      std::vector<std::uint8_t> data(4 * kBlockSize);
      std::vector<std::uint8_t> back(4 * kBlockSize);
      for (int round = 0; round < kRounds; ++round) {
        // The byte changes with every round, so data left from the round before does not pass as
        // the new one. The sum wraps at 256: thread 7 in round 39 writes 217 + 39, which is 0.
        std::fill(data.begin(), data.end(), static_cast<std::uint8_t>(t * 31 + round));
        std::uint8_t replyByte = 0;
        if (!session->WriteRaw(first, 4, kBlockSize, data.data(), &replyByte) || replyByte != 1) {
          ++wrong;
          return;
        }
        auto read = session->SendRead(first, 4, back.data(), back.size());
        // `back` is compared once Await has returned; until then the session may still be writing
        // into it.
        if (!read || !session->Await(*read) || back != data) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0) << session->error();
}

// ---- read-ahead ----

TEST_F(DeviceTest, SequentialReaderIsReadAheadRandomReaderIsNot) {
  StartDevice(DeviceConfig{});
  std::unique_ptr<DeviceSession> session = ConnectAndServe();
  ASSERT_TRUE(session);
  // ReadAhead shares ownership of the session, so the unique pointer is given up here and
  // `session` is null afterwards.
  std::shared_ptr<DeviceSession> shared(std::move(session));
  const Announcement announced = *shared->Drive(2);
  std::vector<std::uint8_t> buffer(4 * kBlockSize);

  device::ReadAhead random(shared);
  // No start continues an earlier read of four blocks, so no run forms and nothing may be asked
  // for ahead.
  for (std::uint32_t first : {300u, 17u, 211u, 90u, 401u, 5u, 160u}) {
    ASSERT_TRUE(random.Read(announced, first, 4, buffer.data()));
    EXPECT_TRUE(buffer == StoredBlocks(*drive, first, 4));
  }
  EXPECT_EQ(random.chunksRequested(), 0u);

  // A new object, so that the random reads leave no history that could influence this run.
  device::ReadAhead sequential(shared);
  for (std::uint32_t first = 0; first < kBlocks; first += 4) {
    SCOPED_TRACE(first);
    ASSERT_TRUE(sequential.Read(announced, first, 4, buffer.data()));
    ASSERT_TRUE(buffer == StoredBlocks(*drive, first, 4));
  }
  // The loop makes 512 / 4 = 128 reads, and more than 64 of them must come from chunks. The first
  // reads go out directly, because a run has to be seen before anything is read ahead. The bound
  // on requests below is the 1 MiB drive cut into the smallest chunks, plus one.
  EXPECT_GT(sequential.chunksServed(), kBlocks / 4 / 2);
  // Each chunk holds several of the reader's small requests: a request on the wire each would
  // cost both hops as much as no read-ahead.
  EXPECT_LE(sequential.chunksRequested(),
            std::size_t{kBlocks} * kBlockSize / device::RunWindow::kSmallestChunk + 1);
}

// A client with reads of its own in flight is read ahead of the furthest of them.
TEST_F(DeviceTest, ReaderWithReadsInFlightIsReadAheadOfTheFurthest) {
  StartDevice(DeviceConfig{});
  // Connects without starting the request loop, so that the reads below wait for as long as the
  // test needs.
  ASSERT_EQ(ConnectLibrary(), 0);
  std::shared_ptr<DeviceSession> shared(server->WaitForSession(10000));
  ASSERT_TRUE(shared);
  const Announcement announced = *shared->Drive(2);
  device::ReadAhead reads(shared);
  // Nobody serves yet: the reads stay in flight.
  std::vector<std::uint8_t> first(2 * kBlockSize), second(2 * kBlockSize);
  // Read blocks until its data is there, so each of the two needs a thread. The polling loop after
  // it waits up to about five seconds for the read to be registered, which fixes the order: blocks
  // 0 and 1 first, then 2 and 3.
  std::thread one([&] { EXPECT_TRUE(reads.Read(announced, 0, 2, first.data())); });
  for (int i = 0; i < 1000 && reads.readsInProgress() < 1; ++i) platform::SleepMilliseconds(5);
  std::thread two([&] { EXPECT_TRUE(reads.Read(announced, 2, 2, second.data())); });
  for (int i = 0; i < 1000 && reads.readsInProgress() < 2; ++i) platform::SleepMilliseconds(5);
  ASSERT_EQ(reads.readsInProgress(), 2);
  // The second continues the first's run while both wait: what follows it is asked for.
  for (int i = 0; i < 1000 && reads.chunksRequested() == 0; ++i) platform::SleepMilliseconds(5);
  EXPECT_GT(reads.chunksRequested(), 0u);
  // From here the library answers everything queued: both direct reads and the chunks asked for
  // behind them.
  service = std::async(std::launch::async, [this] { return ServeRequests(&context.session); });
  one.join();
  two.join();
  EXPECT_TRUE(first == StoredBlocks(*drive, 0, 2));
  EXPECT_TRUE(second == StoredBlocks(*drive, 2, 2));
  // Nothing of the two was read twice: what was read ahead starts after the furthest.
  EXPECT_EQ(reads.chunksServed(), 0u);
  // Blocks 4 and 5 directly follow the furthest of the two reads, so they are the first to come
  // from a chunk.
  ASSERT_TRUE(reads.Read(announced, 4, 2, first.data()));
  EXPECT_EQ(reads.chunksServed(), 1u);
  EXPECT_TRUE(first == StoredBlocks(*drive, 4, 2));
}

// Reads that a client's several requests in flight bring in out of order are one run: each
// is served from what was read ahead, whichever of them comes first.
TEST_F(DeviceTest, ReadsOutOfOrderStayOneRun) {
  StartDevice(DeviceConfig{});
  std::unique_ptr<DeviceSession> session = ConnectAndServe();
  ASSERT_TRUE(session);
  std::shared_ptr<DeviceSession> shared(std::move(session));
  const Announcement announced = *shared->Drive(2);
  device::ReadAhead reads(shared);
  std::vector<std::uint8_t> buffer(2 * kBlockSize);
  // Blocks 0 to 7 in order establish the run before the order is disturbed.
  for (std::uint32_t first = 0; first < 8; first += 2) {
    ASSERT_TRUE(reads.Read(announced, first, 2, buffer.data()));
  }
  // The establishing reads may already have been served from chunks, so the check below counts
  // from here.
  const std::uint64_t served = reads.chunksServed();
  // Seven reads cover blocks 8 to 21 with pairs swapped: 10 before 8, 14 before 12, 20 before 18.
  // If a skipped block ended the run, or a chunk were dropped once a later part of it was read,
  // some of the seven would miss.
  for (std::uint32_t first : {10u, 8u, 14u, 12u, 16u, 20u, 18u}) {
    SCOPED_TRACE(first);
    ASSERT_TRUE(reads.Read(announced, first, 2, buffer.data()));
    EXPECT_TRUE(buffer == StoredBlocks(*drive, first, 2));
  }
  EXPECT_EQ(reads.chunksServed(), served + 7);
}

// What all drives of a device read ahead together stays within the device's budget, and is
// given back when a drive's read-ahead goes.
TEST_F(DeviceTest, ReadAheadStaysWithinTheDeviceBudget) {
  StartDevice(DeviceConfig{});
  std::unique_ptr<DeviceSession> session = ConnectAndServe();
  ASSERT_TRUE(session);
  std::shared_ptr<DeviceSession> shared(std::move(session));
  const Announcement announced = *shared->Drive(2);
  // 96 KiB are 48 blocks, far less than the 256 blocks that each of the two readers goes through,
  // so the budget has to be given back and reused along the way.
  constexpr std::size_t kBudget = 96 * 1024;
  device::ReadAheadSettings settings;
  // Both read-aheads get the same budget object through the settings, which is what makes the
  // limit a common one.
  settings.device = std::make_shared<device::ReadAheadBudget>(kBudget);
  std::vector<std::uint8_t> buffer(4 * kBlockSize);
  {
    device::ReadAhead one(shared, settings);
    device::ReadAhead two(shared, settings);
    // Two sequential runs take turns, one in the lower half of the drive and one in the upper, so
    // both compete for the budget throughout.
    for (std::uint32_t first = 0; first < kBlocks / 2; first += 4) {
      SCOPED_TRACE(first);
      ASSERT_TRUE(one.Read(announced, first, 4, buffer.data()));
      ASSERT_TRUE(buffer == StoredBlocks(*drive, first, 4));
      ASSERT_TRUE(two.Read(announced, kBlocks / 2 + first, 4, buffer.data()));
      ASSERT_TRUE(buffer == StoredBlocks(*drive, kBlocks / 2 + first, 4));
      ASSERT_LE(settings.device->held(), kBudget);
      // The budget's account has to match what the two actually hold after each step; a chunk
      // dropped without giving its bytes back would show here as a difference.
      ASSERT_EQ(settings.device->held(), one.bytesAhead() + two.bytesAhead());
    }
    EXPECT_GT(one.chunksServed() + two.chunksServed(), 0u);
  }
  // Both read-aheads ended with the scope above, and whatever they still held must have been
  // returned to the shared budget.
  EXPECT_EQ(settings.device->held(), 0u);
  // A drive bound of 0 reads nothing ahead.
  settings.driveBytes = 0;
  device::ReadAhead off(shared, settings);
  for (std::uint32_t first = 0; first < 64; first += 4) {
    ASSERT_TRUE(off.Read(announced, first, 4, buffer.data()));
  }
  EXPECT_EQ(off.chunksRequested(), 0u);
}

TEST_F(DeviceTest, WriteDropsOverlappingReadAhead) {
  StartDevice(DeviceConfig{});
  context.session.writeSupport = true;
  std::unique_ptr<DeviceSession> session = ConnectAndServe();
  ASSERT_TRUE(session);
  std::shared_ptr<DeviceSession> shared(std::move(session));
  const Announcement announced = *shared->Drive(2);
  device::ReadAhead reads(shared);
  std::vector<std::uint8_t> buffer(2 * kBlockSize);
  // A sequential run: blocks 6 to 9 are read ahead by now.
  for (std::uint32_t first = 0; first < 6; first += 2) {
    ASSERT_TRUE(reads.Read(announced, first, 2, buffer.data()));
  }
  ASSERT_GT(reads.chunksRequested(), 0u);
  const std::vector<std::uint8_t> written(kBlockSize, 0xA5);
  std::uint8_t replyByte = 0;
  // Block 7 is the second block of the next read, 6 and 7. Had a chunk from before the write been
  // kept, that read would return the old block.
  ASSERT_TRUE(reads.Write(announced, 7, 1, written.data(), &replyByte));
  EXPECT_EQ(replyByte, 1);
  // Goes on past the written block to show that the run also delivers the right bytes after the
  // drop.
  for (std::uint32_t first = 6; first < 12; first += 2) {
    SCOPED_TRACE(first);
    ASSERT_TRUE(reads.Read(announced, first, 2, buffer.data()));
    EXPECT_TRUE(buffer == StoredBlocks(*drive, first, 2));
  }
  // Confirms that the write reached the drive. Without it the comparisons above would also pass if
  // nothing had been written.
  EXPECT_TRUE(StoredBlocks(*drive, 7, 1) == written);
}

// A read-ahead chunk belongs to the medium it was read from.
TEST_F(DeviceTest, ReadAheadOfAnotherMediumIsNotServed) {
  StartDevice(DeviceConfig{});
  std::unique_ptr<DeviceSession> session = ConnectAndServe();
  ASSERT_TRUE(session);
  std::shared_ptr<DeviceSession> shared(std::move(session));
  Announcement announced = *shared->Drive(2);
  device::ReadAhead reads(shared);
  std::vector<std::uint8_t> buffer(2 * kBlockSize);
  for (std::uint32_t first = 0; first < 6; first += 2) {
    ASSERT_TRUE(reads.Read(announced, first, 2, buffer.data()));
  }
  const std::uint64_t served = reads.chunksServed();
  // Changes the test's own copy of the announcement. In the layout used by the hand-sent
  // announcement further down, byte 11 is the low byte of the last block, so 511 becomes 510.
  announced.bytes[11] ^= 1;  // as announced for another medium
  ASSERT_TRUE(reads.Read(announced, 6, 2, buffer.data()));
  // The count must not move: the blocks have to be fetched again although the run had them
  // covered.
  EXPECT_EQ(reads.chunksServed(), served);
  EXPECT_TRUE(buffer == StoredBlocks(*drive, 6, 2));
}

// ---- a library whose replies the test sends by hand ----
// (a peer that speaks the protocol byte by byte: POSIX sockets)
#ifndef _WIN32

// The byte that every byte of block `block` holds, as the hand-made replies send it.
std::uint8_t BlockByte(std::uint32_t block) {
  // Neighbouring blocks get different bytes, and a value comes back after 256 blocks, so data
  // shifted by a block is noticed. Block 4 holds 29 and block 5 holds 36.
  return static_cast<std::uint8_t>(block * 7 + 1);
}

// The two fields of a read request that a reply is built from, in host byte order.
struct ReadRequestSeen {
  std::uint32_t first = 0;
  std::uint16_t count = 0;
};

// Replaces the library by a raw socket, so a test decides which bytes of a reply go out and when.
// The fixture's context stays unconnected and `service` is not started, so requests are answered
// by the test itself or not at all.
class HandLibraryTest : public DeviceTest {
 protected:
  // A library that logs in and announces drive 2 (kBlocks blocks of kBlockSize) over a raw
  // socket; the device's session of it.
  std::shared_ptr<DeviceSession> ConnectHandLibrary() {
    StartDevice(DeviceConfig{});
    peer = device_test::RawPeer::Connect(server->port(), "127.0.0.1");
    EXPECT_TRUE(peer);
    // A peer that did not get through the greeting gives a null session, which callers check
    // before going on.
    if (!peer || !peer->Greet()) return nullptr;
    EXPECT_EQ(peer->Login("alice", "secret"), 0);
    EXPECT_EQ(peer->Announce(2, true, 3, kBlockSize, kBlocks - 1, true), 0);
    return std::shared_ptr<DeviceSession>(server->WaitForSession(10000));
  }

  // Takes one request off the socket. It gives false if none came in time or if the bytes are not
  // a read request, so a test that expects a read stops at anything else.
  bool NextReadRequest(ReadRequestSeen* seen) {
    std::uint8_t request[wire::kReadRequestLength];
    if (!peer->Receive(request, sizeof(request), 10000) || request[0] != wire::kReadRequest) {
      return false;
    }
    // Numbers are big-endian: the count is in bytes 2 and 3, the first block in bytes 4 to 7. The
    // parts of the latter are widened before the shift, as shifting an int by 24 could run into
    // its sign bit.
    seen->count = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
    seen->first = std::uint32_t{request[4]} << 24 | std::uint32_t{request[5]} << 16 |
                  std::uint32_t{request[6]} << 8 | request[7];
    return true;
  }

  // The whole reply of a read, its blocks filled with BlockByte.
  static std::vector<std::uint8_t> ReplyBytes(const ReadRequestSeen& read) {
    // The vector starts out zeroed, so header bytes not set below go out as 0.
    std::vector<std::uint8_t> reply(wire::kReadReplyHeaderLength +
                                    std::size_t{read.count} * kBlockSize);
    reply[0] = wire::kReadReply;
    // Count and block size go out high byte first: 16 blocks are 0x00 0x10, a block size of 2048
    // is 0x08 0x00.
    reply[2] = static_cast<std::uint8_t>(read.count >> 8);
    reply[3] = static_cast<std::uint8_t>(read.count);
    reply[4] = static_cast<std::uint8_t>(kBlockSize >> 8);
    reply[5] = static_cast<std::uint8_t>(kBlockSize);
    for (std::uint32_t block = 0; block < read.count; ++block) {
      std::memset(&reply[wire::kReadReplyHeaderLength + std::size_t{block} * kBlockSize],
                  BlockByte(read.first + block), kBlockSize);
    }
    return reply;
  }

  // Checks each byte against the block it falls into. With first = 4, bytes 0 to 2047 must be 29
  // and the next 2048 must be 36. An empty buffer would pass, so the caller's buffer has to have
  // its size.
  static bool Holds(const std::vector<std::uint8_t>& buffer, std::uint32_t first) {
    for (std::size_t at = 0; at < buffer.size(); ++at) {
      if (buffer[at] != BlockByte(first + static_cast<std::uint32_t>(at / kBlockSize))) {
        return false;
      }
    }
    return true;
  }

  std::unique_ptr<device_test::RawPeer> peer;
};

// A reader whose bytes lie at the start of a large chunk read ahead is answered while the rest
// of the chunk is still on its way, not once all of it has come.
TEST_F(HandLibraryTest, ReaderIsServedFromAChunkStillArriving) {
  std::shared_ptr<DeviceSession> shared = ConnectHandLibrary();
  ASSERT_TRUE(shared);
  const Announcement announced = *shared->Drive(2);
  device::ReadAhead reads(shared);
  std::vector<std::uint8_t> buffer(2 * kBlockSize);
  // Two reads make a run: the second's own request, then the chunks it causes, go out.
  std::vector<ReadRequestSeen> chunks;
  for (std::uint32_t first : {0u, 2u}) {
    // Read blocks until its reply is there, and that reply is sent by this thread, so the read has
    // to run on another one.
    auto reading = std::async(
        std::launch::async, [&, first] { return reads.Read(announced, first, 2, buffer.data()); });
    ReadRequestSeen direct;
    // The reader's own request is expected ahead of the chunks it causes; the check of `first`
    // would fail if a chunk went out before it.
    ASSERT_TRUE(NextReadRequest(&direct));
    ASSERT_EQ(direct.first, first);
    const std::vector<std::uint8_t> reply = ReplyBytes(direct);
    ASSERT_TRUE(peer->Send(reply.data(), reply.size()));
    // get() also ends the other thread's use of the buffer, which both rounds share, before it is
    // inspected here.
    ASSERT_TRUE(reading.get());
    EXPECT_TRUE(Holds(buffer, first));
  }
  ASSERT_GT(reads.chunksRequested(), 0u);
  // Takes the chunk requests off the socket without answering them, to learn which blocks the
  // first one covers.
  for (std::uint64_t i = 0; i < reads.chunksRequested(); ++i) {
    ReadRequestSeen chunk;
    ASSERT_TRUE(NextReadRequest(&chunk));
    chunks.push_back(chunk);
  }
  // The run so far covers blocks 0 to 3, so the first chunk has to start at 4.
  ASSERT_EQ(chunks[0].first, 4u);
  // More than eight blocks, so that at least five are still missing after the first four are sent
  // below.
  ASSERT_GT(chunks[0].count, 8u);

  // The next read wants blocks 4 and 5: the chunk's header and first four blocks come, and the
  // rest waits until the reader was answered.
  const std::vector<std::uint8_t> reply = ReplyBytes(chunks[0]);
  // The header and blocks 4 to 7. That includes the two blocks wanted now and the two read at the
  // end of the test.
  const std::size_t head = wire::kReadReplyHeaderLength + 4 * kBlockSize;
  auto reading =
      std::async(std::launch::async, [&] { return reads.Read(announced, 4, 2, buffer.data()); });
  ASSERT_TRUE(peer->Send(reply.data(), head));
  // The result is kept instead of asserted on, and the rest of the chunk is sent either way: a
  // reader that does wait for the whole chunk can then finish, and get() returns.
  const bool early = reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(early) << "the reader waited for the whole chunk";
  ASSERT_TRUE(peer->Send(reply.data() + head, reply.size() - head));
  ASSERT_TRUE(reading.get());
  EXPECT_TRUE(Holds(buffer, 4));
  EXPECT_EQ(reads.chunksServed(), 1u);
  // The same chunk, once complete, serves what follows.
  ASSERT_TRUE(reads.Read(announced, 6, 2, buffer.data()));
  // The test sent nothing for this read, so its bytes can have come from the chunk alone.
  EXPECT_TRUE(Holds(buffer, 6));
  EXPECT_EQ(reads.chunksServed(), 2u);
  // Other chunks may have been asked for that this test does not answer; closing the session ends
  // the wait for them.
  shared->Close();
}

// The watcher takes what the last waiter left in the stream's buffer (an announcement that came
// in the same segment as a reply), though the socket has nothing more to read.
TEST_F(HandLibraryTest, AnnouncementBehindAReplyIsTakenWhileNobodyWaits) {
  std::shared_ptr<DeviceSession> shared = ConnectHandLibrary();
  ASSERT_TRUE(shared);
  // Repeated so that the session has to go from a waiting reader back to its idle state several
  // times, not just once.
  for (std::uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto reading = std::async(std::launch::async, [&] {
      ReadReply reply;
      return shared->Read(round, 1, &reply) && reply.data.size() == kBlockSize &&
             reply.data[0] == BlockByte(round);
    });
    ReadRequestSeen request;
    ASSERT_TRUE(NextReadRequest(&request));
    std::vector<std::uint8_t> bytes = ReplyBytes(request);
    // Differs in each round, so an announcement left over from the round before would be noticed.
    // It stays below 256 and so fits the lowest byte of the four-byte field.
    const std::uint32_t lastBlock = 100 + round;
    // Byte 1 is the drive number, bytes 6 and 7 the block size, and bytes 8 to 11 the last block,
    // high byte first.
    const std::uint8_t announcement[wire::kAnnouncementLength] = {
        wire::kAnnouncement,
        2,
        0,
        1,
        3,
        0,
        kBlockSize >> 8,
        kBlockSize & 0xFF,
        0,
        0,
        0,
        static_cast<std::uint8_t>(lastBlock)};
    // Appended to the reply so that one Send carries both. The session can then read the
    // announcement into its buffer along with the reply, leaving nothing on the socket to signal
    // it.
    bytes.insert(bytes.end(), announcement, announcement + sizeof(announcement));
    ASSERT_TRUE(peer->Send(bytes.data(), bytes.size()));
    // After this no request is outstanding, so no waiter for a reply is there to pick the
    // announcement up.
    ASSERT_TRUE(reading.get());
    Announcement seen;
    ASSERT_TRUE(shared->WaitForAnnouncement(10000, &seen));
    EXPECT_EQ(seen.lastBlock, lastBlock);
  }
  shared->Close();
}

// A fresh congestion model leaves the connection with the algorithm it had, and its bytes flow
// on, whatever algorithm the system gave it.
TEST(StreamTest, RestartingTheCongestionModelKeepsTheAlgorithmAndTheBytes) {
  std::uint16_t port = 0;
  // Port 0 lets the system choose a free port, which comes back through `port`.
  const platform::SocketHandle listener = platform::Listen("127.0.0.1", 0, &port);
  ASSERT_NE(listener, platform::kInvalidSocket);
  // The connection is completed by the kernel from the listener's queue, so connecting before
  // Accept on the same thread does not block.
  auto peer = device_test::RawPeer::Connect(port, "127.0.0.1");
  ASSERT_TRUE(peer);
  const platform::SocketHandle accepted = platform::Accept(listener);
  platform::CloseSocket(listener);
  ASSERT_NE(accepted, platform::kInvalidSocket);
  std::unique_ptr<device::Stream> stream = device::MakeStream(accepted, nullptr);
  std::string error;
  ASSERT_TRUE(stream->Open(1000, &error)) << error;
  // The baseline is whatever the system chose for the connection, so the test holds with any
  // default.
  const std::string algorithm = platform::GetCongestionControl(accepted);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A restart is reported for bbr alone. With another algorithm the call returns false, and the
    // checks below require that the connection carries on unchanged all the same.
    EXPECT_EQ(stream->RestartCongestionModel(), algorithm == "bbr") << algorithm;
    EXPECT_EQ(platform::GetCongestionControl(accepted), algorithm);
    const std::string bytes(64 * 1024, static_cast<char>('a' + round));
    // One thread writes and afterwards receives, so the 64 KiB have to fit into the socket buffers
    // between the two ends.
    ASSERT_TRUE(stream->WriteAll(bytes.data(), bytes.size()));
    std::string received(bytes.size(), '\0');
    ASSERT_TRUE(peer->Receive(received.data(), received.size(), 10000));
    EXPECT_EQ(received, bytes);
  }
}
#endif  // _WIN32

TEST_F(DeviceTest, WriteRefusedWithoutWriteSupport) {
  StartDevice(DeviceConfig{});
  std::unique_ptr<DeviceSession> session = ConnectAndServe();
  ASSERT_TRUE(session);
  // The session did not ask for write support, so the drive is announced as read-only.
  EXPECT_TRUE(session->handshake().announcement->readOnly);
  const std::vector<std::uint8_t> data(kBlockSize, 1);
  // Starts as true, so the false expected below has to come from the reply.
  bool written = true;
  // The refusal is an ordinary answer: Write succeeds as an exchange and reports the verdict in
  // `written`. The ping shows that the refused block's data was taken off the stream.
  ASSERT_TRUE(session->Write(0, data.data(), data.size(), &written));
  EXPECT_FALSE(written);
  EXPECT_TRUE(session->Ping());
}

TEST_F(DeviceTest, AnnouncementsBetweenRepliesAreSortedOut) {
  StartDevice(DeviceConfig{});
  std::unique_ptr<DeviceSession> session = ConnectAndServe();
  ASSERT_TRUE(session);

  constexpr int kAnnouncements = 200;
  std::atomic<bool> reading{true};
  // Keeps requests in flight while announcements are sent, so both kinds of message are mixed on
  // one stream. An ASSERT in here leaves the lambda, not the test.
  std::thread reader([&] {
    ReadReply reply;
    std::uint32_t first = 0;
    while (reading.load()) {
      ASSERT_TRUE(session->Read(first, 8, &reply)) << session->error();
      ASSERT_EQ(reply.status, 0);
      ASSERT_TRUE(reply.data == StoredBlocks(*drive, first, 8));
      // 504 is a multiple of 8, so the starts run 0, 8, up to 496 and then return to 0. The last
      // read ends at block 503, inside the stored blocks whatever size the drive is given
      // meanwhile.
      first = (first + 8) % (kBlocks - 8);
    }
  });
  for (int i = 0; i < kAnnouncements; ++i) {
    {
      // The size changes under the drive's lock, as a medium change changes it.
      const RedirectedObject::Hold hold(drive->lock());
      drive->set_lastBlock(static_cast<std::uint32_t>(1000 + i));
    }
    // The flag alternates and the size rises, so each announcement can be told from its
    // neighbours. The last one, i = 199, has a medium and the last block 1199.
    ASSERT_EQ(AnnounceDrive(&context.session, i % 2 == 0), 0);
  }
  // Up to 200 announcements may have piled up by now. They must come out complete and in the order
  // sent; merging them into the latest state would fail at once.
  for (int i = 0; i < kAnnouncements; ++i) {
    Announcement announcement;
    ASSERT_TRUE(session->WaitForAnnouncement(10000, &announcement)) << i;
    EXPECT_EQ(announcement.noMedium(), i % 2 == 0) << i;
    EXPECT_EQ(announcement.lastBlock, static_cast<std::uint32_t>(1000 + i)) << i;
    EXPECT_EQ(announcement.virtualDrive, 2);
  }
  reading = false;
  reader.join();
  Announcement none;
  // Exactly as many came out as were sent.
  EXPECT_FALSE(session->WaitForAnnouncement(100, &none));
  // Apart from the queue, the session keeps the latest announcement of a drive. The 200
  // announcements of drive 2 replace one another and leave a single entry.
  const std::optional<Announcement> current = session->Drive(2);
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->noMedium());
  EXPECT_EQ(current->lastBlock, 1000u + kAnnouncements - 1);
  EXPECT_EQ(session->Drives().size(), 1u);
}

TEST_F(DeviceTest, LibraryClosingEndsTheSession) {
  StartDevice(DeviceConfig{});
  std::unique_ptr<DeviceSession> session = ConnectAndServe();
  ASSERT_TRUE(session);
  // The loop is stopped first, so it ends with 0 for a requested stop and is no longer using the
  // connection when that is closed.
  EXPECT_EQ(StopServing(), 0);
  context.transport->Disconnect();
  EXPECT_TRUE(session->WaitForClose(10000));
  EXPECT_FALSE(session->Ping());
  // The reason for the end stays available after the session has failed.
  EXPECT_FALSE(session->error().empty());
}

TEST_F(DeviceTest, LibraryThatStopsAnsweringTimesOut) {
  DeviceConfig config;
  // Short, so that the unanswered ping below fails quickly.
  config.replyTimeoutMilliseconds = 300;
  StartDevice(config);
  ASSERT_EQ(ConnectLibrary(), 0);
  std::unique_ptr<DeviceSession> session = server->WaitForSession(10000);
  ASSERT_TRUE(session);
  // Nobody serves: the ping stays unanswered, and the session no longer trusts the stream.
  EXPECT_FALSE(session->Ping());
  EXPECT_NE(session->error().find("no reply"), std::string::npos) << session->error();
  // The library now starts to answer, beginning with the old ping. Its late reply could be taken
  // for the answer to a newer request, so a session that timed out has to stay failed.
  service = std::async(std::launch::async, [this] { return ServeRequests(&context.session); });
  EXPECT_FALSE(session->Ping());
}

TEST_F(DeviceTest, StopEndsHandshakesInProgress) {
  DeviceConfig config;
  // Far longer than the five seconds allowed below, so a quick Stop cannot be explained by the
  // handshake timing out by itself.
  config.handshakeTimeoutMilliseconds = 60000;
  StartDevice(config);
  // A peer that connects and says nothing.
  std::uint32_t loopback = 0;
  ASSERT_EQ(platform::ResolveIpv4("127.0.0.1", &loopback), platform::ResolveResult::kOk);
  platform::SocketHandle silent = platform::CreateTcpSocket();
  ASSERT_TRUE(platform::ConnectIpv4(silent, loopback, server->port(), std::chrono::seconds(10)));
  // Waits up to about two seconds until the server has taken the connection. Stopping earlier
  // could find no handshake in progress, and the test would show nothing.
  for (int i = 0; i < 200 && server->accepted() == 0; ++i) platform::SleepMilliseconds(10);
  EXPECT_EQ(server->accepted(), 1);
  const auto start = std::chrono::steady_clock::now();
  server->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Asked without waiting: by the time Stop returns, the broken-off handshake must already have
  // been recorded, with an error and no session.
  std::unique_ptr<DeviceConnection> connection = server->WaitForConnection(0);
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->session);
  EXPECT_FALSE(connection->error.empty());
  platform::CloseSocket(silent);
}

// ---- TLS ----

std::string FileText(const std::string& path) {
  // Binary mode keeps the bytes as they are, without newline translation. A file that cannot be
  // opened gives an empty string.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class DeviceTlsTest : public DeviceTest {
 protected:
  TestCertificates certificates;
};

TEST_F(DeviceTlsTest, IdentityFromFilesServesOverTls) {
  const CertificateFiles leaf = certificates.IssueLeaf("127.0.0.1", "device");
  DeviceConfig config;
  // The optional needs a value before its fields can be set, and its presence is what makes the
  // device speak TLS.
  config.tls = device::TlsIdentity{};
  config.tls->certificateFile = leaf.certificatePath;
  config.tls->privateKeyFile = leaf.keyPath;
  StartDevice(config);
  // The leaf is issued by the test's own CA, so the library has to be told to trust that CA before
  // it connects.
  context.trust.caCertificates = CaCertificates(certificates.ca().certificatePath);
  std::unique_ptr<DeviceSession> session = ConnectAndServe(true);
  ASSERT_TRUE(session);
  EXPECT_EQ(context.trust.offeredSha256, leaf.sha256);
  ReadReply reply;
  // 64 blocks are 128 KiB, more than one TLS record can carry, so the reply has to be put together
  // from several.
  ASSERT_TRUE(session->Read(0, 64, &reply)) << session->error();
  EXPECT_EQ(reply.status, 0);
  EXPECT_TRUE(reply.data == StoredBlocks(*drive, 0, 64));
  // Sent in one go before the device takes any of them. TLS may then hold decrypted messages while
  // the socket shows nothing to read, and the session must still find them, also between pings.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(AnnounceDrive(&context.session, false), 0);
  for (int i = 0; i < 20; ++i) {
    Announcement announcement;
    ASSERT_TRUE(session->WaitForAnnouncement(10000, &announcement));
    ASSERT_TRUE(session->Ping());
  }
}

// An image file served over plain TCP goes from the file to the socket in the kernel for
// large reads (sendfile), through memory over TLS, for small reads, and where a read runs into
// the last block that the file holds only in part (zeros after the file's end). Every byte is
// the file's either way.
void ExpectImageReadsExact(DeviceSession& session, const std::vector<std::uint8_t>& file) {
  struct ReadCase {
    std::uint32_t first;
    std::uint16_t count;
  };
  // Rounded up, so the partly filled block counts. A file of 3 MiB and 1000 bytes has 1537 blocks,
  // the last being 1536.
  const auto blocks = static_cast<std::uint32_t>((file.size() + kBlockSize - 1) / kBlockSize);
  // With 1537 blocks, the fourth case ends in the partial block, the fifth is that block alone,
  // and the sixth covers 1337 to 1535 and stops just before it. The others are large and small
  // reads that lie inside the file.
  const ReadCase cases[] = {{0, 512},          {1, 100},        {7, 1},
                            {blocks - 64, 64}, {blocks - 1, 1}, {blocks - 200, 199},
                            {300, 1000}};
  for (const ReadCase& c : cases) {
    SCOPED_TRACE("blocks " + std::to_string(c.first) + " +" + std::to_string(c.count));
    ReadReply reply;
    ASSERT_TRUE(session.Read(c.first, c.count, &reply)) << session.error();
    ASSERT_EQ(reply.status, 0);
    // Starts as zeros, and the copy below stops at the file's end. For block 1536 that gives 1000
    // bytes of the file followed by 1048 zeros.
    std::vector<std::uint8_t> expected(std::size_t{c.count} * kBlockSize, 0);
    const std::size_t from = std::size_t{c.first} * kBlockSize;
    std::copy(
        file.begin() + static_cast<std::ptrdiff_t>(from),
        file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), from + expected.size())),
        expected.begin());
    EXPECT_TRUE(reply.data == expected);
  }
}

// Gives the library an image file as its drive in place of the memory drive. Tests here compare
// with `file`, the bytes written to disk, and not with `drive`.
class ImageDeviceTest : public DeviceTlsTest {
 protected:
  void SetUp() override {
    // 3 MiB and a last block of which the file holds 1000 bytes.
    file = Pattern((3 << 20) + 1000, 41);
    path = std::filesystem::temp_directory_path() /
           ("mirrane-image-device-" + std::to_string(::getpid()) + ".iso");
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete before the drive opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    RedirectableImage entry(path.wstring(), kKindCdRom);
    context.AdoptDrive(entry.CreateRedirectedObject());
    // Opened before a test connects, so that the handshake can announce the image's size.
    ASSERT_EQ(context.drive->Open(), code::kOk);
  }
  void TearDown() override {
    // Ends serving and the connection first, as the request loop may still be reading from the
    // drive that is released next.
    DeviceTlsTest::TearDown();
    // Closed first: Windows removes no file that is open.
    context.drive->Release();
    std::filesystem::remove(path);
  }
  std::vector<std::uint8_t> file;
  std::filesystem::path path;
};

TEST_F(ImageDeviceTest, ReadsOfAnImageAreExactOverTcp) {
  StartDevice(DeviceConfig{});
  std::unique_ptr<DeviceSession> session = ConnectAndServe();
  ASSERT_TRUE(session);
  ExpectImageReadsExact(*session, file);
}

// An image that shrinks while it is served: a large read over plain TCP goes by the size the
// drive last learned and gets zeros past the file's new end, as a read through memory does; the
// connection stays usable.
TEST_F(ImageDeviceTest, ShrunkenImageReadsZerosPastItsNewEndOverTcp) {
  StartDevice(DeviceConfig{});
  std::unique_ptr<DeviceSession> session = ConnectAndServe();
  ASSERT_TRUE(session);
  // 1 MiB, the first 512 blocks. The file is cut after the session was set up, so the drive was
  // announced with its old size.
  const std::size_t kept = std::size_t{1} << 20;
  std::filesystem::resize_file(path, kept);
  ReadReply reply;
  // Blocks 0 to 1023 lie within the announced size but reach twice as far as the file now does:
  // 512 blocks of data, then 512 blocks of zeros.
  ASSERT_TRUE(session->Read(0, 1024, &reply)) << session->error();
  ASSERT_EQ(reply.status, 0);
  std::vector<std::uint8_t> expected(std::size_t{1024} * kBlockSize, 0);
  std::copy(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(kept), expected.begin());
  EXPECT_TRUE(reply.data == expected);
  // The header had promised the full length, so a reply that came out short would leave the stream
  // out of step and fail here.
  EXPECT_TRUE(session->Ping());
}

TEST_F(ImageDeviceTest, ReadsOfAnImageAreExactOverTls) {
  const CertificateFiles leaf = certificates.IssueLeaf("127.0.0.1", "device");
  DeviceConfig config;
  config.tls = device::TlsIdentity{};
  config.tls->certificateFile = leaf.certificatePath;
  config.tls->privateKeyFile = leaf.keyPath;
  StartDevice(config);
  context.trust.caCertificates = CaCertificates(certificates.ca().certificatePath);
  std::unique_ptr<DeviceSession> session = ConnectAndServe(true);
  ASSERT_TRUE(session);
  // The same cases as over plain TCP, so the two ways of sending are held to the same bytes.
  ExpectImageReadsExact(*session, file);
}

TEST_F(DeviceTlsTest, IdentityInMemoryWithPinnedCertificate) {
  const CertificateFiles leaf = certificates.SelfSigned("127.0.0.1", "pinned");
  DeviceConfig config;
  config.tls = device::TlsIdentity{};
  // The identity is passed as PEM text here, where the other TLS tests name files.
  config.tls->certificatePem = FileText(leaf.certificatePath);
  config.tls->privateKeyPem = FileText(leaf.keyPath);
  StartDevice(config);
  // A self-signed certificate has no CA to vouch for it; the library accepts it because its
  // fingerprint is the pinned one.
  context.trust.pinnedSha256 = leaf.sha256;
  context.session.writeSupport = true;
  std::unique_ptr<DeviceSession> session = ConnectAndServe(true);
  ASSERT_TRUE(session);
  // Works out to 16383 * 2048 / 64 = 524256 bytes, which is not a whole number of blocks.
  std::vector<std::uint8_t> data(65535 / 4 * kBlockSize / 64, 0);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  // Cuts the data down to whole blocks, which Write requires: 255 blocks, or 522240 bytes.
  data.resize(data.size() / kBlockSize * kBlockSize);
  bool written = false;
  ASSERT_TRUE(session->Write(0, data.data(), data.size(), &written)) << session->error();
  EXPECT_TRUE(written);
  EXPECT_TRUE(StoredBlocks(*drive, 0, static_cast<std::uint32_t>(data.size() / kBlockSize)) ==
              data);
}

TEST_F(DeviceTlsTest, UntrustedDeviceIsRefusedByTheLibrary) {
  const CertificateFiles leaf = certificates.SelfSigned("127.0.0.1", "stranger");
  DeviceConfig config;
  config.tls = device::TlsIdentity{};
  config.tls->certificateFile = leaf.certificatePath;
  config.tls->privateKeyFile = leaf.keyPath;
  StartDevice(config);
  // Neither a CA nor a pinned fingerprint is set up for this certificate, so the library has to
  // refuse it.
  EXPECT_EQ(ConnectLibrary(L"alice", L"secret", true), code::kCertificateNotVerified);
  // The library may or may not have closed the connection after the failed verification, so it is
  // checked first. The device's handshake then ends and can be waited for.
  if (context.transport->connected()) context.transport->Disconnect();
  std::unique_ptr<DeviceConnection> connection = server->WaitForConnection(10000);
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->session);
  // Verification comes before the login, so the device must not have received a user name or
  // password.
  EXPECT_FALSE(connection->handshake.loginReceived) << "no credentials reach an untrusted device";
}

TEST(DeviceServerStartTest, BadIdentityIsReported) {
  DeviceConfig config;
  config.tls = device::TlsIdentity{};
  config.tls->certificatePem = "not a certificate";
  config.tls->privateKeyPem = "not a key";
  std::string error;
  // The identity is read when the server starts, so a bad one fails here with a message and a null
  // server, not later at the first connection.
  EXPECT_FALSE(DeviceServer::Start(config, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace mirrane::testing
