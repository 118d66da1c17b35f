#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>

#include "device/core/device.h"
#include "device/core/messages.h"
#include "device/core/stream.h"
#include "protocol/wire.h"

namespace mirrane::device {
namespace {

// The largest piece of a read reply's data received at once.
constexpr std::size_t kReceivePiece = std::size_t{1} << 20;
// Announcements received and not yet taken by WaitForAnnouncement, at most.
constexpr std::size_t kQueuedAnnouncements = 1024;
// Data of a request from which on it is sent with a fresh congestion model when nothing else
// is in flight.
constexpr std::size_t kFreshModelBytes = 32 * 1024;
// The piece of a reply read ahead received between two reports of its progress, at most.
constexpr std::size_t kProgressPiece = 256 * 1024;

// Milliseconds until `deadline` (0 once it passed), or -1 (no limit) unless `limited`.
int MillisecondsLeft(bool limited, std::chrono::steady_clock::time_point deadline) {
  if (!limited) return -1;
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
}

std::string TypeText(std::uint8_t type) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", type);
  return text;
}

}  // namespace

std::size_t ReplyBufferPool::Size(std::size_t capacity) {
  std::size_t size = 4096;
  while (size < capacity) size *= 2;
  return size;
}

std::unique_ptr<std::uint8_t[]> ReplyBufferPool::Take(std::size_t capacity) {
  const std::size_t size = Size(capacity);
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->first == size) {
        std::unique_ptr<std::uint8_t[]> buffer = std::move(it->second);
        kept_.erase(it);
        return buffer;
      }
    }
  }
  // Not zero-filled: the payload overwrites it.
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]);
}

void ReplyBufferPool::Give(std::unique_ptr<std::uint8_t[]> buffer, std::size_t capacity) {
  std::lock_guard<std::mutex> hold(lock_);
  if (kept_.size() == kKeptBuffers) kept_.erase(kept_.begin());  // the oldest size goes
  kept_.emplace_back(Size(capacity), std::move(buffer));
}

PendingRequest::PendingRequest(ReplyKind expected, std::uint8_t* target, std::size_t capacity,
                               std::shared_ptr<ReplyBufferPool> pool)
    : expected_(expected), pool_(std::move(pool)), target_(target), capacity_(capacity) {
  if (target_ == nullptr && capacity_ > 0) {
    // Not zero-filled: the payload overwrites it.
    owned_ = pool_ ? pool_->Take(capacity_)
                   : std::unique_ptr<std::uint8_t[]>(new std::uint8_t[capacity_]);
    target_ = owned_.get();
  }
}

PendingRequest::~PendingRequest() {
  // Nothing writes into the buffer any more: the session let go of the request.
  if (owned_ && pool_) pool_->Give(std::move(owned_), capacity_);
}

DeviceSession::DeviceSession(std::unique_ptr<Stream> stream, HandshakeRecord handshake,
                             int replyTimeout)
    : stream_(std::move(stream)),
      handshake_(std::move(handshake)),
      replyTimeoutMilliseconds_(replyTimeout) {
  if (handshake_.announcement) {
    drives_[handshake_.announcement->virtualDrive] = *handshake_.announcement;
    largestBlockSize_ = handshake_.announcement->blockSize;
  }
  watcher_ = std::thread(&DeviceSession::WatchLoop, this);
}

DeviceSession::~DeviceSession() {
  Close();
}

