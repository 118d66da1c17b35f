#include "protocol/request_service.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "drives/opened_drive.h"
#include "protocol/wire.h"
#include "transport/transport.h"

namespace mirrane {
namespace {

constexpr std::int32_t kPollMicroseconds = 10000;
// Receives inside a message block without a time-out.
constexpr std::int32_t kNoWait = 0;
// Read replies of this size and more are sent from the image file by the kernel where the
// transport can; smaller ones cost less through the reply buffer.
constexpr std::uint64_t kSendFileBytes = 128 * 1024;
// The unit in which data that is not kept is taken off the stream.
constexpr std::size_t kDiscardChunk = 16384;

// Receives the rest of a message whose first byte has come. A device that stops in the middle of
// one (a write request's data, most likely) is taken for lost once the dead-peer time passes
// without a byte; with no dead-peer time (0) the receive blocks, as the system's limits say.
ResultCode ReadInMessage(IOManager& transport, void* buffer, std::int32_t length) {
  const std::int32_t seconds = transport.deadPeerSeconds();
  return seconds > 0 ? transport.ReadExactWithin(buffer, length, std::chrono::seconds(seconds))
                     : transport.ReadExact(buffer, length, kNoWait);
}

// Takes `length` bytes off the stream without keeping them, so that it stays in step.
ResultCode Discard(IOManager& transport, std::uint64_t length) {
  std::uint8_t chunk[kDiscardChunk];
  while (length > 0) {
    const std::size_t now =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof(chunk)));
    const ResultCode result = ReadInMessage(transport, chunk, static_cast<std::int32_t>(now));
    if (result != code::kOk) return result;
    length -= now;
  }
  return code::kOk;
}

// Ends a request's use of the session's buffer when it goes out of scope.
class BufferUse {
 public:
  explicit BufferUse(RequestBuffer& buffer) : buffer_(buffer) {}
  ~BufferUse() { buffer_.Done(); }
  BufferUse(const BufferUse&) = delete;
  BufferUse& operator=(const BufferUse&) = delete;

 private:
  RequestBuffer& buffer_;
};

// The drive's lock for a transfer. When another thread holds it (a medium change), the replies
// held for sending go out first, so that they do not wait with this request.
RedirectedObject::Hold HoldDrive(IOManager& transport, RedirectedObject& drive) {
  if (drive.lock().TryEnter()) {
    return RedirectedObject::Hold(drive.lock(), RedirectedObject::Hold::Adopt{});
  }
  transport.Flush();
  return drive.HoldForTransfer();
}

ResultCode Serve(ProtocolSession* session) {
  IOManager* transport = session->transport;
  while (!session->stopRequested.load(std::memory_order_acquire)) {
    // A request already received (the device sends several at once) is taken at once; otherwise
    // the transport is polled so that a stop is seen while the device is silent. A failed wait
    // reports readable too; the peek then tells.
    while (!transport->HasBufferedBytes() &&
           !session->stopRequested.load(std::memory_order_acquire) &&
           !transport->Poll(0, kPollMicroseconds)) {
    }
    if (session->stopRequested.load(std::memory_order_acquire)) return code::kOk;

    std::uint8_t type = 0;
    if (transport->PeekByte(&type) != code::kOk) return code::kOk;
    ResultCode result;
    switch (type) {
      case wire::kWriteRequest:
        result = HandleWrite(session);
        break;
      case wire::kQuit:
        result = HandleQuit(session);
        break;
      case wire::kPing:
        result = HandlePing(session);
        break;
      case wire::kPong:
        result = HandlePong(session);
        break;
      case wire::kReadRequest:
        result = HandleRead(session);
        break;
      default:
        return code::kProtocolError;
    }
    if (result != code::kOk) return result;
  }
  return code::kOk;
}

}  // namespace

ResultCode ServeRequests(ProtocolSession* session) {
  IOManager* transport = session->transport;
  if (!transport || !transport->connected()) return code::kNotConnected;
  if (!session->drive) return code::kNoMedium;
  const ResultCode result = Serve(session);
  // Replies still held go out; the device may be gone already, which the result tells.
  transport->Flush();
  session->buffer.Release();
  return result;
}

