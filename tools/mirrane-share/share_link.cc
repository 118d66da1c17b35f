/*
 * Keeps one device connected from a thread of its own: Run makes the first attempt, serves until a
 * stop or a loss, and after a loss lets TryAgain pause and connect again if the policy allows it.
 * Other threads see the link through a snapshot and steer it through flags, both guarded by lock_,
 * while changed_ ends its waits early. Only the link's thread writes the context pointer, so that
 * thread may read it without the lock. Run leaves through End on each path, which is what Join
 * waits for.
 */
#include "share_link.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "console.h"
#include "exit_status.h"
#include "mirrane/result_codes.h"
#include "progress.h"
#include "system_text.h"

namespace mirrane::share {
namespace {

// How often the link's thread brings its counters up to date while it serves.
constexpr std::chrono::milliseconds kStatisticsInterval{250};

std::string Seconds(Clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
  return text;
}

}  // namespace

std::chrono::milliseconds ReconnectPause(const ReconnectPolicy& policy, int attempt,
                                         std::mt19937& random) {
  const std::int64_t longest = std::max<std::int64_t>(1, policy.longestPause.count());
  std::int64_t pause = std::max<std::int64_t>(1, policy.firstPause.count());
  // With the default policy the full pauses are 500, 1000, 2000, 4000, 8000 and then 10000 ms; the
  // first draw lies between 375 and 500 ms, a capped one between 7500 and 10000. Doubling ends at
  // the longest pause, so a high attempt number does not keep growing the value.
  for (int i = 0; i < attempt && pause < longest; ++i) pause *= 2;
  pause = std::min(pause, longest);
  std::uniform_int_distribution<std::int64_t> draw(pause - pause / 4, pause);
  return std::chrono::milliseconds(draw(random));
}

bool FailureMayPass(int result) {
  switch (result) {
    // The device still holds the lost connection's drive until it notices the loss; a device
    // that restarts may not answer its version line yet.
    case MIRRANE_E_NO_SUCH_STORAGE_NUMBER:
    case MIRRANE_E_DEVICE_NOT_SUPPORTED:
    case MIRRANE_E_NOT_AVAILABLE:
      return true;
    // A certificate that no longer verifies is a question for the user, not for time.
    case MIRRANE_E_CERTIFICATE_NOT_VERIFIED:
      return false;
    default:
      break;
  }
  // Of the results not named above, -3000 down to -3999 may pass and -4000 does not. Success gives
  // false too, so callers test for 0 first.
  return result <= -3000 && result > -4000;
}

ShareLink::ShareLink(std::string name, ReconnectPolicy policy, Connector connect,
                     FailureReport report, Teller tell)
    : name_(std::move(name)),
      policy_(policy),
      connect_(std::move(connect)),
      report_(std::move(report)),
      tell_(std::move(tell)),
      random_(std::random_device{}()) {
  // Made on the thread that pumps the notifications (a window of that thread on Windows).
  target_ = NotificationTarget(&ShareLink::OnWorkerEnded, this);
}

// The join must come before the cleanup, because the link's thread uses the context outside the
// lock. An attempt under way holds the destructor up until it returns.
ShareLink::~ShareLink() {
  Stop();
  if (thread_.joinable()) thread_.join();
  if (context_ != nullptr) {
    CDExtractionCloseConnection(context_);
    CDExtractionCleanup(context_);
  }
}

// A loss only sets a flag here; WaitWhileServing then returns, and the link's own thread does the
// closing. The return for a requested close comes before the lock, which CloseConnection holds
// while it calls the library.
void ShareLink::OnWorkerEnded(void* user, bool byItself) {
  auto* link = static_cast<ShareLink*>(user);
  if (!byItself) return;  // closed on request: the link itself asked
  std::lock_guard<std::mutex> hold(link->lock_);
  link->workerEnded_ = true;
  link->changed_.notify_all();
}

void ShareLink::Start() {
  thread_ = std::thread([this] { Run(); });
}

void ShareLink::Stop() {
  std::lock_guard<std::mutex> hold(lock_);
  stop_ = true;
  changed_.notify_all();
}

bool ShareLink::Join(std::chrono::milliseconds within) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!changed_.wait_for(hold, within, [this] { return finished_; })) return false;
  hold.unlock();
  if (thread_.joinable()) thread_.join();
  return true;
}

