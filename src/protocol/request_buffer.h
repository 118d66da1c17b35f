// The buffer of one connection's messages (a read's reply, a write's data), kept from one request
// to the next so that a run of requests allocates once. It is bounded: a buffer larger than
// kKeptBytes is given back after the request that needed it. The bytes behind a message's
// header start half a page past a page boundary: a copy out of the page cache (whose pages start
// on a boundary) runs at about half speed into a destination at nearly the same offset within
// a page (4K aliasing; measured with 1 MiB replies on x86-64).
#ifndef MIRRANE_PROTOCOL_REQUEST_BUFFER_H_
#define MIRRANE_PROTOCOL_REQUEST_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mirrane {

class RequestBuffer {
 public:
  // The most that is kept between requests.
  static constexpr std::size_t kKeptBytes = std::size_t{4} << 20;
  static constexpr std::size_t kPage = 4096;
  // Where the bytes behind the header start within a page.
  static constexpr std::size_t kPageOffset = kPage / 2;

  RequestBuffer() = default;
  RequestBuffer(const RequestBuffer&) = delete;
  RequestBuffer& operator=(const RequestBuffer&) = delete;

  // At least `length` bytes, valid until the next call, of which those from `headerLength` on
  // start kPageOffset past a page boundary; null when they cannot be had or are more than one
  // message may carry. A buffer too small is given back before a larger one is asked for, so
  // that the two are never held at once.
  std::uint8_t* Reserve(std::uint64_t length, std::size_t headerLength = 0);
  // Ends a request's use of the buffer: one larger than kKeptBytes is given back.
  void Done();
  // Gives the buffer back (the connection has ended).
  void Release();

  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;  // capacity_ + kPage bytes
  std::size_t capacity_ = 0;
};

}  // namespace mirrane

#endif  // MIRRANE_PROTOCOL_REQUEST_BUFFER_H_
