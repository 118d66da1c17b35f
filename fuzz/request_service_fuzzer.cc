// The request service, fed the input as the device's requests (after one byte that sets up the
// session: write support, the drive's block size and kind). Every reply the library sends is
// checked against the request it answers, and the drive is never written without write support.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

#include "base/result_code.h"
#include "fuzz/memory_transport.h"
#include "protocol/request_service.h"
#include "protocol/session.h"
#include "protocol/wire.h"
#include "tests/protocol/memory_drive.h"

namespace mirrane::fuzzing {
namespace {

// The drive: small, so that reads and writes both fit and fall outside it.
constexpr std::uint32_t kStoredBlocks = 16;
constexpr std::uint32_t kBlockSizes[] = {512, 2048, 1, 4096};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "request service fuzzer: %s\n", what);
  std::abort();
}

void Expect(bool condition, const char* what) {
  if (!condition) Fail(what);
}

// Whether `bytes` begins with exactly the bytes of `fields`: what is not a field is zero.
template <typename Fields>
bool Canonical(const Fields& fields, const std::uint8_t* bytes) {
  const auto encoded = wire::Encode(fields);
  return std::memcmp(encoded.data(), bytes, encoded.size()) == 0;
}

// What the library owes the device, in order: one reply per read, write and ping.
struct Expected {
  std::uint8_t type;
  std::uint32_t count = 0;             // blocks of a read or a write
  std::uint64_t first = 0;             // the first block of a read or a write
  bool fits = true;                    // a read or a write that lies inside the drive
  const std::uint8_t* data = nullptr;  // the data of a write
};

class Checker {
 public:
  Checker(const ProtocolSession& session, const testing::MemoryDrive& drive)
      : session_(session), blockSize_(drive.blockSize()), shadow_(drive.storage()) {}

