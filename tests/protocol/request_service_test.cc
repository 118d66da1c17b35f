#include "protocol/request_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/protocol/wire_fixture.h"

namespace mirrane::testing {
namespace {

constexpr std::uint32_t kBlockSize = 2048;
constexpr std::uint32_t kStoredBlocks = 256;

// Count and block address go out high byte first: ReadRequest(16, 0x10) is 81 00 00 10 00 00 00
// 10, eight bytes in all.
std::string ReadRequest(std::uint16_t count, std::uint32_t first) {
  return Bytes({0x81, 0x00, count >> 8, count & 0xFF, static_cast<int>(first >> 24),
                static_cast<int>((first >> 16) & 0xFF), static_cast<int>((first >> 8) & 0xFF),
                static_cast<int>(first & 0xFF)});
}

// Twelve bytes, numbers high byte first: WriteRequest(2, 2048, 9) is 02 00 00 02 08 00 AB CD 00 00
// 00 09. AB CD is neither count, size nor address, and the accepted writes carry it too, so the
// service must not insist on zeros there.
std::string WriteRequest(std::uint16_t count, std::uint16_t blockSize, std::uint32_t first) {
  return Bytes({0x02, 0x00, count >> 8, count & 0xFF, blockSize >> 8, blockSize & 0xFF, 0xAB, 0xCD,
                static_cast<int>(first >> 24), static_cast<int>((first >> 16) & 0xFF),
                static_cast<int>((first >> 8) & 0xFF), static_cast<int>(first & 0xFF)});
}

class ServiceTest : public WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    // The third argument is the index of the last block, 255, and the fourth the number of blocks
    // stored, 256. Both describe the same 512 KiB here, so a block the drive announces is also one
    // it can deliver.
    drive = &UseDrive(0, kBlockSize, kStoredBlocks - 1, kStoredBlocks);
    Connect();
    original = drive->storage();
  }

  void Serve() {
    service = Async([this] { return ServeRequests(&session); });
  }

  // Ping and pong: the stream is in step.
  void ExpectInStep() {
    // Needs a running loop. Request data left unread would be taken for message types ahead of the
    // ping, and surplus reply bytes would arrive in place of the 05 or break the silence after it.
    ASSERT_TRUE(peer.Send(Bytes({0x04})));
    EXPECT_EQ(Hex(peer.Receive(1)), "05");
    EXPECT_TRUE(peer.Silent(50));
  }

  // Cuts from the copy made in SetUp, not from the drive, so a write during the test does not
  // change what is expected. Blocks(0x10, 16) is bytes 32768 to 65535.
  std::string Blocks(std::uint32_t first, std::uint32_t count) const {
    return std::string(reinterpret_cast<const char*>(original.data()) + first * kBlockSize,
                       count * kBlockSize);
  }

  MemoryDrive* drive = nullptr;
  std::vector<std::uint8_t> original;
  std::future<ResultCode> service;
};

TEST_F(ServiceTest, NotConnectedTransportIsRefused) {
  session.transport->Disconnect();
  EXPECT_EQ(ServeRequests(&session), code::kNotConnected);
  // A session without a transport gives the same code as one whose transport is disconnected.
  SetTransport(nullptr);
  EXPECT_EQ(ServeRequests(&session), code::kNotConnected);
}

TEST_F(ServiceTest, ReadRepliesWithHeaderAndBlocks) {
  Serve();
  ASSERT_TRUE(peer.Send(ReadRequest(16, 0x10)));
  EXPECT_EQ(Hex(peer.Receive(12)), "02 00 00 10 08 00 00 00 00 00 00 00");
  const std::string data = peer.Receive(32768);
  EXPECT_TRUE(data == Blocks(0x10, 16)) << "the blocks differ";
  ExpectInStep();
  peer.Close();
  EXPECT_EQ(ResultOf(service), 0);
  EXPECT_EQ(session.readRequests.load(), 1u);
  // Block data alone is counted: 16 * 2048 without the 12 header bytes. The counters are read
  // after the loop has ended.
  EXPECT_EQ(session.bytesRead.load(), 32768u);
}

TEST_F(ServiceTest, ReadOfNoBlocksIsStatusTwoWithoutData) {
  Serve();
  ASSERT_TRUE(peer.Send(ReadRequest(0, 5)));
  // Status 02 stands in the second byte and the count is 0, but the block size is still filled in
  // as 08 00.
  EXPECT_EQ(Hex(peer.ReceiveAvailable()), "02 02 00 00 08 00 00 00 00 00 00 00");
  ExpectInStep();
  peer.Close();
  EXPECT_EQ(ResultOf(service), 0);
}