void DeviceSession::Close() {
  stream_->Stop();
  {
    std::lock_guard<std::mutex> hold(stateLock_);
    watcherWake_.notify_all();
  }
  // Several threads may close a session at once (a request that saw it fail, the device
  // dropping its connections); one joins the watcher, the others wait for that.
  std::lock_guard<std::mutex> hold(closeLock_);
  if (watcher_.joinable()) watcher_.join();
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

void DeviceSession::EndLocked() {
  open_ = false;
  FailLocked(stream_->stopped() ? "the session was closed" : "the library closed the connection");
}

void DeviceSession::PromoteLocked() {
  if (receiving_ || awaiting_ == 0) return;
  // The waiter of the newest request: it receives the replies of all older ones on its way to
  // its own, so that the turn changes hands seldom rather than at every reply.
  for (auto it = inFlight_.rbegin(); it != inFlight_.rend(); ++it) {
    PendingRequest& request = **it;
    if (request.awaited_ && request.state_ == PendingRequest::State::kQueued) {
      request.answered_.notify_all();
      return;
    }
  }
}

void DeviceSession::WakeWatcherLocked() {
  if (receiving_ || awaiting_ > 0) return;
  if (watcherParked_) {
    watcherWake_.notify_one();
  } else if (watchingInput_ && inputLeft_) {
    stream_->Wake();
  }
}

void DeviceSession::WatchLoop() {
  std::unique_lock<std::mutex> hold(stateLock_);
  while (open_) {
    if (stream_->stopped() && !receiving_) {
      EndLocked();
      break;
    }
    if (receiving_ || awaiting_ > 0) {
      // Waiters receive for themselves: the watcher sleeps until the last of them has gone
      // (WakeWatcherLocked) or the session closes.
      watcherParked_ = true;
      watcherWake_.wait(hold);
      watcherParked_ = false;
      continue;
    }
    receiving_ = true;
    inputLeft_ = false;
    hold.unlock();
    const Received outcome =
        stream_->HasInput() ? ReceiveMessage(false, Clock::time_point{}) : Received::kNothing;
    const bool left = outcome != Received::kEnded && stream_->HasBufferedInput();
    hold.lock();
    receiving_ = false;
    inputLeft_ = left;
    if (outcome == Received::kEnded) {
      EndLocked();
      break;
    }
    // A waiter that came meanwhile takes over.
    PromoteLocked();
    if (outcome == Received::kMessage) {
      ++received_;
      continue;
    }
    // Nothing to read: the socket is waited on without the turn, so that a waiter that comes
    // receives its reply itself.
    watchingInput_ = true;
    hold.unlock();
    stream_->WaitForInputOrWake();
    hold.lock();
    watchingInput_ = false;
  }
}

DeviceSession::Received DeviceSession::ReceiveMessage(bool limited, Clock::time_point deadline) {
  // The largest fixed header the library sends; an announcement fits too.
  static_assert(wire::kAnnouncementLength <= wire::kReadReplyHeaderLength);
  std::uint8_t header[wire::kReadReplyHeaderLength];
  const auto left = [&] { return MillisecondsLeft(limited, deadline); };
  const auto failed = [&] {
    if (!stream_->stopped()) Fail(stream_->lastError());
    // Part of a message was taken: the stream is out of step for good.
    stream_->Stop();
    return Received::kEnded;
  };
  if (!stream_->ReadExact(header, 1, left())) {
    if (stream_->readTimedOut()) return Received::kTimedOut;
    if (!stream_->stopped()) Fail(stream_->lastError());
    return Received::kEnded;
  }
  switch (header[0]) {
    case wire::kAnnouncement: {
      if (!stream_->ReadExact(header + 1, wire::kAnnouncementLength - 1, left())) return failed();
      Announcement announcement;
      if (!DecodeAnnouncement(std::span(header, wire::kAnnouncementLength),
                              handshake_.extendedLayout, &announcement)) {
        return failed();
      }
      {
        std::unique_lock<std::shared_mutex> write(drivesLock_);
        drives_[announcement.virtualDrive] = announcement;
      }
      std::lock_guard<std::mutex> hold(stateLock_);
      largestBlockSize_ = std::max(largestBlockSize_, announcement.blockSize);
      // Unread ones are superseded: a library that floods announcements costs no memory.
      if (announcements_.size() >= kQueuedAnnouncements) announcements_.pop_front();
      announcements_.push_back(announcement);
      stateChanged_.notify_all();
      return Received::kMessage;
    }
    case wire::kReadReply:
      if (!stream_->ReadExact(header + 1, wire::kReadReplyHeaderLength - 1, left())) {
        return failed();
      }
      return ReceiveReply(ReplyKind::kRead, header, limited, deadline) ? Received::kMessage
                                                                       : failed();
    case wire::kWriteReply:
      if (!stream_->ReadExact(header + 1, wire::kWriteReplyLength - 1, left())) return failed();
      return ReceiveReply(ReplyKind::kWrite, header, limited, deadline) ? Received::kMessage
                                                                        : failed();
    case wire::kPong:
      return ReceiveReply(ReplyKind::kPong, header, limited, deadline) ? Received::kMessage
                                                                       : failed();
    default:
      // Out of step for good: the connection is closed, with the cause kept as its error.
      Fail("unexpected message type " + TypeText(header[0]) + " from the library");
      stream_->Stop();
      return Received::kEnded;
  }
}

std::string DeviceSession::WrongReadReplyLocked(const PendingRequest& request,
                                                const ReadReply& reply) const {
  if (reply.count != request.askedCount_) {
    return "the library's read reply carries " + std::to_string(reply.count) +
           " blocks for a request of " + std::to_string(request.askedCount_);
  }
  if (reply.blockSize > largestBlockSize_) {
    return "the library's read reply carries blocks of " + std::to_string(reply.blockSize) +
           " bytes, larger than any it announced (" + std::to_string(largestBlockSize_) + ")";
  }
  return std::string();
}

bool DeviceSession::ReceiveReply(ReplyKind kind, const std::uint8_t* header, bool limited,
                                 Clock::time_point deadline) {
  ReadReply read;
  std::size_t length = 0;
  std::uint8_t writeByte = 0;
  if (kind == ReplyKind::kRead) {
    wire::ReadReplyHeader fields;
    if (wire::Decode(std::span(header, wire::kReadReplyHeaderLength), &fields) !=
        wire::Decoded::kOk) {
      return false;
    }
    read.status = fields.status;
    read.count = fields.count;
    read.blockSize = fields.blockSize;
    length = static_cast<std::size_t>(wire::DataLength(fields, fields.blockSize));
  } else if (kind == ReplyKind::kWrite) {
    wire::WriteReply fields;
    if (wire::Decode(std::span(header, wire::kWriteReplyLength), &fields) != wire::Decoded::kOk) {
      return false;
    }
    writeByte = fields.result;
  }
  std::shared_ptr<PendingRequest> request;
  std::uint8_t* destination = nullptr;
  {
    std::lock_guard<std::mutex> hold(stateLock_);
    // What the library sends is only taken as far as a request asked for it: a reply nobody
    // asked for, of another kind, or larger than its request is a protocol error that ends the
    // session before a byte of its payload is taken.
    std::string wrong;
    if (inFlight_.empty()) {
      wrong = "a reply that no request asked for";
    } else {
      request = std::move(inFlight_.front());
      inFlight_.pop_front();
      if (request->expected_ != kind) {
        wrong = "the library answered with another message than asked for";
      } else if (kind == ReplyKind::kRead && read.status == wire::kReadOk) {
        wrong = WrongReadReplyLocked(*request, read);
      }
    }
    if (!wrong.empty()) {
      if (request) {
        request->state_ = PendingRequest::State::kFailed;
        request->answered_.notify_all();
      }
      FailLocked(wrong);
      return false;
    }
    request->state_ = PendingRequest::State::kReceiving;
    if (request->target_ != nullptr && length <= request->capacity_) {
      destination = request->target_;
    }
    // The header is known before the payload: a reader in AwaitBytes may take the first bytes.
    request->read.status = read.status;
    request->read.count = read.count;
    request->read.blockSize = read.blockSize;
    request->progress_ = 0;
  }
  const auto left = [&] { return MillisecondsLeft(limited, deadline); };
  bool received = true;
  if (length > 0) {
    if (destination != nullptr && request->ahead_) {
      received = ReceiveWithProgress(*request, destination, length, limited, deadline);
    } else if (destination != nullptr) {
      received = stream_->ReadExact(destination, length, left());
    } else if (!request->abandoned_ && request->capacity_ == 0) {
      // Held as it arrives, piece by piece, so that a reply that stops short costs no more
      // memory than what did come.
      while (received && read.data.size() < length) {
        const std::size_t at = read.data.size();
        const std::size_t piece = std::min(length - at, kReceivePiece);
        read.data.resize(at + piece);
        received = stream_->ReadExact(read.data.data() + at, piece, left());
      }
    } else {
      // Nobody takes these bytes; they are read to stay in step with the stream.
      std::uint8_t scratch[4096];
      for (std::size_t rest = length; received && rest > 0;) {
        const std::size_t part = std::min(rest, sizeof(scratch));
        received = stream_->ReadExact(scratch, part, left());
        rest -= part;
      }
    }
  }
  {
    std::lock_guard<std::mutex> hold(stateLock_);
    request->read = std::move(read);
    request->delivered = destination != nullptr && received ? length : 0;
    request->writeByte = writeByte;
    request->state_ = received ? PendingRequest::State::kAnswered : PendingRequest::State::kFailed;
  }
  // Only this reply's waiter is woken (none when it received the reply itself), once the lock
  // is free for it to take; `request` keeps its condition alive until then.
  request->answered_.notify_all();
  return received;
}

bool DeviceSession::ReceiveWithProgress(PendingRequest& request, std::uint8_t* destination,
                                        std::size_t length, bool limited,
                                        Clock::time_point deadline) {
  for (std::size_t done = 0; done < length;) {
    std::size_t got = 0;
    if (!stream_->ReadSome(destination + done, std::min(length - done, kProgressPiece),
                           MillisecondsLeft(limited, deadline), &got)) {
      return false;
    }
    done += got;
    std::lock_guard<std::mutex> hold(stateLock_);
    request.progress_ = done;
    if (request.wanted_ != 0 && done >= request.wanted_) request.answered_.notify_all();
  }
  return true;
}

bool DeviceSession::AwaitBytes(PendingRequest& request, std::size_t bytes) {
  using State = PendingRequest::State;
  std::unique_lock<std::mutex> hold(stateLock_);
  const auto arrived = [&] {
    return request.state_ == State::kReceiving && request.progress_ >= bytes && bytes > 0;
  };
  const auto settled = [&] {
    return request.state_ == State::kAnswered || request.state_ == State::kFailed;
  };
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(replyTimeoutMilliseconds_);
  const std::size_t wanted = std::max<std::size_t>(bytes, 1);
  request.wanted_ = request.partWaiters_++ == 0 ? wanted : std::min(request.wanted_, wanted);
  const bool inTime =
      request.answered_.wait_until(hold, deadline, [&] { return settled() || arrived(); });
  if (--request.partWaiters_ == 0) request.wanted_ = 0;
  if (!inTime) {
    // As late as any reply: Await ends the session.
    hold.unlock();
    Await(request, Clock::now());
    return false;
  }
  if (arrived()) return request.read.status == 0;
  return request.state_ == State::kAnswered && request.read.status == 0 &&
         request.delivered >= bytes;
}

bool DeviceSession::SendLocked(std::unique_lock<std::mutex>& hold, std::string_view header,
                               const void* data, std::size_t dataLength, bool waitUntilSent) {
  Outgoing message;
  message.headerLength = header.size();
  if (!header.empty()) std::memcpy(message.header.data(), header.data(), header.size());
  message.data = data;
  message.dataLength = dataLength;
  outgoing_.push_back(message);
  const std::uint64_t ticket = ++queuedMessages_;
  if (sending_) {
    // The thread that sends takes this message with its next write.
    if (!waitUntilSent) return !sendFailed_;
    ++waitingUntilSent_;
    sentChanged_.wait(hold, [&] { return sentMessages_ >= ticket; });
    --waitingUntilSent_;
    return !sendFailed_;
  }
  sending_ = true;
  std::vector<Outgoing> batch;
  std::vector<SendPart> parts;
  while (!outgoing_.empty()) {
    batch.swap(outgoing_);
    outgoing_.clear();
    const std::uint64_t last = queuedMessages_;
    hold.unlock();
    parts.clear();
    for (const Outgoing& each : batch) {
      if (each.headerLength > 0) parts.push_back({each.header.data(), each.headerLength});
      if (each.dataLength > 0) parts.push_back({each.data, each.dataLength});
    }
    const bool ok = stream_->WriteParts(parts.data(), parts.size());
    hold.lock();
    sentMessages_ = last;
    if (!ok && !sendFailed_) {
      sendFailed_ = true;
      FailLocked("cannot send: " + stream_->lastError());
    }
    if (waitingUntilSent_ > 0) sentChanged_.notify_all();
  }
  sending_ = false;
  return !sendFailed_;
}

std::shared_ptr<PendingRequest> DeviceSession::Send(std::shared_ptr<PendingRequest> request,
                                                    std::string_view header, const void* data,
                                                    std::size_t dataLength) {
  std::unique_lock<std::mutex> hold(stateLock_);
  if (!open_ || !inStep_) return nullptr;
  // A write's data after a quiet spell goes out at the path's rate, not at what the congestion
  // model learnt from small requests (see Stream::RestartCongestionModel).
  if (dataLength >= kFreshModelBytes && inFlight_.empty()) stream_->RestartCongestionModel();
  request->sequence = ++sent_;
  inFlight_.push_back(request);
  // A failed send fails the request too; Await then tells.
  SendLocked(hold, header, data, dataLength, dataLength > 0);
  return request;
}

bool DeviceSession::Await(PendingRequest& request) {
  return Await(request, Clock::time_point::max());
}

bool DeviceSession::Await(PendingRequest& request, Clock::time_point by) {
  using State = PendingRequest::State;
  std::unique_lock<std::mutex> hold(stateLock_);
  const auto settled = [&] {
    return request.state_ == State::kAnswered || request.state_ == State::kFailed;
  };
  const Clock::time_point deadline =
      std::min(by, Clock::now() + std::chrono::milliseconds(replyTimeoutMilliseconds_));
  request.awaited_ = true;
  ++awaiting_;
  bool inTime = true;
  while (!settled()) {
    if (!receiving_ && open_) {
      // This thread's turn at receiving: replies in order until its own has come.
      receiving_ = true;
      hold.unlock();
      const Received outcome = ReceiveMessage(true, deadline);
      const bool left = outcome != Received::kEnded && stream_->HasBufferedInput();
      hold.lock();
      receiving_ = false;
      inputLeft_ = left;
      if (outcome == Received::kMessage) ++received_;
      if (outcome == Received::kEnded) EndLocked();
      if (outcome == Received::kTimedOut) {
        inTime = false;
        break;
      }
      continue;
    }
    if (!request.answered_.wait_until(hold, deadline,
                                      [&] { return settled() || (!receiving_ && open_); })) {
      inTime = false;
      break;
    }
  }
  --awaiting_;
  request.awaited_ = false;
  PromoteLocked();
  // Replies read ahead, announcements and the end of the connection are received by the watcher
  // while nobody waits.
  WakeWatcherLocked();
  if (!inTime && !settled()) {
    if (error_.empty()) error_ = "no reply from the library in time";
    // A library that lets a request go unanswered is lost: nothing more is sent on it, and its
    // connection is closed, which fails every other request still waiting, each once.
    inStep_ = false;
    hold.unlock();
    stream_->Stop();
    hold.lock();
    // The session ends (the watcher sees the stream stopped): a request still queued fails, and
    // the receiver of a payload arriving into the caller's buffer lets go of it.
    watcherWake_.notify_all();
    request.answered_.wait(hold, settled);
    return false;
  }
  return request.state_ == State::kAnswered;
}

std::shared_ptr<PendingRequest> DeviceSession::SendReadRequest(
    std::shared_ptr<PendingRequest> request, std::uint32_t firstBlock, std::uint16_t count) {
  const auto message = wire::Encode(wire::ReadRequest{count, firstBlock});
  request->askedCount_ = count;
  return Send(std::move(request),
              std::string_view(reinterpret_cast<const char*>(message.data()), message.size()),
              nullptr, 0);
}

std::shared_ptr<PendingRequest> DeviceSession::SendRead(std::uint32_t firstBlock,
                                                        std::uint16_t count, std::uint8_t* target,
                                                        std::size_t capacity) {
  return SendReadRequest(
      std::make_shared<PendingRequest>(ReplyKind::kRead, target, capacity, buffers_), firstBlock,
      count);
}

std::shared_ptr<PendingRequest> DeviceSession::SendReadAhead(std::uint32_t firstBlock,
                                                             std::uint16_t count,
                                                             std::size_t capacity) {
  auto request = std::make_shared<PendingRequest>(ReplyKind::kRead, nullptr, capacity, buffers_);
  request->ahead_ = true;
  return SendReadRequest(std::move(request), firstBlock, count);
}

std::shared_ptr<PendingRequest> DeviceSession::SendWrite(std::uint32_t firstBlock,
                                                         std::uint16_t count,
                                                         std::uint16_t blockSize,
                                                         const void* data) {
  const auto message = wire::Encode(wire::WriteRequestHeader{count, blockSize, firstBlock});
  return Send(std::make_shared<PendingRequest>(ReplyKind::kWrite, nullptr, 0),
              std::string_view(reinterpret_cast<const char*>(message.data()), message.size()), data,
              std::size_t{count} * blockSize);
}

bool DeviceSession::Read(std::uint32_t firstBlock, std::uint16_t count, ReadReply* reply) {
  return ReadBy(firstBlock, count, reply, Clock::time_point::max());
}

bool DeviceSession::ReadBy(std::uint32_t firstBlock, std::uint16_t count, ReadReply* reply,
                           Clock::time_point deadline) {
  std::shared_ptr<PendingRequest> request = SendRead(firstBlock, count, nullptr, 0);
  if (!request || !Await(*request, deadline)) return false;
  *reply = std::move(request->read);
  return true;
}

bool DeviceSession::Write(std::uint32_t firstBlock, const void* data, std::size_t length,
                          bool* written) {
  std::uint16_t blockSize = 0;
  {
    std::shared_lock<std::shared_mutex> read(drivesLock_);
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
  *written = replyByte == wire::kWritten;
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
  const auto ping = wire::Encode(wire::Ping{});
  std::shared_ptr<PendingRequest> request =
      Send(std::make_shared<PendingRequest>(ReplyKind::kPong, nullptr, 0),
           std::string_view(reinterpret_cast<const char*>(ping.data()), ping.size()), nullptr, 0);
  return request && Await(*request);
}

bool DeviceSession::SendPong() {
  const auto pong = wire::Encode(wire::Pong{});
  return SendRaw(std::string_view(reinterpret_cast<const char*>(pong.data()), pong.size()));
}

bool DeviceSession::Quit(std::uint8_t reason) {
  const auto quit = wire::Encode(wire::Quit{reason});
  return SendRaw(std::string_view(reinterpret_cast<const char*>(quit.data()), quit.size()));
}

bool DeviceSession::SendRaw(std::string_view bytes) {
  std::unique_lock<std::mutex> hold(stateLock_);
  if (!SendLocked(hold, std::string_view(), bytes.data(), bytes.size(), true)) {
    if (error_.empty()) error_ = "cannot send: " + stream_->lastError();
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
  std::shared_lock<std::shared_mutex> read(drivesLock_);
  return drives_;
}

std::optional<Announcement> DeviceSession::Drive(std::uint8_t virtualDrive) const {
  std::shared_lock<std::shared_mutex> read(drivesLock_);
  const auto found = drives_.find(virtualDrive);
  if (found == drives_.end()) return std::nullopt;
  return found->second;
}

bool DeviceSession::ReadLink(LinkReading* reading) const {
  platform::TcpPathInfo info;
  if (!stream_->PathInfo(&info)) return false;
  reading->roundTripMicroseconds = info.roundTripMicroseconds;
  reading->bytesReceived = info.bytesReceived;
  return true;
}

bool DeviceSession::connected() const {
  return open_.load();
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
