// Slows the guessing of passwords. Every login attempt counts as a failure of its peer address
// and of its user name until it is found right. Past a few free failures each attempt waits a
// delay that doubles with every failure; an address with a run of failures is locked out for a
// while (its logins are refused unchecked). So that attempts in parallel are slowed as much as
// attempts one after another, the checks of one user name are spaced by the name's delay, and
// all checks by a global spacing: each attempt takes the next free turn, and one whose turn would
// come too late is refused unchecked. An address that logged in rightly lately is trusted: its
// attempts take no turn, so that guessing one user's password from elsewhere cannot keep that
// user out. A user name is never locked out. A login that is found right clears the failures of
// its address (not a lockout in force) and of its name. The password checks themselves run a
// few at a time, so that guessing cannot take the machine's cores.
#ifndef MIRRANE_DEVICE_LOGIN_THROTTLE_H_
#define MIRRANE_DEVICE_LOGIN_THROTTLE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "device/core/device_defaults.h"

namespace mirrane::device {

struct LoginLimits {
  int freeFailures = 3;                 // failures of an address or a name before any delay
  int firstDelayMilliseconds = 250;     // the first delay, doubled with every further failure
  int addressDelayMilliseconds = 5000;  // the longest delay for an address
  int nameDelayMilliseconds = 2000;     // the longest delay for a user name
  int globalSpacingMilliseconds = 100;  // between checks of untrusted addresses, any name
  int longestTurnMilliseconds = 4000;   // a turn further ahead than this is refused
  // Failures of an address in a row that lock it out.
  int lockoutFailures = DefaultInt("lockout-failures");
  // For this long, again at every failure after it.
  int lockoutSeconds = DefaultInt("lockout-time");
  int concurrentChecks = DefaultInt("login-checks");  // password checks at once
  int forgetSeconds = 900;        // a record without a failure for this long is dropped
  std::size_t maxRecords = 4096;  // addresses and names remembered (each); oldest go first
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(const LoginLimits& limits) : limits_(limits) {}
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  struct Verdict {
    bool lockedOut = false;              // refuse without checking the password
    bool refused = false;                // refuse unchecked: no turn in time (busy)
    std::chrono::milliseconds delay{0};  // wait this long before the check (or the refusal)
  };
  // Counts an attempt of `name` from `address` and tells how it is to be treated.
  Verdict Attempt(const std::string& address, std::string_view name);
  // The attempt was found right: its address and its name start afresh.
  void Succeeded(const std::string& address, std::string_view name);

  // Waits for a slot among the password checks until `deadline`, or until `stop` says so
  // (asked every few milliseconds); false without a slot.
  bool AcquireCheck(Clock::time_point deadline, const std::function<bool()>& stop);
  void ReleaseCheck();

 private:
  struct Record {
    int failures = 0;
    Clock::time_point lastFailure{};
    Clock::time_point lockedUntil{};
    Clock::time_point nextTurn{};  // of a name: when its next check may start
  };
  using Table = std::map<std::string, Record, std::less<>>;

  Record& Find(Table& table, std::string_view key, Clock::time_point now);
  std::chrono::milliseconds Delay(int failures, int longestMilliseconds) const;

  const LoginLimits limits_;
  std::mutex lock_;
  Table addresses_;
  Table names_;
  // Addresses with a right login lately (when), and the next turn of any untrusted check.
  std::map<std::string, Clock::time_point, std::less<>> trusted_;
  Clock::time_point nextGlobalTurn_{};
  std::condition_variable slotFreed_;
  int checking_ = 0;
};

}  // namespace mirrane::device

#endif  // MIRRANE_DEVICE_LOGIN_THROTTLE_H_
