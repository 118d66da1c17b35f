#include "protocol/request_buffer.h"

#include <limits>
#include <new>

namespace mirrane {
namespace {

// A message's length travels as a signed 32-bit count.
constexpr std::uint64_t kMaxMessage = std::numeric_limits<std::int32_t>::max();

}  // namespace

std::uint8_t* RequestBuffer::Reserve(std::uint64_t length) {
  if (length > kMaxMessage) return nullptr;
  const std::size_t size = length == 0 ? 1 : static_cast<std::size_t>(length);
  if (size <= capacity_) return data_.get();
  Release();
  data_.reset(new (std::nothrow) std::uint8_t[size]);
  if (!data_) return nullptr;
  capacity_ = size;
  return data_.get();
}

void RequestBuffer::Done() {
  if (capacity_ > kKeptBytes) Release();
}

void RequestBuffer::Release() {
  data_.reset();
  capacity_ = 0;
}

}  // namespace mirrane
