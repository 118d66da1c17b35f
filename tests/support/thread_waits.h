// Bounded waits for the state a test needs before it acts: a condition that holds, or a thread
// that has reached a blocking system call (a read waiting for bytes, a write for room).
#ifndef MIRRANE_TESTS_SUPPORT_THREAD_WAITS_H_
#define MIRRANE_TESTS_SUPPORT_THREAD_WAITS_H_

#include <atomic>
#include <chrono>
#include <functional>

namespace mirrane::testing {

// Waits until `condition()` holds, looking again every millisecond; false when it still does not
// hold after `timeout`.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The calling thread's id as WaitUntilBlocked takes it.
long CurrentThreadId();

// Waits until thread `thread` of this process sleeps inside a system call that waits (poll,
// select, a receive, a send): on Linux from /proc/self/task/<id>. Where the system tells
// no thread's state (Windows), it gives the thread a generous moment to get there and returns
// true. False when the thread was not seen waiting within `timeout`.
bool WaitUntilBlocked(long thread, std::chrono::milliseconds timeout);

// Waits until some thread of this process sleeps in a read(2) of the file that `fd` is open on,
// or in a poll while that file is open on more than the `known` descriptors that the caller
// holds (a reader that opened /dev/fd/N waits for input). Linux alone.
bool WaitUntilSomeThreadReads(int fd, int known, std::chrono::milliseconds timeout);

// A thread that a test starts tells its id here as it begins (Here), and the test waits until it
// sleeps in its blocking call (WaitBlocked) before it acts on that call.
class BlockProbe {
 public:
  void Here();
  // False when the thread did not begin, or was not seen waiting, within `timeout`.
  bool WaitBlocked(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::atomic<long> thread_{0};
};

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_SUPPORT_THREAD_WAITS_H_
