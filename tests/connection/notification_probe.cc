/*
 * Queues the worker-ended notifications as they come in and hands them out oldest first, with one
 * implementation per platform behind the same interface. On Windows the queue fills inside Wait
 * and Pending, which pump the messages of the calling thread, so queue and reader share a thread
 * and need no lock. Elsewhere the posting thread runs Post itself, which appends under a mutex and
 * wakes the waiter. Wait removes what it returns; Pending just counts.
 */
#include "notification_probe.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mirrane::testing {

#ifdef _WIN32

struct NotificationProbe::Impl {
  HWND window = nullptr;
  std::deque<Notification> received;

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The pointer is null until the constructor stores it after CreateWindowExW has returned, so
    // messages sent during creation fall through to the default procedure.
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == MIRRANE_WM_WORKER_ENDED) {
      self->received.push_back(Notification{message, static_cast<std::uintptr_t>(wParam),
                                            static_cast<std::intptr_t>(lParam)});
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
};

NotificationProbe::NotificationProbe() : impl_(std::make_unique<Impl>()) {
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = Impl::Procedure;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"MirraneNotificationProbe";
  RegisterClassW(&windowClass);  // fails harmlessly when already registered
  impl_->window = CreateWindowExW(0, L"MirraneNotificationProbe", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(impl_->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl_.get()));
}

NotificationProbe::~NotificationProbe() {
  if (impl_->window) DestroyWindow(impl_->window);
}

MirraneWindow NotificationProbe::window() {
  return impl_->window;
}

bool NotificationProbe::Wait(int timeoutMilliseconds, Notification* notification) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  for (;;) {
    impl_->Pump();
    if (!impl_->received.empty()) {
      *notification = impl_->received.front();
      impl_->received.pop_front();
      return true;
    }
    // Checked after pumping, so even a timeout of 0 returns a notification that was already
    // posted.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The 10 ms cap brings the loop back to the deadline when no message arrives.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

int NotificationProbe::Pending(int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // The body runs before the check, so messages are pumped at least once even for 0 milliseconds.
  do {
    impl_->Pump();
    Sleep(5);
  } while (std::chrono::steady_clock::now() < deadline);
  return static_cast<int>(impl_->received.size());
}

#else

struct NotificationProbe::Impl {
  MirraneNotifySink sink{&Impl::Post};
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<Notification> received;

  static void Post(MirraneNotifySink* sink, unsigned message, std::uintptr_t wParam,
                   std::intptr_t lParam) {
    // The sink is the first member, so the sink's address is the Impl's.
    auto* self = reinterpret_cast<Impl*>(sink);
    {
      std::lock_guard<std::mutex> hold(self->lock);
      self->received.push_back(Notification{message, wParam, lParam});
    }
    self->arrived.notify_all();
  }
};

NotificationProbe::NotificationProbe() : impl_(std::make_unique<Impl>()) {}
NotificationProbe::~NotificationProbe() = default;

MirraneWindow NotificationProbe::window() {
  return &impl_->sink;
}

bool NotificationProbe::Wait(int timeoutMilliseconds, Notification* notification) {
  std::unique_lock<std::mutex> hold(impl_->lock);
  // The predicate is tested before waiting, so a queued notification is returned at once, and a
  // spurious wake-up just goes on waiting.
  if (!impl_->arrived.wait_for(hold, std::chrono::milliseconds(timeoutMilliseconds),
                               [this] { return !impl_->received.empty(); })) {
    return false;
  }
  *notification = impl_->received.front();
  impl_->received.pop_front();
  return true;
}

int NotificationProbe::Pending(int milliseconds) {
  std::unique_lock<std::mutex> hold(impl_->lock);
  // The predicate never holds, so this waits the full time; the mutex is free meanwhile and Post
  // can still append.
  impl_->arrived.wait_for(hold, std::chrono::milliseconds(milliseconds), [] { return false; });
  return static_cast<int>(impl_->received.size());
}

#endif

}  // namespace mirrane::testing
