// A call that may take longer than its caller can wait (a name lookup: the system's has no time
// limit of its own beyond the resolver's configuration, and a name server that never answers
// holds it for minutes), run on a thread of its own so that the caller can give up on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace mirrane::share {

// The result of `call`, or nothing when it did not end within `wait`. A call given up ends by
// itself later, and `discard` then releases what it returned.
template <typename Result>
std::optional<Result> CallWithin(std::chrono::milliseconds wait, std::function<Result()> call,
                                 std::function<void(Result&)> discard) {
  struct State {
    std::mutex lock;
    std::condition_variable done;
    std::optional<Result> result;
    bool abandoned = false;
  };
  auto state = std::make_shared<State>();
  try {
    std::thread([state, call = std::move(call), discard] {
      Result result = call();
      std::lock_guard<std::mutex> hold(state->lock);
      if (state->abandoned) {
        discard(result);
        return;
      }
      state->result = std::move(result);
      state->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to be had: no call either
  }
  std::unique_lock<std::mutex> hold(state->lock);
  if (!state->done.wait_for(hold, wait, [&] { return state->result.has_value(); })) {
    state->abandoned = true;
    return std::nullopt;
  }
  return std::move(state->result);
}

}  // namespace mirrane::share