TEST_F(ServiceTest, RefusedReadIsStatusTwoAndTheLoopGoesOn) {
  Serve();
  drive->set_mediumChanging(true);
  ASSERT_TRUE(peer.Send(ReadRequest(4, 0)));
  EXPECT_EQ(Hex(peer.ReceiveAvailable()), "02 02 00 00 08 00 00 00 00 00 00 00");
  drive->set_mediumChanging(false);
  // Beyond the end of the drive.
  ASSERT_TRUE(peer.Send(ReadRequest(2, kStoredBlocks - 1)));
  // The read starts inside the drive, at block 255, but would end at byte 526336 of 524288, so
  // MemoryDrive refuses it. One block from the same place succeeds below.
  EXPECT_EQ(Hex(peer.ReceiveAvailable()), "02 02 00 00 08 00 00 00 00 00 00 00");
  ASSERT_TRUE(peer.Send(ReadRequest(1, kStoredBlocks - 1)));
  EXPECT_EQ(Hex(peer.Receive(12)), "02 00 00 01 08 00 00 00 00 00 00 00");
  EXPECT_TRUE(peer.Receive(kBlockSize) == Blocks(kStoredBlocks - 1, 1));
  ExpectInStep();
  EXPECT_EQ(session.bytesRead.load(), kBlockSize);
  peer.Close();
  EXPECT_EQ(ResultOf(service), 0);
}

TEST_F(ServiceTest, WriteWithoutWriteSupportConsumesDataAndRefuses) {
  session.writeSupport = false;
  Serve();
  // The service must take the 6144 data bytes off the stream although it refuses the write;
  // otherwise the first 'W' would be read as the next message type.
  ASSERT_TRUE(peer.Send(WriteRequest(3, kBlockSize, 7) + std::string(3 * kBlockSize, 'W')));
  EXPECT_EQ(Hex(peer.ReceiveAvailable()), "82 00");
  ExpectInStep();
  EXPECT_TRUE(drive->storage() == original);
  // The refusal is the service's own: the drive is not even asked.
  EXPECT_EQ(drive->writeCalls.load(), 0);
  peer.Close();
  EXPECT_EQ(ResultOf(service), 0);
}

TEST_F(ServiceTest, AcceptedWriteReachesTheDrive) {
  session.writeSupport = true;
  Serve();
  ASSERT_TRUE(peer.Send(WriteRequest(2, kBlockSize, 9) + std::string(2 * kBlockSize, 'W')));
  EXPECT_EQ(Hex(peer.ReceiveAvailable()), "82 01");
  ExpectInStep();
  std::vector<std::uint8_t> expected = original;
  // Blocks 9 and 10 are bytes 18432 to 22527; the rest of the drive must keep its pattern.
  std::memset(&expected[9 * kBlockSize], 'W', 2 * kBlockSize);
  EXPECT_TRUE(drive->storage() == expected);
  EXPECT_EQ(session.writeRequests.load(), 1u);
  EXPECT_EQ(session.bytesWritten.load(), 2u * kBlockSize);
  peer.Close();
  EXPECT_EQ(ResultOf(service), 0);
}

TEST_F(ServiceTest, FailedWriteIsRefusedAndTheLoopGoesOn) {
  session.writeSupport = true;
  drive->failWrites = true;
  Serve();
  // The drive itself reports the error this time, before it copies anything. The device sees the
  // same 82 00 as for a write that is not allowed.
  ASSERT_TRUE(peer.Send(WriteRequest(1, kBlockSize, 0) + std::string(kBlockSize, 'W')));
  EXPECT_EQ(Hex(peer.ReceiveAvailable()), "82 00");
  drive->failWrites = false;
  drive->set_mediumChanging(true);
  ASSERT_TRUE(peer.Send(WriteRequest(1, kBlockSize, 0) + std::string(kBlockSize, 'W')));
  EXPECT_EQ(Hex(peer.ReceiveAvailable()), "82 00");
  ExpectInStep();
  EXPECT_TRUE(drive->storage() == original);
  EXPECT_EQ(session.bytesWritten.load(), 0u);
  peer.Close();
  EXPECT_EQ(ResultOf(service), 0);
}

// A device that asks for writes the drive cannot take: blocks of another size, and more data
// than a buffer should be allocated for. The data is taken off the stream, the write refused.
struct HostileWrite {
  std::uint16_t count;
  std::uint16_t blockSize;
};

std::ostream& operator<<(std::ostream& out, const HostileWrite& c) {
  return out << c.count << " blocks of " << c.blockSize << " bytes";
}

class HostileWriteTest : public ServiceTest, public ::testing::WithParamInterface<HostileWrite> {};

