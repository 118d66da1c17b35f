// The plain TCP transport against a real peer on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <unistd.h>
#endif

#include "base/result_code.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/thread_waits.h"
#include "transport/tcp_transport.h"

namespace mirrane {
namespace {

using testing::BlockProbe;
using testing::TcpTestPeer;
using Clock = std::chrono::steady_clock;

// Each test starts with a connected pair: transport_ is the side under test and peer_ plays the
// other end. gtest builds a new fixture for each test, so a closed or interrupted connection never
// reaches the next one.
class TcpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.listening());
    // One thread can do both sides because the system completes the connection from the listen
    // queue. Connect therefore returns before the peer has called Accept, but the peer has to be
    // listening first.
    ASSERT_EQ(transport_.Connect(L"127.0.0.1", peer_.port()), code::kOk);
    ASSERT_TRUE(transport_.connected());
    ASSERT_TRUE(peer_.Accept());
  }

  TcpTestPeer peer_;
  IOManagerNetwork transport_;
};

TEST_F(TcpTransportTest, ReadExactCollectsPartialSends) {
  // Each part is sent once the reader waits for more, so that each arrives on its own.
  BlockProbe reader;
  reader.Here();
  std::thread sender([this, &reader] {
    peer_.Send("ab");
    EXPECT_TRUE(reader.WaitBlocked());
    peer_.Send("cde");
    EXPECT_TRUE(reader.WaitBlocked());
    peer_.Send("fgh");
  });
  char buffer[8] = {};
  EXPECT_EQ(transport_.ReadExact(buffer, 8, 0), code::kOk);
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
  sender.join();

  // The same with a wait before each receive.
  sender = std::thread([this, &reader] {
    peer_.Send("1");
    EXPECT_TRUE(reader.WaitBlocked());
    peer_.Send("234");
  });
  EXPECT_EQ(transport_.ReadExact(buffer, 4, 5), code::kOk);
  EXPECT_EQ(std::string(buffer, 4), "1234");
  sender.join();
}

// TCP delivers the bytes sent before the close first, then the end of the stream. The read gets 3
// of 8 bytes, meets the end and reports the close, not a success with a short count.
TEST_F(TcpTransportTest, PeerClosingMidMessageIsConnectionClosed) {
  ASSERT_TRUE(peer_.Send("abc"));
  peer_.CloseConnection();
  char buffer[8] = {};
  EXPECT_EQ(transport_.ReadExact(buffer, 8, 0), code::kConnectionClosed);
  EXPECT_EQ(std::string(buffer, 3), "abc");  // what arrived stays in the buffer
  EXPECT_TRUE(transport_.connected());       // the caller disconnects
  std::uint8_t byte = 0;
  // The three bytes are already consumed, so the peek too meets the end of the stream.
  EXPECT_EQ(transport_.PeekByte(&byte), code::kConnectionClosed);
  EXPECT_TRUE(transport_.Poll(0, 0));  // a closed stream is readable: the read tells
}

TEST_F(TcpTransportTest, SilentPeerTimesOut) {
  char buffer[4];
  Clock::time_point start = Clock::now();
  EXPECT_EQ(transport_.ReadExact(buffer, 4, 1), code::kReadTimeout);
  auto elapsed = Clock::now() - start;
  // The lower bound leaves 100 ms for coarse timers. The upper one is wide enough for a loaded
  // machine and only catches a wait that doesn't end.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  EXPECT_FALSE(transport_.Poll(0, 10000));
}

