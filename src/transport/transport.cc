#include "transport/transport.h"

#include <algorithm>
#include <cstring>

#include "base/scoped_hold.h"

namespace mirrane {

ResultCode IOManager::ReadExact(void* buffer, std::int32_t length, std::int32_t waitSeconds) {
  return ReadExactWithin(buffer, length, std::chrono::seconds(waitSeconds > 0 ? waitSeconds : 0));
}

ResultCode IOManager::ReadExactWithin(void* buffer, std::int32_t length,
                                      std::chrono::milliseconds wait) {
  base::ScopedHold hold(readLock_);
  const auto waitSeconds = static_cast<std::int32_t>(wait.count() / 1000);
  const auto waitMicroseconds = static_cast<std::int32_t>(wait.count() % 1000 * 1000);
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::int32_t done = TakeBuffered(bytes, length);
  if (done < length) {
    // Held replies go out before this thread waits for the peer, which may wait for them.
    const ResultCode flushed = Flush();
    if (flushed != code::kOk) return flushed;
  }
  while (done < length) {
    if (wait.count() > 0) {
      ResultCode waited = WaitReadable(waitSeconds, waitMicroseconds);
      if (waited != code::kOk) return waited;
    }
    const std::int32_t remaining = length - done;
    std::int32_t received;
    if (remaining >= kReadAheadBytes) {
      received = Receive(bytes + done, remaining);
    } else {
      received = FillReadAhead();
      if (received > 0) received = TakeBuffered(bytes + done, remaining);
    }
    if (received == 0) return code::kConnectionClosed;
    if (received < 0) return code::kReadError;
    done += received;
  }
  return code::kOk;
}

ResultCode IOManager::PeekByte(std::uint8_t* byte) {
  base::ScopedHold hold(readLock_);
  if (aheadStart_ == aheadEnd_) {
    const ResultCode flushed = Flush();
    if (flushed != code::kOk) return flushed;
    const std::int32_t result = FillReadAhead();
    if (result == 0) return code::kConnectionClosed;
    if (result < 0) return code::kReadError;
  }
  *byte = readAhead_[aheadStart_];
  return code::kOk;
}

bool IOManager::HasBufferedBytes() {
  base::ScopedHold hold(readLock_);
  return aheadStart_ != aheadEnd_;
}

std::int32_t IOManager::FillReadAhead() {
  aheadStart_ = 0;
  aheadEnd_ = 0;
  const std::int32_t received = Receive(readAhead_, kReadAheadBytes);
  if (received > 0) aheadEnd_ = received;
  return received;
}

std::int32_t IOManager::TakeBuffered(std::uint8_t* buffer, std::int32_t length) {
  const std::int32_t count = std::min(length, aheadEnd_ - aheadStart_);
  if (count <= 0) return 0;
  std::memcpy(buffer, readAhead_ + aheadStart_, static_cast<std::size_t>(count));
  aheadStart_ += count;
  return count;
}

void IOManager::DiscardBuffered() {
  {
    base::ScopedHold hold(readLock_);
    aheadStart_ = 0;
    aheadEnd_ = 0;
  }
  base::ScopedHold hold(writeLock_);
  heldLength_ = 0;
  heldFailure_ = code::kOk;
}

ResultCode IOManager::WriteAll(const void* buffer, std::int32_t length) {
  base::ScopedHold hold(writeLock_);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  if (heldLength_ > 0 && length > 0 && length <= kHeldBytes - heldLength_) {
    // Behind the held replies, with the same send.
    std::memcpy(held_.get() + heldLength_, bytes, static_cast<std::size_t>(length));
    heldLength_ += length;
    return FlushLocked();
  }
  const ResultCode flushed = FlushLocked();
  if (flushed != code::kOk) return flushed;
  return SendAll(bytes, length);
}

ResultCode IOManager::WriteSoon(const void* buffer, std::int32_t length) {
  base::ScopedHold hold(writeLock_);
  if (heldFailure_ != code::kOk) return heldFailure_;
  if (length > kHeldBytes - heldLength_) {
    const ResultCode flushed = FlushLocked();
    if (flushed != code::kOk) return flushed;
  }
  if (length > kHeldBytes) return SendAll(static_cast<const std::uint8_t*>(buffer), length);
  if (!held_) held_.reset(new std::uint8_t[kHeldBytes]);
  std::memcpy(held_.get() + heldLength_, buffer, static_cast<std::size_t>(length));
  heldLength_ += length;
  return code::kOk;
}

ResultCode IOManager::Flush() {
  base::ScopedHold hold(writeLock_);
  return FlushLocked();
}

ResultCode IOManager::FlushLocked() {
  if (heldFailure_ != code::kOk) return heldFailure_;
  if (heldLength_ == 0) return code::kOk;
  const std::int32_t length = heldLength_;
  heldLength_ = 0;
  heldFailure_ = SendAll(held_.get(), length);
  return heldFailure_;
}

ResultCode IOManager::SendAll(const std::uint8_t* bytes, std::int32_t length) {
  std::int32_t sent = 0;
  while (sent < length) {
    std::int32_t result = Send(bytes + sent, length - sent);
    if (result == 0) return code::kConnectionClosed;
    if (result < 0) return code::kWriteError;
    sent += result;
  }
  return code::kOk;
}

ResultCode IOManager::WriteWithFile(const void* header, std::int32_t headerLength,
                                    std::intptr_t file, std::uint64_t offset,
                                    std::uint64_t length) {
  base::ScopedHold hold(writeLock_);
  const ResultCode result = WriteAll(header, headerLength);
  if (result != code::kOk) return result;
  for (std::uint64_t sent = 0; sent < length;) {
    const std::int64_t part = SendFilePart(file, offset + sent, length - sent);
    if (part == 0) return SendZeros(length - sent);  // the file ended early: it shrank
    if (part < 0) return code::kWriteError;
    sent += static_cast<std::uint64_t>(part);
  }
  return code::kOk;
}

ResultCode IOManager::SendZeros(std::uint64_t length) {
  static const std::uint8_t zeros[64 * 1024] = {};
  while (length > 0) {
    const auto part = static_cast<std::int32_t>(std::min<std::uint64_t>(length, sizeof zeros));
    const ResultCode result = SendAll(zeros, part);
    if (result != code::kOk) return result;
    length -= static_cast<std::uint64_t>(part);
  }
  return code::kOk;
}

void IOManager::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  deadline_.store(deadline.time_since_epoch().count(), std::memory_order_release);
}

void IOManager::ClearDeadline() {
  deadline_.store(kNoDeadline, std::memory_order_release);
}

std::int64_t IOManager::MicrosecondsToDeadline() const {
  using Clock = std::chrono::steady_clock;
  const Clock::rep ticks = deadline_.load(std::memory_order_acquire);
  if (ticks == kNoDeadline) return -1;
  const Clock::time_point deadline{Clock::duration(ticks)};
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
  return left.count() > 0 ? left.count() : 0;
}

std::int64_t IOManager::LimitedByDeadline(std::int64_t microseconds) const {
  const std::int64_t left = MicrosecondsToDeadline();
  if (left < 0) return microseconds;
  return microseconds < 0 ? left : std::min(microseconds, left);
}

bool IOManager::Poll(std::int32_t seconds, std::int32_t microseconds) {
  base::ScopedHold hold(readLock_);
  if (aheadStart_ != aheadEnd_) return true;
  // A failed send counts as readable: the read that follows reports it.
  if (Flush() != code::kOk) return true;
  return WaitReadable(seconds, microseconds) != code::kReadTimeout;
}

}  // namespace mirrane
