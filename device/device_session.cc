/*
 * Runs one library connection from its finished handshake on. A receiver thread reads whole
 * messages off the stream and files them under stateLock_, announcements for WaitForAnnouncement
 * and replies for Request, while callers' threads send requests and sleep on stateChanged_.
 * Replies are matched to requests by order alone, so requestLock_ lets one request be out at a
 * time, and a late or mistyped reply clears inStep_, after which further requests are refused.
 * Where both locks are needed, requestLock_ is taken first.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/byte_order.h"
#include "device/device.h"
#include "device/messages.h"
#include "device/stream.h"
#include "protocol/wire.h"

namespace mirrane::device {
namespace {

// The largest piece of a read reply's data received at once.
constexpr std::size_t kReceivePiece = std::size_t{1} << 20;

std::string TypeText(std::uint8_t type) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", type);
  return text;
}

}  // namespace

DeviceSession::DeviceSession(std::unique_ptr<Stream> stream, HandshakeRecord handshake,
                             int replyTimeout)
    : stream_(std::move(stream)),
      handshake_(std::move(handshake)),
      replyTimeoutMilliseconds_(replyTimeout) {
  // The drive of the handshake goes into the map but not into announcements_, so
  // WaitForAnnouncement reports only later ones. No lock is needed, because the receiver thread
  // starts last.
  if (handshake_.announcement) {
    drives_[handshake_.announcement->virtualDrive] = *handshake_.announcement;
  }
  receiver_ = std::thread(&DeviceSession::ReceiveLoop, this);
}

DeviceSession::~DeviceSession() {
  Close();
}

// Stop makes the receiver's unlimited read fail, which lets the join return. The joinable test
// allows a second call, such as the destructor's after an explicit Close.
void DeviceSession::Close() {
  stream_->Stop();
  if (receiver_.joinable()) receiver_.join();
}

// Keeps the first reason, so that follow-on failures do not hide the cause. It locks stateLock_,
// which is not recursive, so code that already holds it sets error_ and inStep_ directly, as
// Request does.
void DeviceSession::Fail(const std::string& why) {
  std::lock_guard<std::mutex> hold(stateLock_);
  if (error_.empty()) error_ = why;
  inStep_ = false;
  stateChanged_.notify_all();
}

void DeviceSession::ReceiveLoop() {
  while (ReceiveMessage()) {
  }
  std::lock_guard<std::mutex> hold(stateLock_);
  open_ = false;
  stateChanged_.notify_all();
}

bool DeviceSession::ReceiveMessage() {
  // The largest fixed header the library sends; an announcement fits too.
  static_assert(wire::kAnnouncementLength <= wire::kReadReplyHeaderLength);
  std::uint8_t header[wire::kReadReplyHeaderLength];
  auto receive = [&](void* buffer, std::size_t length) {
    if (stream_->ReadExact(buffer, length, -1)) return true;
    // A read ended by Stop is an orderly close and leaves error_ as it is; other failures are
    // recorded.
    if (!stream_->stopped()) Fail(stream_->lastError());
    return false;
  };
  if (!receive(header, 1)) return false;
  Reply reply;
  switch (header[0]) {
    case wire::kAnnouncement: {
      if (!receive(header + 1, wire::kAnnouncementLength - 1)) return false;
      const Announcement announcement = DecodeAnnouncement(header, handshake_.extendedLayout);
      std::lock_guard<std::mutex> hold(stateLock_);
      drives_[announcement.virtualDrive] = announcement;
      announcements_.push_back(announcement);
      stateChanged_.notify_all();
      return true;
    }
    case wire::kReadReply: {
      if (!receive(header + 1, wire::kReadReplyHeaderLength - 1)) return false;
      reply.type = ReplyType::kRead;
      reply.read.status = header[1];
      reply.read.count = base::GetBigEndian16(&header[2]);
      reply.read.blockSize = base::GetBigEndian16(&header[4]);
      if (reply.read.status == 0) {
        // The data is held as it arrives, piece by piece, so that a header that announces more
        // than ever comes (up to 4 GiB) costs no more memory than what did come.
        const std::size_t length = std::size_t{reply.read.count} * reply.read.blockSize;
        // For example, 3000 blocks of 512 bytes are 1,536,000 bytes, received as one piece of
        // 1,048,576 and one of 487,424. A count of zero skips the loop and leaves the data empty.
        while (reply.read.data.size() < length) {
          const std::size_t at = reply.read.data.size();
          const std::size_t piece = std::min(length - at, kReceivePiece);
          reply.read.data.resize(at + piece);
          if (!receive(reply.read.data.data() + at, piece)) return false;
        }
      }
      break;
    }
    case wire::kWriteReply:
      if (!receive(header + 1, wire::kWriteReplyLength - 1)) return false;
      reply.type = ReplyType::kWrite;
      reply.writeByte = header[1];
      break;
    case wire::kPong:
      reply.type = ReplyType::kPong;
      break;
    default:
      // The length of an unknown message is unknown too, so the start of the next one cannot be
      // found and receiving ends here.
      Fail("unexpected message type " + TypeText(header[0]) + " from the library");
      return false;
  }
  std::lock_guard<std::mutex> hold(stateLock_);
  replies_.push_back(std::move(reply));
  stateChanged_.notify_all();
  return true;
}

bool DeviceSession::Request(std::string_view message, const void* data, std::size_t dataLength,
                            ReplyType expected, Reply* reply) {
  std::lock_guard<std::mutex> request(requestLock_);
  {
    // stateLock_ is let go before the send, so that the receiver can go on filing messages while a
    // large write blocks.
    std::lock_guard<std::mutex> hold(stateLock_);
    if (!open_ || !inStep_) return false;
  }
  if (!stream_->WriteAll(message.data(), message.size()) ||
      (dataLength > 0 && !stream_->WriteAll(data, dataLength))) {
    Fail("cannot send the request: " + stream_->lastError());
    return false;
  }
  std::unique_lock<std::mutex> hold(stateLock_);
  // Only a time-out leaves `answered` false; a close or a failure ends the wait with true and an
  // empty queue. A reply queued just before the close is still taken, because the queue is what is
  // tested next.
  const bool answered =
      stateChanged_.wait_for(hold, std::chrono::milliseconds(replyTimeoutMilliseconds_),
                             [&] { return !replies_.empty() || !open_ || !inStep_; });
  if (replies_.empty()) {
    if (!answered && error_.empty()) error_ = "no reply from the library in time";
    // A late reply would be taken for the answer to the next request.
    inStep_ = false;
    return false;
  }
  *reply = std::move(replies_.front());
  replies_.pop_front();
  if (reply->type != expected) {
    if (error_.empty()) error_ = "the library answered with another message than asked for";
    inStep_ = false;
    return false;
  }
  return true;
}

// True means that a reply came, not that the read succeeded: a nonzero status arrives with empty
// data, so callers must look at reply->status. Count 8 at block 0x1234 goes out as 00 08 00 00 12
// 34 after the first two bytes.
bool DeviceSession::Read(std::uint32_t firstBlock, std::uint16_t count, ReadReply* reply) {
  std::uint8_t message[wire::kReadRequestLength] = {wire::kReadRequest, 0};
  base::PutBigEndian16(&message[2], count);
  base::PutBigEndian32(&message[4], firstBlock);
  Reply answer;
  if (!Request(std::string_view(reinterpret_cast<char*>(message), sizeof(message)), nullptr, 0,
               ReplyType::kRead, &answer)) {
    return false;
  }
  *reply = std::move(answer.read);
  return true;
}

bool DeviceSession::Write(std::uint32_t firstBlock, const void* data, std::size_t length,
                          bool* written) {
  std::uint16_t blockSize = 0;
  {
    std::lock_guard<std::mutex> hold(stateLock_);
    if (!drives_.empty()) blockSize = drives_.begin()->second.blockSize;
  }
  // Zero (no drive known) is tested first, since the remainder would divide by it. With 512-byte
  // blocks, 4096 bytes pass as 8 blocks, while 100 bytes are refused before anything is sent, so
  // the session stays usable.
  if (blockSize == 0 || length % blockSize != 0 || length / blockSize > 0xFFFF) {
    std::lock_guard<std::mutex> hold(stateLock_);
    error_ = "a write must be whole blocks of the announced size, at most 65535 of them";
    return false;
  }
  std::uint8_t replyByte = 0;
  if (!WriteRaw(firstBlock, static_cast<std::uint16_t>(length / blockSize), blockSize, data,
                &replyByte)) {
    return false;
  }
  *written = replyByte == 1;
  return true;
}

// Sends the numbers as given, without Write's checks; `data` must hold count * blockSize bytes.
// The product is formed in size_t because 65535 * 65535 does not fit a 32-bit int.
bool DeviceSession::WriteRaw(std::uint32_t firstBlock, std::uint16_t count, std::uint16_t blockSize,
                             const void* data, std::uint8_t* replyByte) {
  std::uint8_t message[wire::kWriteRequestHeaderLength] = {wire::kWriteRequest, 0};
  base::PutBigEndian16(&message[2], count);
  base::PutBigEndian16(&message[4], blockSize);
  base::PutBigEndian32(&message[8], firstBlock);
  Reply answer;
  if (!Request(std::string_view(reinterpret_cast<char*>(message), sizeof(message)), data,
               std::size_t{count} * blockSize, ReplyType::kWrite, &answer)) {
    return false;
  }
  *replyByte = answer.writeByte;
  return true;
}

bool DeviceSession::Ping() {
  const char ping = static_cast<char>(wire::kPing);
  Reply answer;
  return Request(std::string_view(&ping, 1), nullptr, 0, ReplyType::kPong, &answer);
}

bool DeviceSession::SendPong() {
  return SendRaw(std::string(1, static_cast<char>(wire::kPong)));
}

bool DeviceSession::Quit(std::uint8_t reason) {
  const char quit[wire::kQuitLength] = {static_cast<char>(wire::kQuit), static_cast<char>(reason)};
  return SendRaw(std::string_view(quit, sizeof(quit)));
}

// Shares requestLock_ with Request, so these bytes cannot land between a request's header and its
// data; the call may therefore wait until a pending request is answered or times out. It does not
// look at inStep_, so a quit can still go out after requests are refused.
bool DeviceSession::SendRaw(std::string_view bytes) {
  std::lock_guard<std::mutex> request(requestLock_);
  if (!stream_->WriteAll(bytes.data(), bytes.size())) {
    Fail("cannot send: " + stream_->lastError());
    return false;
  }
  return true;
}

// Hands out announcements in order of arrival, each once. One that came before the connection
// closed is still returned afterwards.
bool DeviceSession::WaitForAnnouncement(int timeoutMilliseconds, Announcement* announcement) {
  std::unique_lock<std::mutex> hold(stateLock_);
  stateChanged_.wait_for(hold, std::chrono::milliseconds(timeoutMilliseconds),
                         [&] { return !announcements_.empty() || !open_; });
  if (announcements_.empty()) return false;
  *announcement = announcements_.front();
  announcements_.pop_front();
  return true;
}

std::map<std::uint8_t, Announcement> DeviceSession::Drives() const {
  std::lock_guard<std::mutex> hold(stateLock_);
  return drives_;
}

std::optional<Announcement> DeviceSession::Drive(std::uint8_t virtualDrive) const {
  std::lock_guard<std::mutex> hold(stateLock_);
  const auto found = drives_.find(virtualDrive);
  if (found == drives_.end()) return std::nullopt;
  return found->second;
}

// Turns false only when the receiver thread has left its loop; a session that is out of step but
// still receiving counts as connected.
bool DeviceSession::connected() const {
  std::lock_guard<std::mutex> hold(stateLock_);
  return open_;
}

bool DeviceSession::WaitForClose(int timeoutMilliseconds) {
  std::unique_lock<std::mutex> hold(stateLock_);
  return stateChanged_.wait_for(hold, std::chrono::milliseconds(timeoutMilliseconds),
                                [&] { return !open_; });
}

std::string DeviceSession::error() const {
  std::lock_guard<std::mutex> hold(stateLock_);
  return error_;
}

}  // namespace mirrane::device