ResultCode HandleRead(ProtocolSession* session) {
  IOManager& transport = *session->transport;
  RedirectedObject& drive = *session->drive;
  std::uint8_t request[wire::kReadRequestLength];
  ResultCode result = ReadInMessage(transport, request, sizeof(request));
  if (result != code::kOk) return result;
  wire::ReadRequest asked;
  if (wire::Decode(request, &asked) != wire::Decoded::kOk) return code::kProtocolError;
  const std::uint32_t count = asked.count;
  const std::uint32_t firstBlock = asked.firstBlock;
  session->readRequests.fetch_add(1, std::memory_order_relaxed);

  // The reply header and the blocks behind it in one buffer, sent with one write, so that no
  // other message can fall between them. The drive's lock is held from sizing the transfer to
  // its end, so that a medium change on the host's thread cannot change the block size in
  // between; it is let go before the reply goes out, so that a reply blocked on the network
  // never keeps the drive locked. A read given up while waiting for the lock (the connection
  // is being closed) is not held.
  RedirectedObject::Hold hold = HoldDrive(transport, drive);
  const std::uint32_t blockSize = drive.blockSize();
  const std::uint64_t dataLength = std::uint64_t{count} * blockSize;
  // A read that starts past the last block fails whatever its length, so it is answered before
  // a buffer is sized for it: a device cannot make the host allocate for nothing. One that
  // starts inside may run past the end (the drive fills that part with zeros).
  const bool startsInside = firstBlock <= drive.lastBlock();
  if (hold.held() && startsInside && count > 0 && dataLength >= kSendFileBytes &&
      transport.SendsFiles()) {
    std::uint64_t offset = 0;
    const std::shared_ptr<const platform::SystemFile> file =
        drive.SendableBlocks(firstBlock, count, &offset);
    if (file) {
      // The blocks go from the image file to the socket in the kernel. The file stays open, on
      // the file the blocks were in, while it is held here, should the medium change meanwhile.
      hold.Release();
      const auto header = wire::Encode(wire::ReadReplyHeader{
          wire::kReadOk, static_cast<std::uint16_t>(count), static_cast<std::uint16_t>(blockSize)});
      result =
          transport.WriteWithFile(header.data(), header.size(), file->handle(), offset, dataLength);
      if (result == code::kOk) session->bytesRead.fetch_add(dataLength, std::memory_order_relaxed);
      return result;
    }
  }
  const BufferUse use(session->buffer);
  std::uint8_t* reply = hold.held() && startsInside
                            ? session->buffer.Reserve(wire::kReadReplyHeaderLength + dataLength,
                                                      wire::kReadReplyHeaderLength)
                            : nullptr;
  if (hold.held() && startsInside && !reply) {
    hold.Release();
    const auto header = wire::Encode(wire::ReadReplyHeader{wire::kReadNoMemory});
    session->failedRequests.fetch_add(1, std::memory_order_relaxed);
    return transport.WriteSoon(header.data(), header.size());
  }
  // A read given up while waiting for the drive, or one past the end, is answered with the
  // header alone.
  std::uint8_t headerOnly[wire::kReadReplyHeaderLength];
  std::uint8_t* header = reply ? reply : headerOnly;
  wire::ReadReplyHeader fields{wire::kReadFailed, 0, static_cast<std::uint16_t>(blockSize)};
  std::uint64_t sent = 0;
  if (!reply ||
      drive.ReadBlocks(firstBlock, count, header + wire::kReadReplyHeaderLength) != code::kOk ||
      count == 0) {
    session->failedRequests.fetch_add(1, std::memory_order_relaxed);
  } else {
    fields.status = wire::kReadOk;
    fields.count = static_cast<std::uint16_t>(count);
    sent = dataLength;
  }
  wire::EncodeTo(fields, std::span<std::uint8_t, wire::kReadReplyHeaderLength>(
                             header, wire::kReadReplyHeaderLength));
  hold.Release();
  // Replies to requests that came together go out together.
  result =
      transport.WriteSoon(header, static_cast<std::int32_t>(wire::kReadReplyHeaderLength + sent));
  if (result == code::kOk && sent > 0) {
    session->bytesRead.fetch_add(sent, std::memory_order_relaxed);
  }
  return result;
}

ResultCode HandleWrite(ProtocolSession* session) {
  IOManager& transport = *session->transport;
  RedirectedObject& drive = *session->drive;
  std::uint8_t request[wire::kWriteRequestHeaderLength];
  ResultCode result = ReadInMessage(transport, request, sizeof(request));
  if (result != code::kOk) return result;
  wire::WriteRequestHeader fields;
  if (wire::Decode(request, &fields) != wire::Decoded::kOk) return code::kProtocolError;
  const std::uint32_t count = fields.count;
  const std::uint32_t requestBlockSize = fields.blockSize;
  const std::uint32_t firstBlock = fields.firstBlock;
  const std::uint64_t dataLength = wire::DataLength(fields);
  session->writeRequests.fetch_add(1, std::memory_order_relaxed);

  // Data is kept only for a write that may be carried out: writing allowed and blocks of the
  // drive's size. Anything else (or data too large for memory) is taken off the stream in small
  // pieces and refused.
  const BufferUse use(session->buffer);
  std::uint8_t* data = nullptr;
  if (session->writeSupport && requestBlockSize == drive.blockSize()) {
    data = session->buffer.Reserve(dataLength);
  }
  wire::WriteReply reply{wire::kWriteRefused};
  if (!data) {
    result = Discard(transport, dataLength);
    if (result != code::kOk) return result;
  } else {
    result = ReadInMessage(transport, data, static_cast<std::int32_t>(dataLength));
    if (result != code::kOk) return result;
    // The medium may have changed while the data arrived: write only blocks of the size that
    // the buffer holds.
    RedirectedObject::Hold hold = HoldDrive(transport, drive);
    if (hold.held() && requestBlockSize == drive.blockSize() &&
        drive.WriteBlocks(firstBlock, count, data) == code::kOk) {
      reply.result = wire::kWritten;
      session->bytesWritten.fetch_add(dataLength, std::memory_order_relaxed);
    }
  }
  if (reply.result != wire::kWritten) {
    session->failedRequests.fetch_add(1, std::memory_order_relaxed);
  }
  const auto bytes = wire::Encode(reply);
  return transport.WriteSoon(bytes.data(), bytes.size());
}

ResultCode HandleQuit(ProtocolSession* session) {
  std::uint8_t message[wire::kQuitLength];
  const ResultCode result = ReadInMessage(*session->transport, message, sizeof(message));
  if (result != code::kOk) return result;
  return code::kConnectionQuit;
}

ResultCode HandlePing(ProtocolSession* session) {
  std::uint8_t message[wire::kPingLength];
  const ResultCode result = ReadInMessage(*session->transport, message, sizeof(message));
  if (result != code::kOk) return result;
  const auto pong = wire::Encode(wire::Pong{});
  return session->transport->WriteSoon(pong.data(), pong.size());
}

ResultCode HandlePong(ProtocolSession* session) {
  std::uint8_t message[wire::kPongLength];
  return ReadInMessage(*session->transport, message, sizeof(message));
}

}  // namespace mirrane
