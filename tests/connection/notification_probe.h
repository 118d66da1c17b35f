// Receives the worker-ended notifications of the library: a message-only window on Windows
// (pumped while waiting), a notification sink elsewhere.
#ifndef MIRRANE_TESTS_CONNECTION_NOTIFICATION_PROBE_H_
#define MIRRANE_TESTS_CONNECTION_NOTIFICATION_PROBE_H_

#include <cstdint>
#include <deque>
#include <memory>

#include "mirrane/mirrane.h"

namespace mirrane::testing {

struct Notification {
  unsigned message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

class NotificationProbe {
 public:
  // Create it on the thread that later waits (Windows delivers posted messages to it).
  NotificationProbe();
  ~NotificationProbe();
  NotificationProbe(const NotificationProbe&) = delete;
  NotificationProbe& operator=(const NotificationProbe&) = delete;

  MirraneWindow window();
  // The next notification; false when none arrives within the time given.
  bool Wait(int timeoutMilliseconds, Notification* notification);
  // Notifications received so far and not yet taken, after pumping for `milliseconds`.
  int Pending(int milliseconds);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_CONNECTION_NOTIFICATION_PROBE_H_