ShareLink::Snapshot ShareLink::snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  return snapshot_;
}

// The action runs with lock_ held, so the connection cannot be closed under it. It must not call
// snapshot, Stop or anything else that takes lock_, since the mutex is not recursive.
bool ShareLink::WithServingContext(const std::function<void(ExtractionContext*)>& action) {
  std::lock_guard<std::mutex> hold(lock_);
  if (snapshot_.state != State::kServing || context_ == nullptr || workerEnded_) return false;
  action(context_);
  return true;
}

// Both counters are fetched before either is stored, so a failed call leaves the earlier pair in
// the snapshot. Callers must not hold lock_.
void ShareLink::RefreshStatistics() {
  MirraneStatistics now{};
  uint64_t failed = 0;
  if (context_ == nullptr || CDExtractionGetStatistics(context_, &now) != 0 ||
      CDExtractionGetFailedRequests(context_, &failed) != 0) {
    return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  snapshot_.statistics = now;
  snapshot_.failedRequests = failed;
}

bool ShareLink::WaitWhileServing() {
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (changed_.wait_for(hold, kStatisticsInterval, [this] { return stop_ || workerEnded_; })) {
        // With both flags set the stop wins, so a loss during the shutdown starts no reconnecting.
        const bool stop = stop_;
        hold.unlock();
        RefreshStatistics();
        return stop;
      }
    }
    RefreshStatistics();
  }
}

bool ShareLink::PauseUntil(Clock::time_point until) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_until(hold, until, [this] { return stop_; });
}

void ShareLink::CloseConnection() {
  ExtractionContext* context = nullptr;
  {
    // Under the lock, so that no action of WithServingContext overlaps the closing.
    std::lock_guard<std::mutex> hold(lock_);
    context = context_;
    if (context != nullptr) CDExtractionCloseConnection(context);
  }
  RefreshStatistics();
}

void ShareLink::EndShare() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (context_ != nullptr && !workerEnded_) {
      // The drive is announced empty before the connection closes: the device takes that for the
      // end of the share and withdraws the drive at once, where a connection that only closes
      // looks like a loss, which it waits out for the share to come back. A failed announcement
      // leaves the device to find a loss.
      CDExtractionMediumRemovedForChange(context_);
    }
  }
  CloseConnection();
}

void ShareLink::End(int exitStatus) {
  std::lock_guard<std::mutex> hold(lock_);
  snapshot_.state = State::kEnded;
  snapshot_.exitStatus = exitStatus;
  finished_ = true;
  changed_.notify_all();
  WakeWaiter();
}

int ShareLink::Attempt(bool first) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Cleared before connecting, not after, so that a loss reported as soon as the connection
    // stands still reaches WaitWhileServing.
    workerEnded_ = false;
  }
  ExtractionContext* context = context_;
  // Connecting runs on a copy of the pointer and without the lock, so snapshot and Stop need not
  // wait for a slow attempt. The connector may replace the context meanwhile; the state is not
  // kServing then, which keeps WithServingContext off the old pointer.
  const int result = connect_(&context, target_, first);
  std::lock_guard<std::mutex> hold(lock_);
  context_ = context;
  return result;
}

