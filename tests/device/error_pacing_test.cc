// ErrorPacing: failures that come at once are handed on one at a time, kGap apart.
#include "device/core/error_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace mirrane::testing {
namespace {

using device::ErrorPacing;
using Clock = std::chrono::steady_clock;

TEST(ErrorPacingTest, FailuresAtOnceGoOneAtATimeAGapApart) {
  ErrorPacing pacing;
  constexpr int kFailures = 6;
  std::vector<Clock::time_point> handed(kFailures);
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kFailures; ++i) {
    threads.emplace_back([&, i] {
      pacing.BeforeFailure();
      handed[i] = Clock::now();
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::sort(handed.begin(), handed.end());
  // The i-th failure handed on is at least i gaps after they all came: none overtook the pacing.
  for (int i = 0; i < kFailures; ++i) {
    EXPECT_GE(handed[i] - start, i * ErrorPacing::kGap) << "failure " << i;
  }
}

}  // namespace
}  // namespace mirrane::testing