  // Walks the requests of the input as the device sent them, noting the reply each one is owed.
  // Stops where the service must stop: a quit, an unknown type, or a message cut short.
  ResultCode Plan(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
      const std::size_t left = size - at;
      const std::uint8_t* message = data + at;
      const std::span<const std::uint8_t> bytes(message, left);
      switch (message[0]) {
        case wire::kReadRequest: {
          wire::ReadRequest request;
          if (wire::Decode(bytes, &request) != wire::Decoded::kOk) return code::kConnectionClosed;
          const std::uint32_t count = request.count;
          const std::uint64_t first = request.firstBlock;
          replies_.push_back({wire::kReadReply, count, first, first + count <= kStoredBlocks});
          at += wire::kReadRequestLength;
          break;
        }
        case wire::kWriteRequest: {
          wire::WriteRequestHeader request;
          if (wire::Decode(bytes, &request) != wire::Decoded::kOk) return code::kConnectionClosed;
          const std::uint32_t count = request.count;
          const std::uint64_t length = wire::DataLength(request);
          const std::uint64_t first = request.firstBlock;
          if (left - wire::kWriteRequestHeaderLength < length) return code::kConnectionClosed;
          const bool fits = request.blockSize == blockSize_ && first + count <= kStoredBlocks;
          replies_.push_back(
              {wire::kWriteReply, count, first, fits, message + wire::kWriteRequestHeaderLength});
          at += wire::kWriteRequestHeaderLength + static_cast<std::size_t>(length);
          break;
        }
        case wire::kQuit:
          return left < wire::kQuitLength ? code::kConnectionClosed : code::kConnectionQuit;
        case wire::kPing:
          replies_.push_back({wire::kPong});
          at += wire::kPingLength;
          break;
        case wire::kPong:
          at += wire::kPongLength;
          break;
        default:
          return code::kProtocolError;
      }
    }
    return code::kOk;
  }

  // One Send of the library: whole replies, the next ones owed, in order (replies to requests
  // that came together leave together; none is ever split between sends).
  void Sent(const std::uint8_t* bytes, std::size_t length) {
    Expect(length > 0, "an empty send");
    for (std::size_t at = 0; at < length;) {
      const std::size_t reply = ReplyLength(bytes + at, length - at);
      Expect(reply > 0 && reply <= length - at, "a reply split between sends");
      CheckReply(bytes + at, reply);
      at += reply;
    }
  }

  bool done() const { return replies_.empty(); }

 private:
  // The length of the reply at `bytes` as its own fields give it; 0 when they are not all there.
  std::size_t ReplyLength(const std::uint8_t* bytes, std::size_t left) const {
    switch (bytes[0]) {
      case wire::kReadReply: {
        wire::ReadReplyHeader header;
        if (wire::Decode(std::span(bytes, left), &header) != wire::Decoded::kOk) return 0;
        return wire::kReadReplyHeaderLength +
               static_cast<std::size_t>(wire::DataLength(header, blockSize_));
      }
      case wire::kWriteReply:
        return wire::kWriteReplyLength;
      default:
        return wire::kPongLength;
    }
  }

  void CheckReply(const std::uint8_t* bytes, std::size_t length) {
    Expect(!replies_.empty(), "a reply that no request asked for");
    const Expected expected = replies_.front();
    replies_.pop_front();
    Expect(bytes[0] == expected.type, "a reply of the wrong type");
    switch (expected.type) {
      case wire::kReadReply:
        CheckReadReply(expected, bytes, length);
        break;
      case wire::kWriteReply: {
        wire::WriteReply reply;
        Expect(length == wire::kWriteReplyLength &&
                   wire::Decode(std::span(bytes, length), &reply) == wire::Decoded::kOk,
               "write reply length");
        Expect(reply.result == wire::kWriteRefused || reply.result == wire::kWritten,
               "write reply byte");
        Expect(reply.result == wire::kWriteRefused || session_.writeSupport,
               "written without write support");
        Expect(reply.result ==
                   (session_.writeSupport && expected.fits ? wire::kWritten : wire::kWriteRefused),
               "write verdict");
        // What the drive now holds, for the reads that follow.
        if (reply.result == wire::kWritten && expected.count > 0) {
          std::memcpy(&shadow_[expected.first * blockSize_], expected.data,
                      std::size_t{expected.count} * blockSize_);
        }
        break;
      }
      case wire::kPong:
        Expect(length == wire::kPongLength, "pong length");
        break;
    }
  }

  void CheckReadReply(const Expected& expected, const std::uint8_t* bytes, std::size_t length) {
    wire::ReadReplyHeader header;
    Expect(wire::Decode(std::span(bytes, length), &header) == wire::Decoded::kOk,
           "read reply shorter than its header");
    Expect(Canonical(header, bytes), "read reply padding");
    const std::uint8_t status = header.status;
    const std::uint32_t count = header.count;
    const std::uint32_t blockSize = header.blockSize;
    if (status == wire::kReadOk) {
      Expect(expected.fits && expected.count > 0, "a read outside the drive succeeded");
      Expect(count == expected.count && blockSize == (blockSize_ & 0xFFFF), "read reply fields");
      Expect(length == wire::kReadReplyHeaderLength + std::size_t{count} * blockSize_,
             "read reply data length");
      // The blocks are the drive's, as the writes before left them.
      Expect(
          std::memcmp(bytes + wire::kReadReplyHeaderLength, &shadow_[expected.first * blockSize_],
                      std::size_t{count} * blockSize_) == 0,
          "read reply data");
    } else {
      Expect(status == wire::kReadNoMemory || status == wire::kReadFailed, "read reply status");
      Expect(length == wire::kReadReplyHeaderLength && count == 0, "a failed read with data");
      Expect(status == wire::kReadNoMemory || !expected.fits || expected.count == 0,
             "a read inside the drive failed");
    }
  }

  const ProtocolSession& session_;
  std::uint32_t blockSize_;
  std::vector<std::uint8_t> shadow_;
  std::deque<Expected> replies_;
};

void Run(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::uint8_t setup = data[0];
  const std::uint8_t* requests = data + 1;
  const std::size_t length = size - 1;
  const std::uint32_t blockSize = kBlockSizes[(setup >> 1) & 3];
  testing::MemoryDrive drive((setup >> 3) & 3, blockSize, kStoredBlocks - 1, kStoredBlocks);

  ProtocolSession session;
  session.writeSupport = (setup & 1) != 0;
  session.drive = &drive;
  Checker checker(session, drive);
  const ResultCode expected = checker.Plan(requests, length);
  MemoryTransport transport(requests, length, [&](const std::uint8_t* bytes, std::size_t sent) {
    checker.Sent(bytes, sent);
  });
  session.transport = &transport;

  const ResultCode result = ServeRequests(&session);
  Expect(result == expected, "the service ended with another result than its input calls for");
  Expect(checker.done(), "a request went unanswered");
  Expect(session.writeSupport || drive.writeCalls == 0, "the drive was written without support");
}

}  // namespace
}  // namespace mirrane::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirrane::fuzzing::Run(data, size);
  return 0;
}
