#include "device/nbdkit-plugin/error_pacing.h"

#include <thread>

namespace mirrane::device {

void ErrorPacing::BeforeFailure() {
  Clock::time_point wait{};
  {
    std::lock_guard<std::mutex> hold(lock_);
    const Clock::time_point now = Clock::now();
    if (now >= burstEnds_) {
      // The first of a burst goes at once.
      burstEnds_ = now + kBurst;
      return;
    }
    wait = burstEnds_;
  }
  std::this_thread::sleep_until(wait);
}

}  // namespace mirrane::device
