// The request service over drives made from image files, as a host shares them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drives/drive_enumeration.h"
#include "protocol/request_service.h"
#include "tests/protocol/wire_fixture.h"

namespace mirrane::testing {
namespace {

// A plain TCP transport that records every send, to show how a reply went out.
class RecordingTransport final : public IOManagerNetwork {
 public:
  struct Call {
    const char* buffer;
    std::int32_t length;
  };
  // Returns a copy under the lock, because the service thread appends in Send while the test
  // thread reads.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

  // Replies pass through memory, where their sends can be watched (the kernel's file sends
  // have a test of their own, on the device).
  bool SendsFiles() const override { return false; }

 protected:
  // Records what the base class returned, not the length asked for, so a send that took fewer
  // bytes appears with its true size. The address is kept for comparison and is not read through
  // later.
  std::int32_t Send(const void* buffer, std::int32_t length) override {
    const std::int32_t sent = IOManagerNetwork::Send(buffer, length);
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back({static_cast<const char*>(buffer), sent});
    return sent;
  }

 private:
  std::mutex lock_;
  std::vector<Call> calls_;
};

// The first term numbers the 2048-byte block, the second the byte within it: offsets 0, 1, 2048
// and 2049 give 0, 7, 31 and 38. A block delivered in its neighbour's place therefore shows. Cut
// to eight bits, the pattern repeats after 256 blocks.
std::uint8_t ImageByte(std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset >> 11) * 31 + (offset & 0x7FF) * 7);
}

class ImageServiceTest : public WireTest {
 protected:
  // The drive is released before the image is removed, since some systems refuse to delete an open
  // file. The check covers a test that ended before it had a drive, and the error code keeps a
  // failed removal from throwing.
  void TearDown() override {
    WireTest::TearDown();
    if (session.drive) session.drive->Release();
    SetDrive(nullptr);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  // An image of `blocks` blocks of `blockSize` bytes, served as entry kind `kind`.
  void ShareImage(std::int32_t kind, std::uint32_t blockSize, std::uint32_t blocks) {
    path_ = std::filesystem::temp_directory_path() /
            ("mirrane-service-" + std::to_string(kind) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".img");
    contents_.resize(std::size_t{blockSize} * blocks);
    for (std::size_t i = 0; i < contents_.size(); ++i)
      contents_[i] = static_cast<char>(ImageByte(i));
    {
      // The inner scope closes the stream, which flushes the image before the drive opens it.
      std::ofstream file(path_, std::ios::binary | std::ios::trunc);
      file.write(contents_.data(), static_cast<std::streamsize>(contents_.size()));
      ASSERT_TRUE(file.good());
    }
    RedirectableImage entry(path_.wstring(), kind);
    SetDrive(entry.CreateRedirectedObject());
    ASSERT_TRUE(session.drive);
    ASSERT_EQ(session.drive->Open(), 0);
    ASSERT_EQ(session.drive->blockSize(), blockSize);
    ASSERT_EQ(session.drive->lastBlock(), blocks - 1);
  }

  std::string FileContents() const {
    std::ifstream file(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  void ConnectRecording() {
    auto transport = std::make_unique<RecordingTransport>();
    // The raw pointer is taken before the move hands the transport over. Connect can finish before
    // Accept is called, because the system completes a TCP connection to a listening socket by
    // itself.
    recording_ = transport.get();
    ASSERT_EQ(transport->Connect(L"127.0.0.1", peer.port()), 0);
    SetTransport(std::move(transport));
    ASSERT_TRUE(peer.Accept());
  }

  std::filesystem::path path_;
  std::string contents_;
  RecordingTransport* recording_ = nullptr;
};

TEST_F(ImageServiceTest, LargestReadIsOneBufferSentWhole) {
  // The largest count that fits the request's two bytes; the reply is 12 + 65535 * 2048 =
  // 134215692 bytes.
  constexpr std::uint32_t kBlocks = 65535;
  ShareImage(kKindCdRom, 2048, kBlocks);
  ConnectRecording();
  auto service = Async([this] { return ServeRequests(&session); });

  ASSERT_TRUE(peer.Send(Bytes({0x81, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00})));
  const std::string reply = peer.Receive(12 + std::size_t{kBlocks} * 2048, 120000);
  ASSERT_EQ(reply.size(), 12 + std::size_t{kBlocks} * 2048);
  EXPECT_EQ(Hex(reply.substr(0, 12)), "02 00 FF FF 08 00 00 00 00 00 00 00");
  EXPECT_TRUE(reply.compare(12, std::string::npos, contents_) == 0) << "the blocks differ";

  // Every send continued the one before it: header and blocks lay in one buffer.
  const std::vector<RecordingTransport::Call> calls = recording_->Calls();
  ASSERT_FALSE(calls.empty());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) {
      // A piece of 1000 bytes sent from address P must be followed by one from P + 1000. EXPECT_EQ
      // compares char pointers as addresses, not as text.
      EXPECT_EQ(calls[i].buffer, calls[i - 1].buffer + calls[i - 1].length) << i;
    }
    total += static_cast<std::uint64_t>(calls[i].length);
  }
  EXPECT_EQ(total, reply.size());

  peer.Close();
  EXPECT_EQ(ResultOf(service), 0);
  EXPECT_EQ(session.bytesRead.load(), std::uint64_t{kBlocks} * 2048);
}

TEST_F(ImageServiceTest, RequestsThatCameTogetherAreAnsweredWithOneSend) {
  ShareImage(kKindCdRom, 2048, 64);
  ConnectRecording();
  auto service = Async([this] { return ServeRequests(&session); });

  // Sixteen one-block reads and a ping in one piece, as a busy device sends them.
  std::string requests;
  for (int block = 0; block < 16; ++block) {
    requests += Bytes({0x81, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, block});
  }
  requests += Bytes({0x04});
  ASSERT_TRUE(peer.Send(requests));
  for (int block = 0; block < 16; ++block) {
    EXPECT_EQ(Hex(peer.Receive(12)), "02 00 00 01 08 00 00 00 00 00 00 00") << block;
    EXPECT_TRUE(peer.Receive(2048) == contents_.substr(std::size_t(block) * 2048, 2048)) << block;
  }
  EXPECT_EQ(Hex(peer.Receive(1)), "05");

  // A request that comes alone is answered at once.
  ASSERT_TRUE(peer.Send(Bytes({0x81, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x20})));
  EXPECT_EQ(Hex(peer.Receive(12)), "02 00 00 01 08 00 00 00 00 00 00 00");
  EXPECT_TRUE(peer.Receive(2048) == contents_.substr(0x20 * 2048, 2048));
  peer.Close();
  EXPECT_EQ(ResultOf(service), 0);

  // (A send is recorded once it returned, so the sends are counted once the service ended.)
  const std::vector<RecordingTransport::Call> calls = recording_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].length, 16 * (12 + 2048) + 1);
}

