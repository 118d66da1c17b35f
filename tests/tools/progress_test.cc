// The progress line of a copy: the bar, the amounts and the time left at the rate so far.
#include "progress.h"

#include <gtest/gtest.h>

#include <string>

namespace mirrane::tools_test {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

TEST(ProgressTest, LineShowsTheTimeLeftAtTheRateSoFar) {
  struct Case {
    uint64_t copied;
    uint64_t total;
    double seconds;
    std::string starts;
    std::string part;  // in the line; empty: no ETA at all
  };
  const Case cases[] = {
      {25 * kMiB, 100 * kMiB, 10, " 25% [", "ETA 0:30"},  // 3 MiB left per 1 MiB done
      {1 * kMiB, 1000 * kMiB, 2, "  0% [", "ETA 33:18"},  // 999 MiB at 0.5 MiB/s
      {50 * kMiB, 800 * kMiB, 10, "  6% [", "ETA 2:30"},
      {1 * kMiB, 3601 * kMiB, 1, "  0% [", "ETA 1:00:00"},
      {100 * kMiB, 100 * kMiB, 10, "100% [", ""},           // done: nothing left
      {0, 100 * kMiB, 3, "  0% [", ""},                     // no rate yet
      {10 * kMiB, 0, 5, "copied 10.0 MiB  2.0 MiB/s", ""},  // total unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starts + c.part);
    const std::string line = share::ProgressLine(c.copied, c.total, c.seconds, 80);
    EXPECT_EQ(line.rfind(c.starts, 0), 0u) << line;
    if (c.part.empty()) {
      EXPECT_EQ(line.find("ETA"), std::string::npos) << line;
    } else {
      EXPECT_NE(line.find(c.part), std::string::npos) << line;
      EXPECT_EQ(line.substr(line.size() - c.part.size()), c.part) << line;
    }
    if (c.total > 0) {
      EXPECT_LE(line.size(), 80u) << line;
    }
  }
}

TEST(ProgressTest, AmountsAndDurations) {
  EXPECT_EQ(share::Bytes(512), "512 B");
  EXPECT_EQ(share::Bytes(1536), "1.5 KiB");
  EXPECT_EQ(share::Rate(10 * kMiB, 4), "2.5 MiB/s");
  EXPECT_EQ(share::Rate(10, 0), "-");
  EXPECT_EQ(share::Duration(59.4), "0:59");
  EXPECT_EQ(share::Duration(3725), "1:02:05");
}

}  // namespace
}  // namespace mirrane::tools_test
