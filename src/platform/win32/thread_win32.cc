// Threads and critical sections on Windows.
#include <windows.h>

#include <algorithm>
#include <chrono>

#include "platform/fault_injection.h"
#include "platform/thread.h"

namespace mirrane::platform {

using faults::Call;

// The holder and its depth under an inner critical section, so that a waiter sleeps on a
// condition variable that the last Leave signals instead of retrying.
struct RecursiveLock::Impl {
  CRITICAL_SECTION inner;
  CONDITION_VARIABLE released;  // the lock was let go, or WakeWaiters was called
  DWORD owner = 0;
  unsigned depth = 0;  // 0 while free
  unsigned waiters = 0;

  // Under `inner`: enters when free or held by this thread.
  bool TakeLocked() {
    const DWORD self = GetCurrentThreadId();
    if (depth > 0 && owner != self) return false;
    owner = self;
    ++depth;
    return true;
  }
};

RecursiveLock::RecursiveLock() : impl_(std::make_unique<Impl>()) {
  InitializeCriticalSection(&impl_->inner);
  InitializeConditionVariable(&impl_->released);
}
RecursiveLock::~RecursiveLock() {
  DeleteCriticalSection(&impl_->inner);
}

void RecursiveLock::Enter() {
  EnterUnless([] { return false; });
}

bool RecursiveLock::TryEnter() {
  EnterCriticalSection(&impl_->inner);
  const bool entered = impl_->TakeLocked();
  LeaveCriticalSection(&impl_->inner);
  return entered;
}

bool RecursiveLock::EnterUnless(const std::function<bool()>& giveUp, Clock::time_point deadline) {
  EnterCriticalSection(&impl_->inner);
  ++impl_->waiters;
  bool entered = false;
  while (!(entered = impl_->TakeLocked())) {
    const Clock::time_point now = Clock::now();
    if (giveUp() || now >= deadline) break;
    DWORD wait = INFINITE;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait = static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
    }
    SleepConditionVariableCS(&impl_->released, &impl_->inner, wait);
  }
  --impl_->waiters;
  LeaveCriticalSection(&impl_->inner);
  return entered;
}

void RecursiveLock::WakeWaiters() {
  EnterCriticalSection(&impl_->inner);
  if (impl_->waiters > 0) WakeAllConditionVariable(&impl_->released);
  LeaveCriticalSection(&impl_->inner);
}

void RecursiveLock::Leave() {
  EnterCriticalSection(&impl_->inner);
  if (impl_->depth > 0 && impl_->owner == GetCurrentThreadId() && --impl_->depth == 0 &&
      impl_->waiters > 0) {
    WakeAllConditionVariable(&impl_->released);
  }
  LeaveCriticalSection(&impl_->inner);
}

namespace {

struct StartBlock {
  Thread::Entry entry;
  void* argument;
  bool faultDomain;  // the starter's, handed on
};

DWORD WINAPI ThreadMain(LPVOID raw) {
  StartBlock block = *static_cast<StartBlock*>(raw);
  delete static_cast<StartBlock*>(raw);
  faults::SetInDomain(block.faultDomain);
  return static_cast<DWORD>(block.entry(block.argument));
}

class Win32Thread final : public Thread {
 public:
  Win32Thread() = default;
  ~Win32Thread() override {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  void set_handle(HANDLE handle) { handle_ = handle; }

  bool Wait(std::uint32_t milliseconds) override {
    // A time of 0 only polls and INFINITE waits without limit; a failed wait looks the same as a
    // timeout.
    return WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0;
  }

  bool Terminate(std::int32_t exitCode) override {
    return TerminateThread(handle_, static_cast<DWORD>(exitCode)) != FALSE;
  }

  // Gives 259 (STILL_ACTIVE) while the thread is running, so wait for its end first.
  std::int32_t ExitCode() const override {
    DWORD code = 0;
    GetExitCodeThread(handle_, &code);
    return static_cast<std::int32_t>(code);
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace

std::unique_ptr<Thread> Thread::Start(std::size_t stackSize, Entry entry, void* argument) {
  if (faults::Injected(Call::kThreadStart)) return nullptr;
  // Everything is allocated before the thread exists: a thread that starts must have an owner.
  auto thread = std::make_unique<Win32Thread>();
  auto* block = new StartBlock{entry, argument, faults::InDomain()};
  HANDLE handle = CreateThread(nullptr, stackSize, ThreadMain, block, 0, nullptr);
  if (handle == nullptr) {
    // ThreadMain frees the block only if the thread was created, so here it is still ours.
    delete block;
    return nullptr;
  }
  thread->set_handle(handle);
  return thread;
}

void SleepMilliseconds(std::uint32_t milliseconds) {
  Sleep(milliseconds);
}

}  // namespace mirrane::platform