// A wait of 300 ms cut to whole seconds would be 0, which either returns at once or blocks without
// limit. The two time bounds rule out both.
TEST_F(TcpTransportTest, SilentPeerTimesOutToTheMillisecond) {
  char buffer[4];
  Clock::time_point start = Clock::now();
  EXPECT_EQ(transport_.ReadExactWithin(buffer, 4, std::chrono::milliseconds(300)),
            code::kReadTimeout);
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  // The wait applies to each receive: data that arrives in time is read.
  ASSERT_TRUE(peer_.Send("abcd"));
  // A timeout doesn't end the connection: the same stream still delivers.
  EXPECT_EQ(transport_.ReadExactWithin(buffer, 4, std::chrono::milliseconds(300)), code::kOk);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST_F(TcpTransportTest, PollSeesDataAtOnce) {
  EXPECT_FALSE(transport_.Poll(0, 0));
  ASSERT_TRUE(peer_.Send("x"));
  Clock::time_point start = Clock::now();
  EXPECT_TRUE(transport_.Poll(10, 0));
  // The bound is shorter than the wait Poll was given, so the answer must come from the arriving
  // byte and not from the wait running out.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// A peek neither consumes the byte nor moves on: the second one sees the same 'Z', and the read
// that follows still starts with it.
TEST_F(TcpTransportTest, PeekLeavesTheByte) {
  ASSERT_TRUE(peer_.Send("Zq"));
  std::uint8_t byte = 0;
  ASSERT_EQ(transport_.PeekByte(&byte), code::kOk);
  EXPECT_EQ(byte, 'Z');
  ASSERT_EQ(transport_.PeekByte(&byte), code::kOk);
  EXPECT_EQ(byte, 'Z');
  char buffer[2] = {};
  ASSERT_EQ(transport_.ReadExact(buffer, 2, 5), code::kOk);
  EXPECT_EQ(std::string(buffer, 2), "Zq");
}

// Bytes that arrive together are taken with one receive: the rest wait in the read-ahead, where
// a poll, a peek and a read with a wait find them without waiting.
TEST_F(TcpTransportTest, BytesReceivedTogetherAreReadWithoutWaiting) {
  EXPECT_FALSE(transport_.HasBufferedBytes());
  ASSERT_TRUE(peer_.Send("abcdefgh"));
  char buffer[8] = {};
  // Only 2 of the 8 bytes are asked for; the other 6 stay with the transport.
  ASSERT_EQ(transport_.ReadExact(buffer, 2, 5), code::kOk);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  EXPECT_TRUE(transport_.HasBufferedBytes());
  // The socket itself has nothing left at this point, so a poll that looked only there would
  // answer false.
  EXPECT_TRUE(transport_.Poll(0, 0));
  std::uint8_t byte = 0;
  ASSERT_EQ(transport_.PeekByte(&byte), code::kOk);
  EXPECT_EQ(byte, 'c');
  // With nothing more on the socket, a wait before the receive would time out.
  ASSERT_EQ(transport_.ReadExactWithin(buffer, 6, std::chrono::milliseconds(300)), code::kOk);
  EXPECT_EQ(std::string(buffer, 6), "cdefgh");
  EXPECT_FALSE(transport_.HasBufferedBytes());
  // 2 + 6 bytes used up all 8, so neither the read-ahead nor the socket has anything left to
  // report.
  EXPECT_FALSE(transport_.Poll(0, 10000));
}

// A read longer than the read-ahead gets what is buffered first, then the rest, in order.
TEST_F(TcpTransportTest, LongReadAfterABufferedOneKeepsTheOrder) {
  std::string data(300000, '\0');
  // A plain i * 13 would repeat every 256 bytes and hide a block that is lost or swapped. Adding i
  // >> 8 shifts each block by one: index 0 gives 0, while index 256 gives 3328 + 1, which is 1 as
  // a byte.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + (i >> 8));
  // The data may not fit in the socket buffers, so the send needs its own thread; on this one it
  // could block before the first read.
  std::thread sender([&] { peer_.Send(data); });
  char first[3] = {};
  ASSERT_EQ(transport_.ReadExact(first, 3, 5), code::kOk);
  std::vector<char> rest(data.size() - 3);
  ASSERT_EQ(transport_.ReadExact(rest.data(), static_cast<std::int32_t>(rest.size()), 5),
            code::kOk);
  sender.join();
  EXPECT_EQ(std::string(first, 3) + std::string(rest.begin(), rest.end()), data);
  EXPECT_FALSE(transport_.HasBufferedBytes());
}

// With length 0 the pointer isn't used, so null is allowed. The peer's first byte being 'k' proves
// that nothing of "ignored" went out before it.
TEST_F(TcpTransportTest, WriteAllOfNothingSendsNothing) {
  EXPECT_EQ(transport_.WriteAll(nullptr, 0), code::kOk);
  EXPECT_EQ(transport_.WriteAll("ignored", 0), code::kOk);
  ASSERT_EQ(transport_.WriteAll("k", 1), code::kOk);
  EXPECT_EQ(peer_.Receive(1), "k");
}

TEST_F(TcpTransportTest, LargeWriteArrivesWholeAndInOrder) {
  std::vector<char> data(4 * 1024 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::string received;
  BlockProbe writer;
  writer.Here();
  std::thread reader([&] {
    // Reads once the sender has met a full socket buffer.
    EXPECT_TRUE(writer.WaitBlocked());
    received = peer_.Receive(data.size());
  });
  EXPECT_EQ(transport_.WriteAll(data.data(), static_cast<std::int32_t>(data.size())), code::kOk);
  reader.join();
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(std::memcmp(received.data(), data.data(), data.size()) == 0);
}

// A transport that counts the sends of the base operations.
class CountingTransport final : public IOManagerNetwork {
 public:
  int sends = 0;
  bool failSends = false;  // a send that the system refuses

 protected:
  std::int32_t Send(const void* buffer, std::int32_t length) override {
    ++sends;
    if (failSends) return -1;
    return IOManagerNetwork::Send(buffer, length);
  }
};

TEST(TcpTransport, OneSendMovesAWholeMessageEvenWhenTheSystemTakesItInParts) {
  TcpTestPeer peer;
  CountingTransport transport;
  ASSERT_EQ(transport.Connect(L"127.0.0.1", peer.port()), code::kOk);
  ASSERT_TRUE(peer.Accept());
  std::vector<char> data(8 * 1024 * 1024, 'm');
  std::string received;
  BlockProbe writer;
  writer.Here();
  std::thread reader([&] {
    EXPECT_TRUE(writer.WaitBlocked());  // the system took a part, and the send waits for room
    received = peer.Receive(data.size());
  });
  EXPECT_EQ(transport.WriteAll(data.data(), static_cast<std::int32_t>(data.size())), code::kOk);
  reader.join();
  EXPECT_EQ(transport.sends, 1);
  EXPECT_EQ(received.size(), data.size());
}

class HeldRepliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(transport_.Connect(L"127.0.0.1", peer_.port()), code::kOk);
    ASSERT_TRUE(peer_.Accept());
  }

  TcpTestPeer peer_;
  CountingTransport transport_;
};

TEST_F(HeldRepliesTest, RepliesLeaveTogetherWithTheNextMessageWritten) {
  ASSERT_EQ(transport_.WriteSoon("ab", 2), code::kOk);
  ASSERT_EQ(transport_.WriteSoon("cd", 2), code::kOk);
  EXPECT_EQ(transport_.sends, 0);
  ASSERT_EQ(transport_.WriteAll("ef", 2), code::kOk);
  EXPECT_EQ(transport_.sends, 1);
  EXPECT_EQ(peer_.Receive(6), "abcdef");
  // A reply larger than what is held goes out at once, behind those held before it.
  ASSERT_EQ(transport_.WriteSoon("gh", 2), code::kOk);
  std::string large(100 * 1024, 'L');
  ASSERT_EQ(transport_.WriteSoon(large.data(), static_cast<std::int32_t>(large.size())), code::kOk);
  EXPECT_EQ(peer_.Receive(2 + large.size()), "gh" + large);
}

// Every way of waiting for input sends what is held first: the peer answers only what it got.
enum class InputWait { kReadExactWaiting, kReadExactBlocking, kPeek, kPoll };

std::string InputWaitName(const ::testing::TestParamInfo<InputWait>& info) {
  static const char* const kNames[] = {"ReadExactWaiting", "ReadExactBlocking", "Peek", "Poll"};
  return kNames[static_cast<int>(info.param)];
}

class HeldRepliesBeforeInput : public HeldRepliesTest,
                               public ::testing::WithParamInterface<InputWait> {};

TEST_P(HeldRepliesBeforeInput, GoOutBeforeTheTransportWaits) {
  std::thread peer([this] {
    if (peer_.Receive(3) == "req") peer_.Send("x");
  });
  // Were the replies kept back, both sides would wait for each other: the wait is bounded.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1000 && !done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done.load()) transport_.Interrupt();
  });
  ASSERT_EQ(transport_.WriteSoon("req", 3), code::kOk);
  char byte = 0;
  std::uint8_t peeked = 0;
  switch (GetParam()) {
    case InputWait::kReadExactWaiting:
      EXPECT_EQ(transport_.ReadExact(&byte, 1, 10), code::kOk);
      break;
    case InputWait::kReadExactBlocking:
      EXPECT_EQ(transport_.ReadExact(&byte, 1, 0), code::kOk);
      break;
    case InputWait::kPeek:
      EXPECT_EQ(transport_.PeekByte(&peeked), code::kOk);
      byte = static_cast<char>(peeked);
      break;
    case InputWait::kPoll:
      EXPECT_TRUE(transport_.Poll(10, 0));
      EXPECT_EQ(transport_.ReadExact(&byte, 1, 0), code::kOk);
      break;
  }
  done.store(true);
  watchdog.join();
  peer.join();
  EXPECT_EQ(byte, 'x');
}

