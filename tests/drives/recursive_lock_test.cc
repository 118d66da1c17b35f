// The drive's re-entrant lock: re-entry, and waits that end when the holder lets go, when a
// deadline passes, or when what the waiter checks is raised and the waiters are woken.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace mirrane::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: a wait that should end at once but hangs fails the test instead of the run.
constexpr auto kHang = 10s;

// Runs `call` on a thread of its own.
template <typename Call>
std::future<bool> OnAnotherThread(Call call) {
  return std::async(std::launch::async, call);
}

TEST(RecursiveLock, IsReenteredByItsHolderAndFreeOnlyAfterTheLastLeave) {
  RecursiveLock lock;
  lock.Enter();
  ASSERT_TRUE(lock.TryEnter());
  lock.Leave();
  EXPECT_FALSE(OnAnotherThread([&] { return lock.TryEnter(); }).get());
  lock.Leave();
  EXPECT_TRUE(OnAnotherThread([&] {
                const bool entered = lock.TryEnter();
                if (entered) lock.Leave();
                return entered;
              }).get());
}

TEST(RecursiveLock, WaiterWithoutDeadlineEntersWhenTheHolderLetsGo) {
  RecursiveLock lock;
  lock.Enter();
  std::atomic<bool> asked{false};
  auto waiter = OnAnotherThread([&] {
    const bool entered = lock.EnterUnless([&] {
      asked.store(true);
      return false;
    });
    if (entered) lock.Leave();
    return entered;
  });
  // The waiter has asked once before waiting; it cannot enter while the lock is held.
  const Clock::time_point until = Clock::now() + kHang;
  while (!asked.load() && Clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(asked.load());
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  lock.Leave();
  ASSERT_EQ(waiter.wait_for(kHang), std::future_status::ready) << "the Leave did not wake it";
  EXPECT_TRUE(waiter.get());
}

TEST(RecursiveLock, WaitGivesUpAtItsDeadlineNotBefore) {
  RecursiveLock lock;
  lock.Enter();
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + 200ms;
  EXPECT_FALSE(OnAnotherThread([&] { return lock.EnterBefore(deadline); }).get());
  EXPECT_GE(Clock::now(), deadline);
  lock.Leave();
}

TEST(RecursiveLock, RaisedFlagEndsAWaitWithoutDeadlineOnceTheWaitersAreWoken) {
  RecursiveLock lock;
  lock.Enter();
  std::atomic<bool> abort{false};
  std::atomic<int> asked{0};
  auto waiter = OnAnotherThread([&] {
    return lock.EnterUnless([&] {
      asked.fetch_add(1);
      return abort.load();
    });
  });
  const Clock::time_point until = Clock::now() + kHang;
  while (asked.load() == 0 && Clock::now() < until) std::this_thread::yield();
  abort.store(true);
  lock.WakeWaiters();
  ASSERT_EQ(waiter.wait_for(kHang), std::future_status::ready) << "WakeWaiters did not wake it";
  EXPECT_FALSE(waiter.get());
  lock.Leave();
  // Still the holder's to give: nobody entered.
  EXPECT_TRUE(lock.TryEnter());
  lock.Leave();
}

TEST(RecursiveLock, ManyWaitersAllEnterInTurn) {
  RecursiveLock lock;
  lock.Enter();
  int inside = 0;
  int most = 0;
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.push_back(OnAnotherThread([&] {
      if (!lock.EnterBefore(Clock::now() + kHang)) return false;
      most = std::max(most, ++inside);
      --inside;
      lock.Leave();
      return true;
    }));
  }
  lock.Leave();
  for (auto& waiter : waiters) EXPECT_TRUE(waiter.get());
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace mirrane::platform
