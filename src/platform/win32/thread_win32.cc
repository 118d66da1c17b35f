// Threads and critical sections on Windows.
#include <windows.h>

#include "platform/fault_injection.h"
#include "platform/thread.h"

namespace mirrane::platform {

using faults::Call;

// Maps recursive locks to critical sections and threads to Win32 thread handles. Thread::Start
// passes the entry, its argument and the starter's fault domain in a heap block to ThreadMain,
// which copies and frees the block before it runs the entry. The returned Win32Thread owns the
// handle; destroying it closes the handle but neither stops the thread nor waits for it. A lock
// must be left as often as it was entered, by the same thread.
struct RecursiveLock::Impl {
  CRITICAL_SECTION section;
};

RecursiveLock::RecursiveLock() : impl_(std::make_unique<Impl>()) {
  InitializeCriticalSection(&impl_->section);
}
RecursiveLock::~RecursiveLock() {
  DeleteCriticalSection(&impl_->section);
}
void RecursiveLock::Enter() {
  EnterCriticalSection(&impl_->section);
}
bool RecursiveLock::TryEnter() {
  return TryEnterCriticalSection(&impl_->section) != FALSE;
}
void RecursiveLock::Leave() {
  LeaveCriticalSection(&impl_->section);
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