INSTANTIATE_TEST_SUITE_P(Waits, HeldRepliesBeforeInput,
                         ::testing::Values(InputWait::kReadExactWaiting,
                                           InputWait::kReadExactBlocking, InputWait::kPeek,
                                           InputWait::kPoll),
                         InputWaitName);

TEST_F(HeldRepliesTest, AFailedSendOfHeldRepliesIsReportedToWhatFollows) {
  ASSERT_EQ(transport_.WriteSoon("lost", 4), code::kOk);
  transport_.failSends = true;
  // The read would wait, so the replies go first; their failure is the read's.
  char byte = 0;
  EXPECT_EQ(transport_.ReadExact(&byte, 1, 1), code::kWriteError);
  EXPECT_EQ(transport_.WriteSoon("more", 4), code::kWriteError);
  EXPECT_EQ(transport_.WriteAll("more", 4), code::kWriteError);
  EXPECT_EQ(transport_.Flush(), code::kWriteError);
}

TEST_F(TcpTransportTest, WriteToClosedPeerFails) {
  peer_.CloseConnection();
  std::vector<char> data(64 * 1024, 'w');
  ResultCode result = code::kOk;
  // The first writes may still be accepted by the system; a reset soon ends them.
  for (int i = 0; i < 200 && result == code::kOk; ++i) {
    result = transport_.WriteAll(data.data(), static_cast<std::int32_t>(data.size()));
    // The pause gives the reset time to come back. If every write were accepted, 200 rounds would
    // last at least one second before the test gives up.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(result == code::kWriteError || result == code::kConnectionClosed) << result;
}

TEST_F(TcpTransportTest, InterruptEndsABlockedRead) {
  ResultCode result = code::kOk;
  BlockProbe blocked;
  std::thread worker([&] {
    blocked.Here();
    char buffer[8];
    result = transport_.ReadExact(buffer, 8, 0);
  });
  EXPECT_TRUE(blocked.WaitBlocked()) << "the read never waited";
  Clock::time_point start = Clock::now();
  transport_.Interrupt();
  worker.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(result == code::kConnectionClosed || result == code::kReadError) << result;
  EXPECT_EQ(transport_.Disconnect(), code::kOk);
}

TEST_F(TcpTransportTest, InterruptEndsABlockedWrite) {
  // The peer reads nothing, so the write fills the socket buffers and waits.
  std::vector<char> data(64 * 1024 * 1024, 'b');
  ResultCode result = code::kOk;
  BlockProbe blocked;
  std::thread writer([&] {
    blocked.Here();
    result = transport_.WriteAll(data.data(), static_cast<std::int32_t>(data.size()));
  });
  EXPECT_TRUE(blocked.WaitBlocked()) << "the write never waited";
  Clock::time_point start = Clock::now();
  transport_.Interrupt();
  writer.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(result == code::kWriteError || result == code::kConnectionClosed) << result;
  EXPECT_EQ(transport_.Disconnect(), code::kOk);
}

TEST_F(TcpTransportTest, DisconnectTwice) {
  EXPECT_EQ(transport_.Disconnect(), code::kOk);
  EXPECT_FALSE(transport_.connected());
  // A second call does no harm but is told apart from the first by its code.
  EXPECT_EQ(transport_.Disconnect(), code::kNotConnected);
  EXPECT_EQ(peer_.Receive(1), "");  // the peer sees the end of the stream
}

TEST_F(TcpTransportTest, FailedWaitCountsAsReadableAndTheReadTells) {
  ASSERT_EQ(transport_.Disconnect(), code::kOk);
  // No socket to wait on: the wait fails, Poll answers true and the read reports the error.
  EXPECT_TRUE(transport_.Poll(0, 10000));
  char buffer[1];
  // With a time limit the wait comes first and fails, hence kPollError. With 0 there is no wait,
  // so the next line gets the error of the receive itself.
  EXPECT_EQ(transport_.ReadExact(buffer, 1, 5), code::kPollError);
  EXPECT_EQ(transport_.ReadExact(buffer, 1, 0), code::kReadError);
  EXPECT_EQ(transport_.WriteAll("x", 1), code::kWriteError);
}

TEST(TcpTransport, NeverConnectedDisconnectIsNotConnected) {
  IOManagerNetwork transport;
  EXPECT_FALSE(transport.connected());
  EXPECT_EQ(transport.Disconnect(), code::kNotConnected);
}

// Unlike a numeric address, this name has to be resolved, and it may give more than one address.
// The connection must end at the one the peer listens on.
TEST(TcpTransport, ConnectByName) {
  TcpTestPeer peer;
  IOManagerNetwork transport;
  ASSERT_EQ(transport.Connect(L"localhost", peer.port()), code::kOk);
  ASSERT_TRUE(peer.Accept());
  ASSERT_EQ(transport.WriteAll("hi", 2), code::kOk);
  EXPECT_EQ(peer.Receive(2), "hi");
}

// One way for Connect to fail. The label becomes part of the test's name, so it must be unique and
// made of letters and digits only.
struct FailedConnect {
  const char* label;
  const wchar_t* host;
  // True keeps the port on which nobody listens; false swaps it for a live one, so that the host
  // alone causes the failure.
  bool refusedPort;
  ResultCode expected;
};

class TcpConnectFailure : public ::testing::TestWithParam<FailedConnect> {};

TEST_P(TcpConnectFailure, ReportsTheCodeAndHoldsNothing) {
  // This test has no connected fixture and asks for a port before it makes a peer of its own, so
  // the sockets are started here.
  testing::StartTestSockets();
  const FailedConnect& c = GetParam();
  std::uint16_t port = TcpTestPeer::RefusedPort();
  if (!c.refusedPort) {
    // A live port, so that only the host decides.
    static TcpTestPeer live;
    // The live peer is static: it is made by the first case that needs it and goes on listening
    // for the later ones.
    port = live.port();
  }
  IOManagerNetwork transport;
  EXPECT_EQ(transport.Connect(c.host, port), c.expected);
  EXPECT_FALSE(transport.connected());
  // A failed connect must not keep a socket, and the transport then behaves like one that was
  // never connected.
  EXPECT_EQ(transport.socketHandle(), platform::kInvalidSocket);
  EXPECT_EQ(transport.Disconnect(), code::kNotConnected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpConnectFailure,
    ::testing::Values(FailedConnect{"UnresolvableName", L"no-such-host.invalid", false,
                                    code::kHostNotFound},
                      FailedConnect{"EmptyHost", L"", false, code::kHostNotFound},
                      FailedConnect{"NullHost", nullptr, false, code::kHostNotFound},
                      FailedConnect{"RefusedPort", L"127.0.0.1", true, code::kConnectFailed}),
    [](const ::testing::TestParamInfo<FailedConnect>& info) { return info.param.label; });

#if defined(__linux__)
std::set<std::string> WordsOf(const char* path) {
  std::ifstream file(path);
  std::set<std::string> words;
  for (std::string word; file >> word;) words.insert(word);
  return words;
}
#endif

// Asked for, BBR is what the connection gets where the system offers it to this program; else,
// and when not asked for, the system's own choice stays, without a failure.
TEST(TcpCongestionTest, BbrWhereOfferedAndTheSystemsChoiceOtherwise) {
  for (const bool ask : {true, false}) {
    SCOPED_TRACE(ask ? "asked for BBR" : "not asked");
    TcpTestPeer peer;
    ASSERT_TRUE(peer.listening());
    IOManagerNetwork transport;
    transport.SetAskForBbr(ask);
    ASSERT_EQ(transport.Connect(L"127.0.0.1", peer.port()), code::kOk);
    const std::string got = transport.CongestionControl();
#if defined(__linux__)
    const std::set<std::string> fallback = WordsOf("/proc/sys/net/ipv4/tcp_congestion_control");
    const bool offered =
        WordsOf("/proc/sys/net/ipv4/tcp_available_congestion_control").count("bbr") != 0 &&
        (::geteuid() == 0 ||
         WordsOf("/proc/sys/net/ipv4/tcp_allowed_congestion_control").count("bbr") != 0);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(got, ask && offered ? std::string("bbr") : *fallback.begin());
#else
    EXPECT_EQ(got, "");
#endif
    transport.Disconnect();
    EXPECT_EQ(transport.CongestionControl(), "");
  }
}

}  // namespace
}  // namespace mirrane
