// Threads and locks on POSIX systems.
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/fault_injection.h"
#include "platform/thread.h"

namespace mirrane::platform {

using faults::Call;

// The holder and its depth under an inner mutex, so that a waiter sleeps on a condition that
// the last Leave signals instead of retrying.
struct RecursiveLock::Impl {
  std::mutex inner;
  std::condition_variable released;  // the lock was let go, or WakeWaiters was called
  pthread_t owner{};
  unsigned depth = 0;  // 0 while free
  unsigned waiters = 0;

  bool HeldBySelf() const { return depth > 0 && pthread_equal(owner, pthread_self()) != 0; }
  // Under `inner`: enters when free or held by this thread.
  bool TakeLocked() {
    if (depth > 0 && !HeldBySelf()) return false;
    owner = pthread_self();
    ++depth;
    return true;
  }
};

RecursiveLock::RecursiveLock() : impl_(std::make_unique<Impl>()) {}
RecursiveLock::~RecursiveLock() = default;

void RecursiveLock::Enter() {
  std::unique_lock<std::mutex> hold(impl_->inner);
  ++impl_->waiters;
  impl_->released.wait(hold, [this] { return impl_->TakeLocked(); });
  --impl_->waiters;
}

bool RecursiveLock::TryEnter() {
  std::lock_guard<std::mutex> hold(impl_->inner);
  return impl_->TakeLocked();
}

bool RecursiveLock::EnterUnless(const std::function<bool()>& giveUp, Clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(impl_->inner);
  ++impl_->waiters;
  bool entered = false;
  while (!(entered = impl_->TakeLocked())) {
    if (giveUp() || Clock::now() >= deadline) break;
    if (deadline == Clock::time_point::max()) {
      impl_->released.wait(hold);
    } else {
      impl_->released.wait_until(hold, deadline);
    }
  }
  --impl_->waiters;
  return entered;
}

void RecursiveLock::WakeWaiters() {
  std::lock_guard<std::mutex> hold(impl_->inner);
  if (impl_->waiters > 0) impl_->released.notify_all();
}

void RecursiveLock::Leave() {
  std::lock_guard<std::mutex> hold(impl_->inner);
  if (impl_->depth == 0 || !impl_->HeldBySelf()) return;  // not held by this thread: no effect
  if (--impl_->depth == 0 && impl_->waiters > 0) impl_->released.notify_all();
}

namespace {

// What the thread and its handle share; it lives as long as either of them.
struct ThreadState {
  Thread::Entry entry = nullptr;
  void* argument = nullptr;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::int32_t exitCode = 0;
  bool faultDomain = faults::InDomain();  // the starter's, handed on
};

void* ThreadMain(void* raw) {
  auto* holder = static_cast<std::shared_ptr<ThreadState>*>(raw);
  std::shared_ptr<ThreadState> state = std::move(*holder);
  delete holder;
  faults::SetInDomain(state->faultDomain);
  std::int32_t result = state->entry(state->argument);
  {
    std::lock_guard<std::mutex> hold(state->mutex);
    state->exitCode = result;
    state->done = true;
  }
  state->ended.notify_all();
  return nullptr;
}

class PosixThread final : public Thread {
 public:
  explicit PosixThread(std::shared_ptr<ThreadState> state) : state_(std::move(state)) {}

  ~PosixThread() override {
    if (started_ && !joined_) {
      // The owner let go without waiting: the thread finishes on its own.
      pthread_detach(thread_);
    }
  }

  void set_thread(pthread_t thread) {
    thread_ = thread;
    started_ = true;
  }

  bool Wait(std::uint32_t milliseconds) override {
    if (joined_) return true;
    {
      std::unique_lock<std::mutex> hold(state_->mutex);
      if (!state_->ended.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                  [this] { return state_->done; })) {
        return false;
      }
    }
    pthread_join(thread_, nullptr);
    joined_ = true;
    return true;
  }

  // A POSIX thread cannot be killed without leaving its locks and memory in an unknown state,
  // so this always fails: the owner keeps (or abandons) everything the thread may still touch.
  bool Terminate(std::int32_t /*exitCode*/) override { return joined_; }

  std::int32_t ExitCode() const override {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->exitCode;
  }

 private:
  pthread_t thread_{};
  std::shared_ptr<ThreadState> state_;
  bool started_ = false;
  bool joined_ = false;
};

}  // namespace

std::unique_ptr<Thread> Thread::Start(std::size_t stackSize, Entry entry, void* argument) {
  if (faults::Injected(Call::kThreadStart)) return nullptr;
  // Everything is allocated before the thread exists: a thread that starts must have an owner.
  auto state = std::make_shared<ThreadState>();
  state->entry = entry;
  state->argument = argument;
  auto thread = std::make_unique<PosixThread>(state);
  auto holder = std::make_unique<std::shared_ptr<ThreadState>>(state);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return nullptr;
  pthread_attr_setstacksize(&attributes, stackSize);
  pthread_t handle;
  int failed = pthread_create(&handle, &attributes, ThreadMain, holder.get());
  pthread_attr_destroy(&attributes);
  if (failed != 0) return nullptr;
  holder.release();  // the thread's from now on
  thread->set_thread(handle);
  return thread;
}

void SleepMilliseconds(std::uint32_t milliseconds) {
  struct timespec delay;
  delay.tv_sec = milliseconds / 1000;
  delay.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&delay, &delay) != 0) {
  }
}

}  // namespace mirrane::platform