TEST_P(HostileWriteTest, DataIsConsumedAndTheDriveUntouched) {
  const HostileWrite& c = GetParam();
  session.writeSupport = true;
  Serve();
  // Widened before multiplying; 65535 blocks of 512 bytes make 33553920 bytes. A block size of 0
  // gives no data, so the header is followed directly by the ping.
  const std::size_t length = std::size_t{c.count} * c.blockSize;
  // The lambda borrows the test's locals, so the thread is joined before they go, and before the
  // ping, which must not land within the data.
  std::thread sender(
      [&] { peer.Send(WriteRequest(c.count, c.blockSize, 0) + std::string(length, 'H')); });
  EXPECT_EQ(Hex(peer.Receive(2, 60000)), "82 00");
  sender.join();
  ExpectInStep();
  EXPECT_TRUE(drive->storage() == original);
  EXPECT_EQ(drive->writeCalls.load(), 0);
  peer.Close();
  EXPECT_EQ(ResultOf(service), 0);
}

// The last two cases need no large buffer: 4096 bytes in one block are refused because the drive's
// blocks have 2048, and so are four blocks of no bytes.
INSTANTIATE_TEST_SUITE_P(Requests, HostileWriteTest,
                         ::testing::Values(HostileWrite{0xFFFF, 512},     // 32 MiB, small blocks
                                           HostileWrite{0x0100, 0xFFFF},  // 16 MiB, odd blocks
                                           HostileWrite{1, 4096}, HostileWrite{4, 0}));

TEST_F(ServiceTest, PingIsAnsweredAndPongIsTaken) {
  Serve();
  ASSERT_TRUE(peer.Send(Bytes({0x04})));
  EXPECT_EQ(Hex(peer.ReceiveAvailable()), "05");
  ASSERT_TRUE(peer.Send(Bytes({0x05})));
  // A pong gets no answer.
  EXPECT_TRUE(peer.Silent(200));
  ExpectInStep();
  peer.Close();
  EXPECT_EQ(ResultOf(service), 0);
}

TEST_F(ServiceTest, QuitEndsTheLoop) {
  Serve();
  ASSERT_TRUE(peer.Send(Bytes({0x03, 0x00})));
  EXPECT_EQ(ResultOf(service), code::kConnectionQuit);
  EXPECT_TRUE(session.transport->connected()) << "the loop does not disconnect";
}

class UnknownTypeTest : public ServiceTest, public ::testing::WithParamInterface<int> {};

TEST_P(UnknownTypeTest, EndsTheLoopLeavingTheByte) {
  Serve();
  ASSERT_TRUE(peer.Send(Bytes({GetParam(), 0x00})));
  EXPECT_EQ(ResultOf(service), code::kProtocolError);
  std::uint8_t byte = 0;
  // The loop only peeks at the type, so the unknown byte can still be read afterwards. ResultOf
  // comes first, so two threads do not use the transport's input at once.
  EXPECT_EQ(session.transport->PeekByte(&byte), 0);
  EXPECT_EQ(byte, GetParam());
}

// 0x82 begins the service's own write reply, but is unknown when it comes from the device.
INSTANTIATE_TEST_SUITE_P(Types, UnknownTypeTest, ::testing::Values(0x00, 0x01, 0x80, 0x82, 0xFF));

TEST_F(ServiceTest, DeviceClosingEndsTheLoopQuietly) {
  Serve();
  peer.Close();
  EXPECT_EQ(ResultOf(service), 0);
}

TEST_F(ServiceTest, DeviceClosingInsideAMessageGivesTheTransportsCode) {
  Serve();
  // Five of the eight bytes: the type is known and the handler waits for the rest, so the close
  // falls inside a message and is an error. A close between messages gives 0.
  ASSERT_TRUE(peer.Send(ReadRequest(1, 0).substr(0, 5)));
  EXPECT_TRUE(StillRunning(service, 100));
  peer.Close();
  EXPECT_EQ(ResultOf(service), code::kConnectionClosed);
}

