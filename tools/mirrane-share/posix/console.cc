#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/terminal_echo.h"
#include "console.h"

namespace mirrane::share {
namespace {

std::atomic<bool>* interruptFlag = nullptr;
// Counted by the signal handler (a lock-free atomic may be used there).
std::atomic<int> nextDiscSignals{0};
bool nextDiscFromTerminal = false;

// The self-pipe of WaitForEvents: the signal handlers, the library's notification and
// WakeWaiter write a byte to it; both ends never block. Made before any handler is installed.
int wakeRead = -1;
int wakeWrite = -1;

void MakeWakePipe() {
  if (wakeRead >= 0) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  wakeRead = ends[0];
  wakeWrite = ends[1];
}

// Safe in a signal handler. A full pipe already wakes the waiter.
void Wake() {
  if (wakeWrite < 0) return;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeWrite, &byte, 1);
  errno = saved;
}

void OnNextDiscSignal(int) {
  nextDiscSignals.fetch_add(1);
  Wake();
}

void OnSignal(int) {
  if (interruptFlag->load()) _exit(130);
  interruptFlag->store(true);
  Wake();
}

struct Sink {
  MirraneNotifySink base;
  WorkerEndedHandler handler;
  void* user;
};

void Post(MirraneNotifySink* sink, unsigned int message, uintptr_t wParam, intptr_t) {
  if (message == MIRRANE_WM_WORKER_ENDED) {
    const Sink* own = reinterpret_cast<Sink*>(sink);
    own->handler(own->user, wParam != 0);
    Wake();
  }
}

}  // namespace

bool InputIsTerminal() {
  return isatty(STDIN_FILENO) == 1;
}
bool ErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

int TerminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

bool ReadHiddenLine(const std::string& prompt, std::string* line) {
  std::fprintf(stderr, "%s", prompt.c_str());
  std::fflush(stderr);
  bool ok = false;
  {
    const tools::EchoOff hidden(STDIN_FILENO);
    ok = tools::ReadPromptLine(line);
  }
  std::fprintf(stderr, "\n");
  return ok;
}

void CatchInterrupts(std::atomic<bool>* flag) {
  MakeWakePipe();
  interruptFlag = flag;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void WatchNextDiscRequests() {
  MakeWakePipe();
  struct sigaction action {};
  action.sa_handler = OnNextDiscSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  nextDiscFromTerminal = InputIsTerminal();
}

int TakeNextDiscRequests() {
  int requests = nextDiscSignals.exchange(0);
  // The terminal hands over whole lines; each line is one request.
  while (nextDiscFromTerminal) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 0) <= 0) break;
    char buffer[64];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      nextDiscFromTerminal = false;  // end of input: nobody types any more
      break;
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') ++requests;
    }
  }
  return requests;
}

std::string NextDiscRequestHint() {
  const std::string signal = "kill -USR1 " + std::to_string(::getpid());
  return nextDiscFromTerminal ? "Enter (or n, Enter), or " + signal : signal;
}

MirraneWindow NotificationTarget(WorkerEndedHandler handler, void* user) {
  MakeWakePipe();
  // Kept for the life of the process: a worker may report after its share let go of it.
  static std::mutex lock;
  static std::vector<std::unique_ptr<Sink>> sinks;
  std::lock_guard<std::mutex> hold(lock);
  sinks.push_back(std::make_unique<Sink>(Sink{{Post}, handler, user}));
  return &sinks.back()->base;
}

// The library calls the sink directly.
void PumpNotifications() {}

void WaitForEvents(int milliseconds) {
  MakeWakePipe();
  pollfd watched[2] = {{wakeRead, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  const nfds_t count = nextDiscFromTerminal ? 2 : 1;
  if (::poll(watched, count, milliseconds < 0 ? -1 : milliseconds) <= 0) return;
  char drained[64];
  while (::read(wakeRead, drained, sizeof drained) > 0) {
  }
}

void WakeWaiter() {
  Wake();
}

}  // namespace mirrane::share
