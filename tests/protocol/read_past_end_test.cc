// A read request that starts past the last block is refused before its buffer is sized. The
// program replaces the global allocation functions to see the largest allocation a request
// causes, so it is a program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>

#include "protocol/request_service.h"
#include "tests/protocol/wire_fixture.h"

namespace {

std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

void Note(std::size_t size) {
  if (!watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
}

void* Allocate(std::size_t size) {
  Note(size);
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// The replacements below pair malloc with free; the compiler, seeing both inlined around a
// new-expression, would take them for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  void* memory = Allocate(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new[](std::size_t size) {
  void* memory = Allocate(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace mirrane::testing {
namespace {

constexpr std::uint32_t kBlockSize = 2048;
constexpr std::uint32_t kLastBlock = 1023;

std::string ReadRequest(std::uint16_t count, std::uint32_t first) {
  return Bytes({0x81, 0x00, count >> 8, count & 0xFF, static_cast<int>(first >> 24),
                static_cast<int>((first >> 16) & 0xFF), static_cast<int>((first >> 8) & 0xFF),
                static_cast<int>(first & 0xFF)});
}

struct ReadCase {
  const char* name;
  std::uint16_t count;
  std::uint32_t first;
  std::string replyHeader;
  std::size_t largestAtLeast;  // what the request must allocate
  std::size_t largestBelow;    // what it must not
};

std::ostream& operator<<(std::ostream& out, const ReadCase& c) {
  return out << c.name;
}

class ReadPastEndTest : public WireTest, public ::testing::WithParamInterface<ReadCase> {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    UseDrive(0, kBlockSize, kLastBlock, kLastBlock + 1);
    Connect();
  }
};

TEST_P(ReadPastEndTest, BufferIsSizedOnlyForAReadThatStartsInside) {
  const ReadCase& c = GetParam();
  ASSERT_TRUE(peer.Send(ReadRequest(c.count, c.first)));
  largest.store(0);
  watching.store(true);
  const ResultCode result = HandleRead(&session);
  watching.store(false);
  EXPECT_EQ(result, code::kOk);
  EXPECT_EQ(Hex(peer.Receive(12)), c.replyHeader);
  EXPECT_GE(largest.load(), c.largestAtLeast);
  EXPECT_LT(largest.load(), c.largestBelow);
}

// 65535 blocks of 2048 bytes would be a buffer of 128 MiB.
INSTANTIATE_TEST_SUITE_P(
    Requests, ReadPastEndTest,
    ::testing::Values(ReadCase{"JustPastTheEnd", 0xFFFF, kLastBlock + 1,
                               "02 02 00 00 08 00 00 00 00 00 00 00", 0, 1 << 20},
                      ReadCase{"LastAddress", 0xFFFF, 0xFFFFFFFFu,
                               "02 02 00 00 08 00 00 00 00 00 00 00", 0, 1 << 20},
                      // The counting works: a read inside the drive allocates its buffer.
                      ReadCase{"Inside", 16, 0, "02 00 00 10 08 00 00 00 00 00 00 00",
                               16 * kBlockSize, 1 << 20}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace mirrane::testing
