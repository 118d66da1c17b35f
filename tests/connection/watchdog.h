// A bound on calls that must not block: the call runs on a thread of its own, and one that has
// not returned in time fails the test and ends the test program, so that a hang shows as a
// failure instead of a test that never ends.
#ifndef MIRRANE_TESTS_CONNECTION_WATCHDOG_H_
#define MIRRANE_TESTS_CONNECTION_WATCHDOG_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mirrane::testing {

// A generous bound for calls that should return at once or within a short time-out.
inline constexpr std::chrono::seconds kWatchdogLimit{20};

template <typename Result>
Result ReturnsWithin(std::chrono::milliseconds limit, const std::string& what,
                     std::function<Result()> call) {
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    Result result{};
  };
  auto state = std::make_shared<State>();
  std::thread thread([state, call = std::move(call)] {
    Result result = call();
    std::lock_guard<std::mutex> hold(state->lock);
    state->result = result;
    state->done = true;
    state->changed.notify_all();
  });
  std::unique_lock<std::mutex> hold(state->lock);
  if (!state->changed.wait_for(hold, limit, [&] { return state->done; })) {
    ADD_FAILURE() << what << " did not return within " << limit.count() << " ms";
    std::fflush(stdout);
    std::fprintf(stderr, "%s blocks: the test program ends here\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);  // the blocked thread cannot be joined
  }
  hold.unlock();
  thread.join();
  return state->result;
}

inline int ReturnsWithin(const std::string& what, std::function<int()> call) {
  return ReturnsWithin<int>(kWatchdogLimit, what, std::move(call));
}

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_CONNECTION_WATCHDOG_H_
