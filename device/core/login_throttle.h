// Slows the guessing of passwords. Every login attempt counts as a failure of its peer address
// and of its user name until it is found right, so that attempts in parallel are slowed as much
// as attempts one after another. Past a few free failures each attempt waits a delay that
// doubles with every failure; an address with a run of failures is locked out for a while (its
// logins are refused unchecked), a user name never is, and its delay stays short, so that
// guessing one user's password from elsewhere cannot keep that user out. A login that is found
// right clears the failures of its address (not a lockout in force) and of its name. The password
// checks themselves run a few at a time, so that guessing cannot take the machine's cores.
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

namespace mirrane::device {

struct LoginLimits {
  int freeFailures = 3;                 // failures of an address or a name before any delay
  int firstDelayMilliseconds = 250;     // the first delay, doubled with every further failure
  int addressDelayMilliseconds = 5000;  // the longest delay for an address
  int nameDelayMilliseconds = 2000;     // the longest delay for a user name
  int lockoutFailures = 10;             // failures of an address in a row that lock it out
  int lockoutSeconds = 60;              // for this long, again at every failure after it
  int concurrentChecks = 2;             // password checks at once
  int forgetSeconds = 900;              // a record without a failure for this long is dropped
  std::size_t maxRecords = 4096;        // addresses and names remembered (each); oldest go first
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(const LoginLimits& limits) : limits_(limits) {}
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  struct Verdict {
    bool lockedOut = false;              // refuse without checking the password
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
  };
  using Table = std::map<std::string, Record, std::less<>>;

  Record& Find(Table& table, std::string_view key, Clock::time_point now);
  std::chrono::milliseconds Delay(int failures, int longestMilliseconds) const;

  const LoginLimits limits_;
  std::mutex lock_;
  Table addresses_;
  Table names_;
  std::condition_variable slotFreed_;
  int checking_ = 0;
};

}  // namespace mirrane::device

#endif  // MIRRANE_DEVICE_LOGIN_THROTTLE_H_
