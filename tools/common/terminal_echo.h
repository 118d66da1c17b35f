// A terminal's echo turned off while a password is typed, and turned on again on every way out:
// the end of the input, and a signal that ends the process meanwhile (Ctrl-C, SIGTERM, the
// terminal hanging up), which would otherwise leave the user's shell without echo. POSIX only.
#pragma once

#ifndef _WIN32
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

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
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &restore, &Previous()[i]);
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

  // Async-signal-safe: the terminal as it was, then the signal again with what it did before
  // (by default, the end of the process with that signal, as the caller's shell expects).
  static void OnSignal(int signal) {
    if (Descriptor() >= 0) tcsetattr(Descriptor(), TCSANOW, &Saved());
    for (int i = 0; i < kSignalCount; ++i) {
      if (kSignals[i] == signal) sigaction(signal, &Previous()[i], nullptr);
    }
    raise(signal);
  }
};

}  // namespace mirrane::tools
#endif
