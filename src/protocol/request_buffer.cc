#include "protocol/request_buffer.h"

#include <cstdint>
#include <limits>
#include <new>

namespace mirrane {
namespace {

// A message's length travels as a signed 32-bit count.
constexpr std::uint64_t kMaxMessage = std::numeric_limits<std::int32_t>::max();

}  // namespace

std::uint8_t* RequestBuffer::Reserve(std::uint64_t length, std::size_t headerLength) {
  if (length > kMaxMessage || headerLength > kPageOffset) return nullptr;
  const std::size_t size = length == 0 ? 1 : static_cast<std::size_t>(length);
  if (size > capacity_) {
    Release();
    data_.reset(new (std::nothrow) std::uint8_t[size + kPage]);
    if (!data_) return nullptr;
    capacity_ = size;
  }
  // The first address at kPageOffset within a page from the header's end on, moved back by the
  // header's length: never before the start and at most kPage - 1 bytes in, so `size` bytes fit.
  const auto start = reinterpret_cast<std::uintptr_t>(data_.get());
  const std::uintptr_t first = start + headerLength;
  const std::uintptr_t before = kPage - kPageOffset;
  const std::uintptr_t placed = ((first + before + kPage - 1) & ~(kPage - 1)) - before;
  return data_.get() + (placed - headerLength - start);
}

void RequestBuffer::Done() {
  if (capacity_ > kKeptBytes) Release();
}

void RequestBuffer::Release() {
  data_.reset();
  capacity_ = 0;
}

}  // namespace mirrane
