// The throttle of failed logins: who waits how long, who is locked out, and how many password
// checks run at once.
#include "device/core/login_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace mirrane::device {
namespace {

using std::chrono::milliseconds;

LoginLimits Limits() {
  LoginLimits limits;
  limits.freeFailures = 3;
  limits.firstDelayMilliseconds = 250;
  limits.addressDelayMilliseconds = 5000;
  limits.nameDelayMilliseconds = 2000;
  limits.lockoutFailures = 10;
  limits.lockoutSeconds = 60;
  return limits;
}

TEST(LoginThrottle, DelaysDoubleAfterTheFreeFailuresUpToTheirLongest) {
  LoginThrottle throttle(Limits());
  // An address that logged in rightly before takes no turn among the checks of others: its own
  // delays alone. Each attempt counts until found right; a user name waits at most 2 s, an
  // address 5 s.
  throttle.Succeeded("10.0.0.1", "bob");
  const int expected[] = {0, 0, 0, 0, 250, 500, 1000, 2000, 4000, 5000, 5000};
  for (int i = 0; i < 11; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(throttle.Attempt("10.0.0.1", "alice").delay, milliseconds(expected[i]));
  }
  // Another address guessing the same name waits only the name's delay, and is not locked out.
  const LoginThrottle::Verdict elsewhere = throttle.Attempt("10.0.0.2", "alice");
  EXPECT_EQ(elsewhere.delay, milliseconds(2000));
  EXPECT_FALSE(elsewhere.lockedOut);
}

TEST(LoginThrottle, ARunOfFailuresLocksTheAddressOutNotTheName) {
  LoginThrottle throttle(Limits());
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(throttle.Attempt("10.0.0.1", "guess" + std::to_string(i)).lockedOut) << i;
  }
  EXPECT_TRUE(throttle.Attempt("10.0.0.1", "alice").lockedOut);
  // A right login elsewhere does not lift it; the user's name was never locked.
  throttle.Succeeded("10.0.0.1", "alice");
  EXPECT_TRUE(throttle.Attempt("10.0.0.1", "alice").lockedOut);
  EXPECT_FALSE(throttle.Attempt("10.0.0.2", "guess1").lockedOut);
}

TEST(LoginThrottle, ARightLoginClearsItsAddressAndName) {
  LoginThrottle throttle(Limits());
  for (int i = 0; i < 5; ++i) throttle.Attempt("10.0.0.1", "alice");
  throttle.Succeeded("10.0.0.1", "alice");
  EXPECT_EQ(throttle.Attempt("10.0.0.1", "alice").delay, milliseconds(0));
}

TEST(LoginThrottle, LockoutEndsAfterItsTime) {
  LoginLimits limits = Limits();
  limits.lockoutFailures = 2;
  limits.lockoutSeconds = 0;
  LoginThrottle throttle(limits);
  throttle.Attempt("10.0.0.1", "a");
  throttle.Attempt("10.0.0.1", "b");
  EXPECT_FALSE(throttle.Attempt("10.0.0.1", "c").lockedOut);
}

TEST(LoginThrottle, RecordsAreBoundedAndLongNamesShareOne) {
  LoginLimits limits = Limits();
  limits.maxRecords = 4;
  LoginThrottle throttle(limits);
  // Many addresses: the oldest records go, so the first address starts afresh.
  for (int i = 0; i < 10; ++i) throttle.Attempt("10.0.0.1", "x");
  for (int i = 0; i < 8; ++i) throttle.Attempt("10.0.1." + std::to_string(i), "y");
  EXPECT_FALSE(throttle.Attempt("10.0.0.1", "z").lockedOut);
  // Names that differ only after their first 64 bytes are one name.
  limits = Limits();
  limits.globalSpacingMilliseconds = 0;
  LoginThrottle names(limits);
  for (int i = 0; i < 4; ++i) {
    names.Attempt("10.0.2." + std::to_string(i), std::string(64, 'n') + std::to_string(i));
  }
  EXPECT_EQ(names.Attempt("10.0.3.1", std::string(64, 'n') + "other").delay, milliseconds(250));
}

// Guesses of one name from many addresses at once, as a flood sends them (no time passes
// between them): each takes the next turn, spaced by the name's delay and the global spacing,
// so that they are checked no faster than one after another; those whose turn would come too
// late are refused unchecked.
TEST(LoginThrottle, ParallelGuessesOfOneNameTakeTurnsAsIfOneAfterAnother) {
  LoginThrottle throttle(Limits());
  std::vector<milliseconds> turns;
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    const LoginThrottle::Verdict verdict = throttle.Attempt(
        "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), "alice");
    ASSERT_FALSE(verdict.lockedOut) << i;
    if (verdict.refused) {
      ++refused;
    } else {
      turns.push_back(verdict.delay);
    }
  }
  // Within the longest turn (4 s): the free ones 100 ms apart, then spaced by the name's
  // doubling delay; from then on one turn every 2 s.
  ASSERT_EQ(turns.size(), 8u);
  EXPECT_EQ(refused, 192);
  const int expected[] = {0, 100, 200, 300, 400, 650, 1150, 2150};
  for (size_t i = 0; i < turns.size(); ++i) EXPECT_EQ(turns[i], milliseconds(expected[i])) << i;
}

TEST(LoginThrottle, AnAddressThatLoggedInBeforeIsNotKeptOutByAFlood) {
  LoginThrottle throttle(Limits());
  throttle.Succeeded("10.0.0.9", "alice");
  for (int i = 0; i < 100; ++i) throttle.Attempt("10.2.0." + std::to_string(i), "alice");
  // Another newcomer finds no turn; the user's own address takes none, and waits only the
  // name's short delay.
  EXPECT_TRUE(throttle.Attempt("10.3.0.1", "alice").refused);
  const LoginThrottle::Verdict user = throttle.Attempt("10.0.0.9", "alice");
  EXPECT_FALSE(user.refused);
  EXPECT_FALSE(user.lockedOut);
  EXPECT_LE(user.delay, milliseconds(2000));
}

TEST(LoginThrottle, ChecksRunOnlyAsManyAtOnceAsAllowed) {
  LoginLimits limits = Limits();
  limits.concurrentChecks = 2;
  LoginThrottle throttle(limits);
  const auto soon = LoginThrottle::Clock::now() + milliseconds(100);
  ASSERT_TRUE(throttle.AcquireCheck(soon, [] { return false; }));
  ASSERT_TRUE(throttle.AcquireCheck(soon, [] { return false; }));
  EXPECT_FALSE(throttle.AcquireCheck(soon, [] { return false; }));
  EXPECT_FALSE(throttle.AcquireCheck(LoginThrottle::Clock::now() + std::chrono::hours(1), [] {
    return true;
  })) << "a stop ends the wait";
  throttle.ReleaseCheck();
  EXPECT_TRUE(throttle.AcquireCheck(soon, [] { return false; }));
}

}  // namespace
}  // namespace mirrane::device
