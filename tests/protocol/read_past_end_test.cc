// A read request that starts past the last block is refused before its buffer is sized. The
// program notes the largest allocation a request causes through the replaced allocation
// functions of the failing allocator, so it is a program of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "protocol/request_service.h"
#include "tests/protocol/wire_fixture.h"
#include "tests/support/allocation/failing_allocator.h"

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
  WatchLargestAllocation(true);
  const ResultCode result = HandleRead(&session);
  WatchLargestAllocation(false);
  EXPECT_EQ(result, code::kOk);
  ASSERT_EQ(session.transport->Flush(), code::kOk);
  EXPECT_EQ(Hex(peer.Receive(12)), c.replyHeader);
  EXPECT_GE(LargestAllocation(), c.largestAtLeast);
  EXPECT_LT(LargestAllocation(), c.largestBelow);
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