TEST_F(ServiceTest, StopWhileWaitingEndsTheLoopSoon) {
  Serve();
  // Shows that the loop is waiting for input before the stop is set. No byte arrives after that,
  // so the wait itself has to notice the flag.
  EXPECT_TRUE(StillRunning(service, 100));
  const auto start = std::chrono::steady_clock::now();
  session.stopRequested = true;
  EXPECT_EQ(ResultOf(service), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(peer.Silent(50));
}

TEST_F(ServiceTest, StopSetBeforeTheLoopEndsItAtOnce) {
  session.stopRequested = true;
  // The ping is sent before the loop starts, yet must stay unanswered: the flag is checked before
  // a message is taken.
  ASSERT_TRUE(peer.Send(Bytes({0x04})));
  EXPECT_EQ(ServeRequests(&session), 0);
  EXPECT_TRUE(peer.Silent(100)) << "no message is handled after a stop";
}

TEST_F(ServiceTest, StopIsSeenAfterTheMessageInHand) {
  Serve();
  ASSERT_TRUE(peer.Send(ReadRequest(16, 0)));
  EXPECT_EQ(peer.Receive(12 + 16 * kBlockSize).size(), 12u + 16 * kBlockSize);
  session.stopRequested = true;
  EXPECT_EQ(ResultOf(service), 0);
}

TEST_F(ServiceTest, RequestsFollowingEachOtherAreAnsweredInOrder) {
  session.writeSupport = true;
  Serve();
  std::string burst;
  for (std::uint32_t block = 0; block < 32; ++block) {
    // Each block is filled with its own number, so the read that follows shows both that it saw
    // this write and that the replies keep their order.
    burst += WriteRequest(1, kBlockSize, block) + std::string(kBlockSize, static_cast<char>(block));
    burst += ReadRequest(1, block);
    burst += Bytes({0x04});
  }
  // Sending from a thread lets the test drain replies meanwhile; with 32 rounds of 2069 bytes out
  // and 2063 back, both sides could otherwise block on full socket buffers.
  std::thread sender([&] { peer.Send(burst); });
  for (std::uint32_t block = 0; block < 32; ++block) {
    EXPECT_EQ(Hex(peer.Receive(2)), "82 01");
    EXPECT_EQ(Hex(peer.Receive(12)), "02 00 00 01 08 00 00 00 00 00 00 00");
    EXPECT_TRUE(peer.Receive(kBlockSize) == std::string(kBlockSize, static_cast<char>(block)));
    EXPECT_EQ(Hex(peer.Receive(1)), "05");
  }
  sender.join();
  peer.Close();
  EXPECT_EQ(ResultOf(service), 0);
  EXPECT_EQ(session.readRequests.load(), 32u);
  EXPECT_EQ(session.writeRequests.load(), 32u);
}

// The reply buffer is the session's: kept between reads up to its bound, given back after an
// outsized read and when the service ends. (A handler's reply may wait in the transport until the
// service next waits for input; these tests send it on at once.)
TEST_F(ServiceTest, ReplyBufferIsKeptWithinItsBound) {
  const std::size_t reply = 12 + 16 * kBlockSize;
  ASSERT_TRUE(peer.Send(ReadRequest(16, 0)));
  ASSERT_EQ(HandleRead(&session), code::kOk);
  ASSERT_EQ(session.transport->Flush(), code::kOk);
  EXPECT_EQ(peer.Receive(reply).size(), reply);
  EXPECT_EQ(session.buffer.capacity(), reply);

  // 4000 blocks (8 MB) start inside the drive, so their buffer is sized; the drive refuses
  // them past what it stores.
  ASSERT_TRUE(peer.Send(ReadRequest(4000, 0)));
  ASSERT_EQ(HandleRead(&session), code::kOk);
  ASSERT_EQ(session.transport->Flush(), code::kOk);
  EXPECT_EQ(Hex(peer.Receive(12)), "02 02 00 00 08 00 00 00 00 00 00 00");
  EXPECT_EQ(session.buffer.capacity(), 0u);

  ASSERT_TRUE(peer.Send(ReadRequest(1, 3)));
  ASSERT_EQ(HandleRead(&session), code::kOk);
  ASSERT_EQ(session.transport->Flush(), code::kOk);
  EXPECT_EQ(peer.Receive(12 + kBlockSize).substr(12), Blocks(3, 1));
  EXPECT_GT(session.buffer.capacity(), 0u);

  Serve();
  ExpectInStep();
  peer.Close();
  EXPECT_EQ(ResultOf(service), 0);
  EXPECT_EQ(session.buffer.capacity(), 0u);
}

TEST_F(ServiceTest, WriteDataSharesTheBufferOfReads) {
  session.writeSupport = true;
  ASSERT_TRUE(peer.Send(ReadRequest(2, 0)));
  ASSERT_EQ(HandleRead(&session), code::kOk);
  ASSERT_EQ(session.transport->Flush(), code::kOk);
  EXPECT_EQ(peer.Receive(12 + 2 * kBlockSize).size(), 12 + 2 * kBlockSize);
  ASSERT_TRUE(peer.Send(WriteRequest(2, kBlockSize, 5) + std::string(2 * kBlockSize, 'w')));
  ASSERT_EQ(HandleWrite(&session), code::kOk);
  ASSERT_EQ(session.transport->Flush(), code::kOk);
  EXPECT_EQ(Hex(peer.Receive(2)), "82 01");
  EXPECT_EQ(session.buffer.capacity(), 12 + 2 * kBlockSize);
  // The data written is the data sent, not what the buffer held before.
  ASSERT_TRUE(peer.Send(ReadRequest(2, 5)));
  ASSERT_EQ(HandleRead(&session), code::kOk);
  ASSERT_EQ(session.transport->Flush(), code::kOk);
  EXPECT_EQ(peer.Receive(12 + 2 * kBlockSize).substr(12), std::string(2 * kBlockSize, 'w'));
}

}  // namespace
}  // namespace mirrane::testing
