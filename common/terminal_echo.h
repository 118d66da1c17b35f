// A terminal's echo turned off while a password is typed, and turned on again on every way out:
// the end of the input, and a signal that ends the process meanwhile (Ctrl-C, SIGTERM, the
// terminal hanging up), which would otherwise leave the user's shell without echo. POSIX only.
#pragma once

#ifndef _WIN32
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

namespace mirrane::tools {

class EchoOff {
 public:
  // Turns the echo of the terminal at `descriptor` off; nothing when it is no terminal.
  explicit EchoOff(int descriptor) {
    if (tcgetattr(descriptor, &Saved()) != 0) return;
    Descriptor() = descriptor;
    struct sigaction restore {};
    restore.sa_handler = &EchoOff::OnSignal;
    sigemptyset(&restore.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) {
      // A signal the process ignores (started under nohup, say) stays ignored.
      sigaction(kSignals[i], nullptr, &Previous()[i]);
      if (Previous()[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &restore, nullptr);
    }
    termios quiet = Saved();
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(descriptor, TCSANOW, &quiet);
  }
  ~EchoOff() {
    if (Descriptor() < 0) return;
    tcsetattr(Descriptor(), TCSANOW, &Saved());
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &Previous()[i], nullptr);
    Descriptor() = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  static constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

  // The terminal as it was, and what the signals did before; one prompt at a time.
  static int& Descriptor() {
    static int descriptor = -1;
    return descriptor;
  }
  static termios& Saved() {
    static termios saved{};
    return saved;
  }
  static struct sigaction* Previous() {
    static struct sigaction previous[kSignalCount] = {};
    return previous;
  }

  // Async-signal-safe: the terminal as it was, then what the signal did before. Where that was
  // the default, the process ends at once with the status a shell reports for the signal
  // (128 + its number): raised again from inside its handler, the signal would only be delivered
  // once the handler returns, after the interrupted read has already been taken for the end of
  // the input (as the thread sanitizer's deferred signals showed).
  static void OnSignal(int signal) {
    if (Descriptor() >= 0) tcsetattr(Descriptor(), TCSANOW, &Saved());
    for (int i = 0; i < kSignalCount; ++i) {
      if (kSignals[i] != signal) continue;
      const struct sigaction& before = Previous()[i];
      if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_DFL) _exit(128 + signal);
      sigaction(signal, &before, nullptr);
    }
    raise(signal);
  }
};

// A line of standard input at a prompt. A read that a signal interrupts is made again: the
// signal's handler (EchoOff's, which ends the process) then runs before the interrupted read could
// be taken for the end of the input, also where signals are delivered late (under the thread
// sanitizer, at the next call into the system).
inline bool ReadPromptLine(std::string* line) {
  for (;;) {
    errno = 0;
    if (std::getline(std::cin, *line)) return true;
    if (errno != EINTR || std::feof(stdin)) return false;
    std::clearerr(stdin);
    std::cin.clear();
  }
}

}  // namespace mirrane::tools
#endif
