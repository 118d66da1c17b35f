// One share with one device: a context, its connection and the loop that brings the connection
// back after a loss that may pass. Each link runs on a thread of its own, so that several
// devices can be served from one process and a device that drops, or that is slow to come
// back, holds up no other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "mirrane/mirrane.h"

namespace mirrane::share {

using Clock = std::chrono::steady_clock;

// When and for how long a lost connection is tried again.
struct ReconnectPolicy {
  bool enabled = true;
  std::chrono::milliseconds limit{0};  // the longest time without a connection; 0: no limit
  std::chrono::milliseconds firstPause{500};
  std::chrono::milliseconds longestPause{10000};
};

// The pause before attempt `attempt` (0 for the first) after a loss: doubling from the policy's
// first pause up to its longest, each drawn at random from its upper three quarters, so that
// hosts that lost one device together do not all come back at the same moment.
std::chrono::milliseconds ReconnectPause(const ReconnectPolicy& policy, int attempt,
                                         std::mt19937& random);
// Whether a failed attempt to connect may succeed later by waiting (the network, a device that
// restarts or still holds the lost connection), as opposed to a refusal (login, rights, write
// support) or a drive that cannot be used, which waiting does not mend.
bool FailureMayPass(int result);

class ShareLink {
 public:
  enum class State { kConnecting, kServing, kLost, kEnded };

  // Connects *context (creating it when null; a closed context connects again) with `target`
  // as its notification target and returns the library's result. `first` is the share's first
  // attempt, which may ask the user (an unverified certificate).
  using Connector =
      std::function<int(ExtractionContext** context, MirraneWindow target, bool first)>;
  // Reports an attempt that ends the link and returns the exit status for it.
  using FailureReport = std::function<int(ExtractionContext* context, int result)>;
  // Tells the user something that happened (a line, without the line feed).
  using Teller = std::function<void(const std::string& line)>;

  struct Snapshot {
    State state = State::kConnecting;
    int losses = 0;                  // connections lost so far
    int attempts = 0;                // attempts since the last loss
    Clock::time_point retryAt{};     // kLost: when the next attempt starts
    Clock::time_point lostAt{};      // kLost: when the connection was lost
    MirraneStatistics statistics{};  // every connection of the link's context together
    uint64_t failedRequests = 0;     // of those, the requests answered with a failure
    int exitStatus = 0;              // kEnded
    bool served = false;             // a connection was made at least once
  };

  ShareLink(std::string name, ReconnectPolicy policy, Connector connect, FailureReport report,
            Teller tell);
  ~ShareLink();
  ShareLink(const ShareLink&) = delete;
  ShareLink& operator=(const ShareLink&) = delete;

  const std::string& name() const { return name_; }
  // Starts the link's thread: the first attempt, then serving and coming back after losses.
  void Start();
  // Asks the link to end: a pause ends at once, a connection is closed. Safe from any thread.
  void Stop();
  // Waits for the link's thread; false when it has not ended within `within` (it is inside an
  // attempt to connect, which ends by its own time limit).
  bool Join(std::chrono::milliseconds within);
  Snapshot snapshot() const;
  // Runs `action` on the context while the link serves; false when it does not serve now.
  bool WithServingContext(const std::function<void(ExtractionContext*)>& action);

 private:
  static void OnWorkerEnded(void* user, bool byItself);
  void Run();
  // Waits until the worker ends or a stop is asked for; true for a stop.
  bool WaitWhileServing();
  // Waits until `until` or a stop; true for a stop.
  bool PauseUntil(Clock::time_point until);
  // Closes the connection (the context stays, to connect again).
  void CloseConnection();
  // Ends the share on purpose: tells the device that the drive has no medium, then closes.
  void EndShare();
  void RefreshStatistics();
  void End(int exitStatus);
  // One attempt; the library's result.
  int Attempt(bool first);
  enum class Outcome { kConnected, kStopped, kGaveUp, kRefused };
  // Connects again, after a growing pause each time, until an attempt succeeds (kConnected), a
  // stop is asked for, the policy's limit counted from `since` is past, or a failure will not
  // pass by waiting (kRefused, the failure in `*result`). `why` is told before the first pause.
  Outcome TryAgain(Clock::time_point since, const std::string& why, int* result);

  const std::string name_;
  const ReconnectPolicy policy_;
  const Connector connect_;
  const FailureReport report_;
  const Teller tell_;
  MirraneWindow target_ = nullptr;
  std::mt19937 random_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool workerEnded_ = false;
  ExtractionContext* context_ = nullptr;  // written by the link's thread under lock_
  Snapshot snapshot_;
  bool finished_ = false;
  std::thread thread_;
};

// Adds the counts of `from` to `*into` (the statistics of several links together).
void AddStatistics(const MirraneStatistics& from, MirraneStatistics* into);

}  // namespace mirrane::share