TEST_F(ImageServiceTest, HostileWritesLeaveTheStreamInStepAndTheImageUnchanged) {
  ShareImage(kKindRemovable, 512, 4096);
  Connect();
  // Writing is enabled, so the refusals below come from the sizes and not from this switch.
  session.writeSupport = true;
  auto service = Async([this] { return ServeRequests(&session); });

  struct Hostile {
    int countHigh, countLow, sizeHigh, sizeLow;
    std::size_t length;
  };
  const Hostile requests[] = {
      {0xFF, 0xFF, 0x10, 0x00, std::size_t{0xFFFF} * 0x1000},  // 256 MiB in 4096-byte blocks
      {0x00, 0x10, 0xFF, 0xFF, std::size_t{0x10} * 0xFFFF},    // odd block size
      {0x00, 0x01, 0x08, 0x00, 2048},                          // a CD block on a 512 drive
  };
  for (const Hostile& request : requests) {
    // The test can wait for the reply while data is still being sent. The thread borrows
    // `request`, so it must be joined within the iteration.
    std::thread sender([&] {
      peer.Send(Bytes({0x02, 0x00, request.countHigh, request.countLow, request.sizeHigh,
                       request.sizeLow, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
      // One 1 MiB piece is sent repeatedly, so the 256 MiB are not held in memory by the test.
      const std::string chunk(1 << 20, 'H');
      for (std::size_t left = request.length; left > 0;) {
        const std::size_t now = std::min(left, chunk.size());
        if (!peer.Send(std::string_view(chunk).substr(0, now))) break;
        left -= now;
      }
    });
    EXPECT_EQ(Hex(peer.Receive(2, 120000)), "82 00");
    // Joining first keeps the ping out of the write data. Data left unread by the service would be
    // taken for the next message type, and no pong would come.
    sender.join();
    ASSERT_TRUE(peer.Send(Bytes({0x04})));
    EXPECT_EQ(Hex(peer.Receive(1)), "05") << "the stream is in step";
  }
  EXPECT_TRUE(FileContents() == contents_) << "the image changed";

  // A write of the drive's block size still goes through and reaches the file.
  ASSERT_TRUE(
      peer.Send(Bytes({0x02, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}) +
                std::string(1024, 'W')));
  EXPECT_EQ(Hex(peer.Receive(2)), "82 01");
  ASSERT_TRUE(peer.Send(Bytes({0x81, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03})));
  EXPECT_EQ(Hex(peer.Receive(12)), "02 00 00 02 02 00 00 00 00 00 00 00");
  EXPECT_EQ(peer.Receive(1024), std::string(1024, 'W'));
  peer.Close();
  EXPECT_EQ(ResultOf(service), 0);

  session.drive->Release();
  std::string expected = contents_;
  // Blocks 3 and 4 of 512 bytes are the file's bytes 1536 to 2559.
  expected.replace(3 * 512, 1024, std::string(1024, 'W'));
  EXPECT_TRUE(FileContents() == expected);
}

}  // namespace
}  // namespace mirrane::testing
