// Paces the failures of NBD requests. nbdkit up to 1.32 (Debian 12 has 1.32.5) aborts in its own
// code (raw_send_socket: assertion `sock >= 0') when a client hangs up while several of its
// worker threads still send replies; clients such as nbdcopy hang up at their first error, and
// when the library goes, every request in flight fails at once. So the first failure of a burst
// is answered at once, and those that follow within kBurst wait until it is over: by then
// nbdkit has seen the client hang up and sends them nowhere.
#pragma once

#include <chrono>
#include <mutex>

namespace mirrane::device {

class ErrorPacing {
 public:
  static constexpr std::chrono::milliseconds kBurst{300};

  // Called before a request's failure is handed to nbdkit; may wait up to kBurst.
  void BeforeFailure();

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex lock_;
  Clock::time_point burstEnds_{};
};

}  // namespace mirrane::device
