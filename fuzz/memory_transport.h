// A connected transport over a byte buffer: receives hand out the buffer's bytes and then the end
// of the stream, every wait finds the stream readable (data or its end), and every send is shown
// to a checker, one call at a time. Nothing blocks and nothing sleeps.
#ifndef MIRRANE_FUZZ_MEMORY_TRANSPORT_H_
#define MIRRANE_FUZZ_MEMORY_TRANSPORT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include "transport/transport.h"

namespace mirrane::fuzzing {

class MemoryTransport final : public IOManager {
 public:
  // Shown each buffer that one Send carries.
  using SendChecker = std::function<void(const std::uint8_t* bytes, std::size_t length)>;

  MemoryTransport(const std::uint8_t* input, std::size_t length, SendChecker checker)
      : input_(input), length_(length), checker_(std::move(checker)) {
    set_connected(true);
  }

  ResultCode Connect(const wchar_t*, std::int32_t) override {
    set_connected(true);
    return code::kOk;
  }
  ResultCode Disconnect() override {
    set_connected(false);
    return code::kOk;
  }
  void Interrupt() override {}

  // Bytes of the input that the protocol has read so far (the transport's read-ahead may have
  // received more).
  std::size_t consumed() const { return offset_ - static_cast<std::size_t>(BufferedBytes()); }
  std::size_t remaining() const { return length_ - offset_; }

 protected:
  std::int32_t Receive(void* buffer, std::int32_t length) override {
    const std::size_t now = Available(length);
    if (now > 0) std::memcpy(buffer, input_ + offset_, now);
    offset_ += now;
    return static_cast<std::int32_t>(now);
  }
  std::int32_t Send(const void* buffer, std::int32_t length) override {
    if (checker_)
      checker_(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(length));
    return length;
  }
  ResultCode WaitReadable(std::int32_t, std::int32_t) override { return code::kOk; }

 private:
  std::size_t Available(std::int32_t length) const {
    return length <= 0 ? 0 : std::min(static_cast<std::size_t>(length), length_ - offset_);
  }

  const std::uint8_t* input_;
  std::size_t length_;
  std::size_t offset_ = 0;
  SendChecker checker_;
};

}  // namespace mirrane::fuzzing

#endif  // MIRRANE_FUZZ_MEMORY_TRANSPORT_H_
