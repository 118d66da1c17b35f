// Paces the failures of NBD requests. nbdkit 1.32 (Debian 12 has 1.32.5) aborts in its own code
// (raw_send_socket: assertion `sock >= 0') when a client hangs up while several of its worker
// threads still send replies. Clients such as nbdcopy hang up at their first error, and when the
// library goes, every request in flight fails at once, each on a worker thread of its own that
// nbdkit does not notice the hang-up from. So failures are handed to nbdkit one at a time, kGap
// apart: the first send to a client that hung up fails and ends its connection alone, and the
// failures after it find the connection ended and send nothing.
//
// Thread rules: BeforeFailure from any number of threads at once.
#pragma once

#include <chrono>
#include <mutex>

namespace mirrane::device {

class ErrorPacing {
 public:
  static constexpr std::chrono::milliseconds kGap{25};

  // Called before a request's failure is handed to nbdkit; waits for its turn.
  void BeforeFailure();

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex lock_;
  Clock::time_point next_{};
};

}  // namespace mirrane::device
