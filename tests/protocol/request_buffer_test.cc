#include "protocol/request_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

namespace mirrane {
namespace {

constexpr std::uint64_t kKept = RequestBuffer::kKeptBytes;

// Requests of the given sizes one after the other: the capacity after each request's Done, and
// whether each must be given the same memory as the one before. Where a request needs new memory
// (false), the address is not compared: the allocator may hand back the place it was just given.
struct Sequence {
  const char* name;
  std::vector<std::uint64_t> lengths;
  std::vector<std::size_t> capacityAfter;
  std::vector<bool> sameMemory;  // from the second request on
};

std::ostream& operator<<(std::ostream& out, const Sequence& s) {
  return out << s.name;
}

class RequestBufferSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(RequestBufferSequence, KeepsWhatIsBoundedAndGivesBackTheRest) {
  const Sequence& s = GetParam();
  RequestBuffer buffer;
  const std::uint8_t* previous = nullptr;
  for (std::size_t i = 0; i < s.lengths.size(); ++i) {
    std::uint8_t* memory = buffer.Reserve(s.lengths[i]);
    ASSERT_NE(memory, nullptr) << "request " << i;
    // The whole length can be written.
    memory[0] = 1;
    memory[s.lengths[i] - 1] = 2;
    EXPECT_GE(buffer.capacity(), s.lengths[i]);
    if (i > 0 && s.sameMemory[i - 1]) {
      EXPECT_EQ(memory, previous) << "request " << i;
    }
    buffer.Done();
    EXPECT_EQ(buffer.capacity(), s.capacityAfter[i]) << "request " << i;
    previous = buffer.capacity() > 0 ? memory : nullptr;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestBufferSequence,
    ::testing::Values(Sequence{"EqualRequestsShareOneBuffer",
                               {65548, 65548, 65548},
                               {65548, 65548, 65548},
                               {true, true}},
                      Sequence{"SmallerRequestReusesTheLargerBuffer",
                               {1 << 20, 512, 1 << 20},
                               {1 << 20, 1 << 20, 1 << 20},
                               {true, true}},
                      Sequence{
                          "LargerRequestGrowsTheBuffer", {512, 1 << 20}, {512, 1 << 20}, {false}},
                      Sequence{"BufferOfTheBoundIsKept", {kKept, 16}, {kKept, kKept}, {true}},
                      Sequence{"OutsizedBufferIsGivenBackAfterItsRequest",
                               {65536, kKept + 1, 65536},
                               {65536, 0, 65536},
                               {false, false}}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return info.param.name; });

// The bytes behind the header start at the same place within a page, whatever the header's
// length, also when a smaller request reuses the buffer.
TEST(RequestBuffer, BytesBehindTheHeaderArePlacedWithinAPage) {
  RequestBuffer buffer;
  for (const std::size_t header : {std::size_t{0}, std::size_t{2}, std::size_t{12}}) {
    for (const std::uint64_t length : {std::uint64_t{65548}, std::uint64_t{512}}) {
      std::uint8_t* memory = buffer.Reserve(length, header);
      ASSERT_NE(memory, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory + header) % RequestBuffer::kPage,
                RequestBuffer::kPageOffset)
          << "header " << header << ", length " << length;
      memory[length - 1] = 1;
    }
  }
}

TEST(RequestBuffer, MoreThanOneMessageMayCarryIsRefused) {
  RequestBuffer buffer;
  ASSERT_NE(buffer.Reserve(4096), nullptr);
  EXPECT_EQ(buffer.Reserve(std::uint64_t{std::numeric_limits<std::int32_t>::max()} + 1), nullptr);
  // The refusal leaves the buffer as it was.
  EXPECT_EQ(buffer.capacity(), 4096u);
}

TEST(RequestBuffer, ReleaseGivesEverythingBack) {
  RequestBuffer buffer;
  ASSERT_NE(buffer.Reserve(1 << 20), nullptr);
  buffer.Release();
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_NE(buffer.Reserve(0), nullptr);
}

}  // namespace
}  // namespace mirrane
