#include "device/core/error_pacing.h"

#include <algorithm>
#include <thread>

namespace mirrane::device {

void ErrorPacing::BeforeFailure() {
  Clock::time_point turn{};
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A failure after a quiet while goes at once.
    turn = std::max(Clock::now(), next_);
    next_ = turn + kGap;
  }
  // Some systems' sleeps end a little before the time asked for (mingw's under Wine does).
  while (Clock::now() < turn) std::this_thread::sleep_until(turn);
}

}  // namespace mirrane::device
