#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/byte_order.h"
#include "device/core/device.h"
#include "device/core/messages.h"
#include "device/core/stream.h"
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

PendingRequest::PendingRequest(ReplyKind expected, std::uint8_t* target, std::size_t capacity)
    : expected_(expected), target_(target), capacity_(capacity) {
  if (target_ == nullptr && capacity_ > 0) {
    // Not zero-filled: the payload overwrites it.
    owned_.reset(new std::uint8_t[capacity_]);
    target_ = owned_.get();
  }
}

DeviceSession::DeviceSession(std::unique_ptr<Stream> stream, HandshakeRecord handshake,
                             int replyTimeout)
    : stream_(std::move(stream)),
      handshake_(std::move(handshake)),
      replyTimeoutMilliseconds_(replyTimeout) {
  if (handshake_.announcement) {
    drives_[handshake_.announcement->virtualDrive] = *handshake_.announcement;
  }
  receiver_ = std::thread(&DeviceSession::ReceiveLoop, this);
}

DeviceSession::~DeviceSession() {
  Close();
}

void DeviceSession::Close() {
  stream_->Stop();
  // Several threads may close a session at once (a request that saw it fail, the device
  // dropping its connections); one joins the receiver, the others wait for that.
  std::lock_guard<std::mutex> hold(closeLock_);
  if (receiver_.joinable()) receiver_.join();
}

void DeviceSession::FailLocked(const std::string& why) {
  if (error_.empty()) error_ = why;
  inStep_ = false;
  // Requests not yet answered never will be; the one being received ends with its payload.
  for (auto it = inFlight_.begin(); it != inFlight_.end();) {
    PendingRequest& request = **it;
    if (request.state_ == PendingRequest::State::kQueued) {
      request.state_ = PendingRequest::State::kFailed;
      request.answered_.notify_all();
      it = inFlight_.erase(it);
    } else {
      ++it;
    }
  }
  stateChanged_.notify_all();
}

void DeviceSession::Fail(const std::string& why) {
  std::lock_guard<std::mutex> hold(stateLock_);
  FailLocked(why);
}

void DeviceSession::ReceiveLoop() {
  while (ReceiveMessage()) {
  }
  std::lock_guard<std::mutex> hold(stateLock_);
  open_ = false;
  FailLocked(stream_->stopped() ? "the session was closed" : "the library closed the connection");
}

bool DeviceSession::ReceiveMessage() {
  // The largest fixed header the library sends; an announcement fits too.
  static_assert(wire::kAnnouncementLength <= wire::kReadReplyHeaderLength);
  std::uint8_t header[wire::kReadReplyHeaderLength];
  auto receive = [&](void* buffer, std::size_t length) {
    if (stream_->ReadExact(buffer, length, -1)) return true;
    if (!stream_->stopped()) Fail(stream_->lastError());
    return false;
  };
  if (!receive(header, 1)) return false;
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
    case wire::kReadReply:
      if (!receive(header + 1, wire::kReadReplyHeaderLength - 1)) return false;
      return ReceiveReply(ReplyKind::kRead, header);
    case wire::kWriteReply:
      if (!receive(header + 1, wire::kWriteReplyLength - 1)) return false;
      return ReceiveReply(ReplyKind::kWrite, header);
    case wire::kPong:
      return ReceiveReply(ReplyKind::kPong, header);
    default:
      Fail("unexpected message type " + TypeText(header[0]) + " from the library");
      return false;
  }
}

bool DeviceSession::ReceiveReply(ReplyKind kind, const std::uint8_t* header) {
  ReadReply read;
  std::size_t length = 0;
  if (kind == ReplyKind::kRead) {
    read.status = header[1];
    read.count = base::GetBigEndian16(&header[2]);
    read.blockSize = base::GetBigEndian16(&header[4]);
    if (read.status == 0) length = std::size_t{read.count} * read.blockSize;
  }
  std::shared_ptr<PendingRequest> request;
  std::uint8_t* destination = nullptr;
  {
    std::lock_guard<std::mutex> hold(stateLock_);
    if (!inFlight_.empty()) {
      request = std::move(inFlight_.front());
      inFlight_.pop_front();
      if (request->expected_ != kind) {
        request->state_ = PendingRequest::State::kFailed;
        request->answered_.notify_all();
        request.reset();
        FailLocked("the library answered with another message than asked for");
      } else {
        request->state_ = PendingRequest::State::kReceiving;
        if (!request->abandoned_ && request->target_ != nullptr && length <= request->capacity_) {
          destination = request->target_;
        }
      }
    } else if (inStep_) {
      FailLocked("a reply that no request asked for");
    }
  }
  bool received = true;
  if (length > 0) {
    if (destination != nullptr) {
      received = stream_->ReadExact(destination, length, -1);
    } else if (request && !request->abandoned_ && request->capacity_ == 0) {
      // Held as it arrives, piece by piece, so that a header that announces more than ever
      // comes (up to 4 GiB) costs no more memory than what did come.
      while (received && read.data.size() < length) {
        const std::size_t at = read.data.size();
        const std::size_t piece = std::min(length - at, kReceivePiece);
        read.data.resize(at + piece);
        received = stream_->ReadExact(read.data.data() + at, piece, -1);
      }
    } else {
      // Nobody takes these bytes; they are read to stay in step with the stream.
      std::uint8_t scratch[4096];
      for (std::size_t left = length; received && left > 0;) {
        const std::size_t part = std::min(left, sizeof(scratch));
        received = stream_->ReadExact(scratch, part, -1);
        left -= part;
      }
    }
  }
  if (!received && !stream_->stopped()) Fail(stream_->lastError());
  if (!request) return received;
  {
    std::lock_guard<std::mutex> hold(stateLock_);
    request->read = std::move(read);
    request->delivered = destination != nullptr && received ? length : 0;
    request->writeByte = kind == ReplyKind::kWrite ? header[1] : 0;
    request->state_ = received ? PendingRequest::State::kAnswered : PendingRequest::State::kFailed;
  }
  // Only this reply's waiter is woken.
  request->answered_.notify_all();
  return received;
}

