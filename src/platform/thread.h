// Threads and locks of the core.
#ifndef MIRRANE_PLATFORM_THREAD_H_
#define MIRRANE_PLATFORM_THREAD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace mirrane::platform {

// A re-entrant lock (a critical section on Windows); held for a scope by base::ScopedHold.
// Any thread may wait for it; the thread that entered it leaves it as often as it entered.
class RecursiveLock {
 public:
  using Clock = std::chrono::steady_clock;

  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void Enter();
  // Enters only when no other thread holds the lock; true when entered.
  bool TryEnter();
  // Waits for the lock until `deadline`, or until `giveUp()` returns true: true when entered,
  // false (not entered) when it gave up. The wait sleeps until the holder lets go; `giveUp` is
  // asked before the first wait and again whenever the holder lets go or WakeWaiters is called,
  // so whoever raises what it checks calls WakeWaiters. It runs under an inner lock of this
  // object: quick, and never touching this lock.
  bool EnterUnless(const std::function<bool()>& giveUp,
                   Clock::time_point deadline = Clock::time_point::max());
  // Waits for the lock until `deadline` at the latest; true when entered.
  bool EnterBefore(Clock::time_point deadline) {
    return EnterUnless([] { return false; }, deadline);
  }
  // Has every thread waiting in EnterUnless ask its `giveUp` again. Safe from any thread.
  void WakeWaiters();
  void Leave();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A thread that runs `entry(argument)` once; its exit code is the entry's result.
class Thread {
 public:
  using Entry = std::int32_t (*)(void* argument);

  // Starts a thread with the given stack size; null when it cannot be created.
  static std::unique_ptr<Thread> Start(std::size_t stackSize, Entry entry, void* argument);
  virtual ~Thread() = default;

  // Waits up to `milliseconds` for the thread to end; true when it has ended.
  virtual bool Wait(std::uint32_t milliseconds) = 0;
  // Ends the thread forcibly; true when it was ended. POSIX threads cannot be killed safely,
  // so there it always fails and the owner must leave alone whatever the thread may touch.
  virtual bool Terminate(std::int32_t exitCode) = 0;
  // The exit code once the thread has ended.
  virtual std::int32_t ExitCode() const = 0;
};

void SleepMilliseconds(std::uint32_t milliseconds);

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_THREAD_H_
