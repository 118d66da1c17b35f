// Threads and locks of the core.
#ifndef MIRRANE_PLATFORM_THREAD_H_
#define MIRRANE_PLATFORM_THREAD_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mirrane::platform {

// A re-entrant lock (a critical section on Windows); held for a scope by base::ScopedHold.
class RecursiveLock {
 public:
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void Enter();
  // Enters only when no other thread holds the lock; true when entered.
  bool TryEnter();
  // Waits for the lock, checking `giveUp()` about once a millisecond while another thread holds
  // it; false (not entered) once it returns true.
  template <typename GiveUp>
  bool EnterUnless(GiveUp giveUp);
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

template <typename GiveUp>
bool RecursiveLock::EnterUnless(GiveUp giveUp) {
  while (!TryEnter()) {
    if (giveUp()) return false;
    SleepMilliseconds(1);
  }
  return true;
}

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_THREAD_H_