std::shared_ptr<PendingRequest> DeviceSession::Send(std::shared_ptr<PendingRequest> request,
                                                    std::string_view message, const void* data,
                                                    std::size_t dataLength) {
  std::lock_guard<std::mutex> sending(sendLock_);
  {
    std::lock_guard<std::mutex> hold(stateLock_);
    if (!open_ || !inStep_) return nullptr;
    request->sequence = ++sent_;
    inFlight_.push_back(request);
  }
  if (!stream_->WriteAll(message.data(), message.size()) ||
      (dataLength > 0 && !stream_->WriteAll(data, dataLength))) {
    Fail("cannot send the request: " + stream_->lastError());
  }
  return request;
}

bool DeviceSession::Await(PendingRequest& request) {
  using State = PendingRequest::State;
  std::unique_lock<std::mutex> hold(stateLock_);
  const auto settled = [&] {
    return request.state_ == State::kAnswered || request.state_ == State::kFailed;
  };
  if (!request.answered_.wait_for(hold, std::chrono::milliseconds(replyTimeoutMilliseconds_),
                                  settled)) {
    if (error_.empty()) error_ = "no reply from the library in time";
    // The session no longer trusts the stream: nothing more is sent on it.
    inStep_ = false;
    if (request.state_ == State::kQueued) {
      // Its reply, should it come, is read and dropped.
      request.abandoned_ = true;
    } else {
      // The payload is arriving into the caller's buffer: the stream is ended so that the
      // receiver lets go of it.
      hold.unlock();
      stream_->Stop();
      hold.lock();
      request.answered_.wait(hold, settled);
    }
    return false;
  }
  return request.state_ == State::kAnswered;
}

std::shared_ptr<PendingRequest> DeviceSession::SendRead(std::uint32_t firstBlock,
                                                        std::uint16_t count, std::uint8_t* target,
                                                        std::size_t capacity) {
  std::uint8_t message[wire::kReadRequestLength] = {wire::kReadRequest, 0};
  base::PutBigEndian16(&message[2], count);
  base::PutBigEndian32(&message[4], firstBlock);
  return Send(std::make_shared<PendingRequest>(ReplyKind::kRead, target, capacity),
              std::string_view(reinterpret_cast<char*>(message), sizeof(message)), nullptr, 0);
}

std::shared_ptr<PendingRequest> DeviceSession::SendWrite(std::uint32_t firstBlock,
                                                         std::uint16_t count,
                                                         std::uint16_t blockSize,
                                                         const void* data) {
  std::uint8_t message[wire::kWriteRequestHeaderLength] = {wire::kWriteRequest, 0};
  base::PutBigEndian16(&message[2], count);
  base::PutBigEndian16(&message[4], blockSize);
  base::PutBigEndian32(&message[8], firstBlock);
  return Send(std::make_shared<PendingRequest>(ReplyKind::kWrite, nullptr, 0),
              std::string_view(reinterpret_cast<char*>(message), sizeof(message)), data,
              std::size_t{count} * blockSize);
}

bool DeviceSession::Read(std::uint32_t firstBlock, std::uint16_t count, ReadReply* reply) {
  std::shared_ptr<PendingRequest> request = SendRead(firstBlock, count, nullptr, 0);
  if (!request || !Await(*request)) return false;
  *reply = std::move(request->read);
  return true;
}

bool DeviceSession::Write(std::uint32_t firstBlock, const void* data, std::size_t length,
                          bool* written) {
  std::uint16_t blockSize = 0;
  {
    std::lock_guard<std::mutex> hold(stateLock_);
    if (!drives_.empty()) blockSize = drives_.begin()->second.blockSize;
  }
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

bool DeviceSession::WriteRaw(std::uint32_t firstBlock, std::uint16_t count, std::uint16_t blockSize,
                             const void* data, std::uint8_t* replyByte) {
  std::shared_ptr<PendingRequest> request = SendWrite(firstBlock, count, blockSize, data);
  if (!request || !Await(*request)) return false;
  *replyByte = request->writeByte;
  return true;
}

bool DeviceSession::Ping() {
  const char ping = static_cast<char>(wire::kPing);
  std::shared_ptr<PendingRequest> request =
      Send(std::make_shared<PendingRequest>(ReplyKind::kPong, nullptr, 0),
           std::string_view(&ping, 1), nullptr, 0);
  return request && Await(*request);
}

bool DeviceSession::SendPong() {
  return SendRaw(std::string(1, static_cast<char>(wire::kPong)));
}

bool DeviceSession::Quit(std::uint8_t reason) {
  const char quit[wire::kQuitLength] = {static_cast<char>(wire::kQuit), static_cast<char>(reason)};
  return SendRaw(std::string_view(quit, sizeof(quit)));
}

bool DeviceSession::SendRaw(std::string_view bytes) {
  std::lock_guard<std::mutex> sending(sendLock_);
  if (!stream_->WriteAll(bytes.data(), bytes.size())) {
    Fail("cannot send: " + stream_->lastError());
    return false;
  }
  return true;
}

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