ShareLink::Outcome ShareLink::TryAgain(Clock::time_point since, const std::string& why,
                                       int* result) {
  for (int attempt = 0;; ++attempt) {
    const Clock::duration pause = ReconnectPause(policy_, attempt, random_);
    const Clock::time_point retryAt = Clock::now() + pause;
    const std::string what = name_ + ": " +
                             (attempt == 0 ? why
                                           : "attempt " + std::to_string(attempt) +
                                                 " failed: " + LibraryMessage(*result) +
                                                 " (result " + std::to_string(*result) + ")");
    // Gives up as soon as the next attempt would start past the limit, without waiting the limit
    // out. With a limit of 5 s, the default pauses at their longest and attempts that fail at
    // once, tries start at 0.5, 1.5 and 3.5 s; the next would start at 7.5 s, so the link ends at
    // 3.5 s.
    if (policy_.limit.count() > 0 && retryAt - since > policy_.limit) {
      tell_(what + "; no connection for " + Seconds(Clock::now() - since) + "; giving up");
      return Outcome::kGaveUp;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      snapshot_.state = State::kLost;
      snapshot_.retryAt = retryAt;
      snapshot_.attempts = attempt;
    }
    tell_(what + "; trying again in " + Seconds(pause));
    WakeWaiter();
    if (PauseUntil(retryAt)) return Outcome::kStopped;
    {
      std::lock_guard<std::mutex> hold(lock_);
      snapshot_.state = State::kConnecting;
    }
    WakeWaiter();
    *result = Attempt(false);
    // A success counts even if a stop came during the attempt: WaitWhileServing then returns at
    // once, and EndShare announces the drive empty before closing.
    if (*result == 0) return Outcome::kConnected;
    if (!FailureMayPass(*result)) return Outcome::kRefused;
    CloseConnection();
    std::lock_guard<std::mutex> hold(lock_);
    if (stop_) return Outcome::kStopped;
  }
}

void ShareLink::Run() {
  tell_("Connecting to " + name_);
  const Clock::time_point start = Clock::now();
  int result = Attempt(true);
  bool stopped = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopped = stop_;
  }
  // A limit of 0 leaves the retries after a loss unlimited, but gives the first connection a
  // single try.
  if (result != 0 && !stopped && policy_.enabled && policy_.limit.count() > 0 &&
      FailureMayPass(result)) {
    // A limit covers the first connection too: a device that is still starting up.
    CloseConnection();
    const std::string why =
        "no connection yet: " + LibraryMessage(result) + " (result " + std::to_string(result) + ")";
    switch (TryAgain(start, why, &result)) {
      case Outcome::kConnected:
        break;
      case Outcome::kStopped:
        End(exit_status::kSuccess);
        return;
      case Outcome::kGaveUp:
      case Outcome::kRefused:
        End(report_(context_, result));
        return;
    }
  } else if (result != 0) {
    End(report_(context_, result));
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    snapshot_.state = State::kServing;
    snapshot_.served = true;
  }
  WakeWaiter();
  for (;;) {
    if (WaitWhileServing()) {
      EndShare();
      End(exit_status::kSuccess);
      return;
    }
    // The connection was lost: the device ended it, it was reset, or it went silent.
    CloseConnection();
    const Clock::time_point lostAt = Clock::now();
    {
      std::lock_guard<std::mutex> hold(lock_);
      snapshot_.losses += 1;
      snapshot_.lostAt = lostAt;
      snapshot_.attempts = 0;
    }
    if (!policy_.enabled) {
      tell_(name_ + ": the connection ended");
      End(exit_status::kNetwork);
      return;
    }
    const std::string why =
        "connection lost" +
        (policy_.limit.count() > 0
             ? " (giving up after " + Seconds(policy_.limit) + " without a connection)"
             : std::string());
    switch (TryAgain(lostAt, why, &result)) {
      case Outcome::kConnected:
        break;
      case Outcome::kStopped:
        End(exit_status::kSuccess);
        return;
      case Outcome::kGaveUp:
        // Giving up after a loss has a fixed status, while giving up on the first connection
        // passes the last result to report_.
        End(exit_status::kNetwork);
        return;
      case Outcome::kRefused:
        CloseConnection();
        End(report_(context_, result));
        return;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      snapshot_.state = State::kServing;
      snapshot_.attempts = 0;
    }
    tell_(name_ + ": connected again after " + Seconds(Clock::now() - lostAt));
    WakeWaiter();
  }
}

// Adds to what is already there, so the caller starts from zeroed statistics. The failed requests
// are a separate field of the snapshot and are not summed here.
void AddStatistics(const MirraneStatistics& from, MirraneStatistics* into) {
  into->readRequests += from.readRequests;
  into->writeRequests += from.writeRequests;
  into->bytesRead += from.bytesRead;
  into->bytesWritten += from.bytesWritten;
}

}  // namespace mirrane::share
