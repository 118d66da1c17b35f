#include "tests/support/thread_waits.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace mirrane::testing {

using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

#ifdef _WIN32

long CurrentThreadId() {
  return static_cast<long>(GetCurrentThreadId());
}

bool WaitUntilBlocked(long /*thread*/, std::chrono::milliseconds /*timeout*/) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return true;
}

#else

long CurrentThreadId() {
  return static_cast<long>(::syscall(SYS_gettid));
}

namespace {

// Whether the thread sleeps (state S or D in its stat) inside one of the calls that wait.
bool Blocked(long thread) {
  const std::string task = "/proc/self/task/" + std::to_string(thread);
  std::ifstream statFile(task + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  const std::size_t end = stat.rfind(')');  // the name may hold spaces and parentheses
  if (end == std::string::npos || end + 2 >= stat.size()) return false;
  const char state = stat[end + 2];
  if (state != 'S' && state != 'D') return false;
  std::ifstream syscallFile(task + "/syscall");
  std::string first;
  if (!(syscallFile >> first)) return false;
  char* rest = nullptr;
  const long number = std::strtol(first.c_str(), &rest, 10);
  if (rest == first.c_str() || *rest != '\0') return false;  // "running", or not readable
  switch (number) {
#ifdef SYS_poll
    case SYS_poll:
#endif
#ifdef SYS_select
    case SYS_select:
#endif
    case SYS_ppoll:
    case SYS_pselect6:
    case SYS_read:
    case SYS_recvfrom:
    case SYS_recvmsg:
    case SYS_write:
    case SYS_sendto:
    case SYS_sendmsg:
    case SYS_writev:
    case SYS_epoll_pwait:
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
#endif
      return true;
    default:
      return false;
  }
}

bool IsPoll(long number) {
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_pselect6;
}

// The file that descriptor `fd` of this process is open on ("pipe:[1234]"); empty when none.
std::string OpenFile(long fd) {
  char target[256];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof(target));
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// How many descriptors of this process are open on `file`.
int DescriptorsOn(const std::string& file) {
  int count = 0;
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", failed)) {
    if (OpenFile(std::strtol(entry.path().filename().c_str(), nullptr, 10)) == file) ++count;
  }
  return count;
}

// Whether a thread of this process sleeps in a read of `file`, or in a wait for input while
// `file` is open on more descriptors than the caller's `known` (a reader opened it anew).
bool SomeThreadReads(const std::string& file, int known) {
  const bool openedAnew = DescriptorsOn(file) > known;
  std::error_code failed;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", failed)) {
    std::ifstream syscallFile(task.path() / "syscall");
    long number = -1;
    std::string first;
    if (!(syscallFile >> number >> first)) continue;
    if (number == SYS_read && OpenFile(std::strtol(first.c_str(), nullptr, 16)) == file) {
      return true;
    }
    if (openedAnew && (number == SYS_ppoll || IsPoll(number))) return true;
  }
  return false;
}

}  // namespace

bool WaitUntilSomeThreadReads(int fd, int known, std::chrono::milliseconds timeout) {
  const std::string file = OpenFile(fd);
  return !file.empty() && WaitUntil([&] { return SomeThreadReads(file, known); }, timeout);
}

bool WaitUntilBlocked(long thread, std::chrono::milliseconds timeout) {
  return WaitUntil([thread] { return Blocked(thread); }, timeout);
}

#endif

void BlockProbe::Here() {
  thread_.store(CurrentThreadId());
}

bool BlockProbe::WaitBlocked(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  if (!WaitUntil([this] { return thread_.load() != 0; }, timeout)) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return WaitUntilBlocked(thread_.load(), std::max(left, std::chrono::milliseconds(0)));
}

}  // namespace mirrane::testing
