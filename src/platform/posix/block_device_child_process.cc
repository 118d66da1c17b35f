/*
 * Finds a helper program, runs it with fork and execve on chosen descriptors and a filtered
 * environment, and later picks a message out of what it wrote to standard error. Start ends the
 * previous child first, then builds its arguments and environment before forking. Stop polls
 * Ended, which reaps without blocking and resets pid_, so a positive pid_ means a child not yet
 * reaped. errors_ outlives the child, so Diagnostic still works after Stop.
 */
#include "platform/posix/block_device_child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace mirrane::platform {
namespace {

// Variables a helper must never see: the share's password, and a socket activation meant for
// this process.
bool Withheld(const char* entry) {
  // The "=" is part of each name, so LISTEN_PID=7 is withheld but LISTEN_PIDS=7 would pass.
  for (const char* name : {"MIRRANE_PASSWORD=", "LISTEN_FDS=", "LISTEN_PID=", "LISTEN_FDNAMES="}) {
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
  }
  return false;
}

// An unnamed file for the child's standard error: nothing is left behind, and a child that
// writes much never blocks on a pipe that nobody reads.
int OpenErrorFile() {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || *folder == '\0') folder = "/tmp";
#ifdef O_TMPFILE
  int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = std::string(folder) + "/mirrane-helper.XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// Writes `value` in decimal after `prefix` into `out` (async-signal-safe).
void FormatNumber(char* out, const char* prefix, long value) {
  // The caller must provide the room: "LISTEN_PID=" takes 11 bytes, with at most 23 digits and the
  // terminator 35, within listenPid's 48.
  std::size_t at = 0;
  for (; prefix[at] != '\0'; ++at) out[at] = prefix[at];
  char digits[24];
  int count = 0;
  // Digits come lowest first, so 407 is stored as 7, 0, 4 and copied out backwards; testing at the
  // end gives zero its one digit.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && count < 23);
  while (count > 0) out[at++] = digits[--count];
  out[at] = '\0';
}

}  // namespace

std::string FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder[0] != '/') continue;  // only absolute folders: never "."
    const std::string candidate = folder + "/" + program;
    struct stat st;
    // A searchable directory passes X_OK too, so the type is checked first.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

bool ChildProcess::Start(const std::vector<std::string>& argv, int stdio,
                         const std::vector<int>& passed, bool socketActivation) {
  // A child still running gets no grace, but this can block for about five seconds between SIGTERM
  // and SIGKILL.
  Stop(0);
  if (argv.empty()) {
    errno = EINVAL;
    return false;
  }
  if (errors_ >= 0) ::close(errors_);
  errors_ = OpenErrorFile();
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<std::string> words = argv;
  // These pointers lead into `words`, which must stay unchanged until execve.
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!Withheld(*entry)) env.push_back(*entry);
  }
  char listenFds[32] = "LISTEN_FDS=1";
  char listenPid[48] = "LISTEN_PID=";
  if (socketActivation) {
    env.push_back(listenFds);
    // The buffer goes in unfinished, since the child's pid is known only after fork; the child
    // completes its own copy.
    env.push_back(listenPid);
  }
  env.push_back(nullptr);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    if (devNull >= 0) ::close(devNull);
    errno = error;
    return false;
  }
  if (pid == 0) {
    // Out of the way of the descriptors 0 to 2 + n first, then into place.
    constexpr int kHigh = 64;
    // With passed = {4, 3}, copying 4 straight onto 3 would destroy the second source; copies at
    // 64 or above are out of reach of every dup2 below.
    const int in = ::fcntl(stdio >= 0 ? stdio : devNull, F_DUPFD, kHigh);
    const int err = ::fcntl(errors_ >= 0 ? errors_ : devNull, F_DUPFD, kHigh);
    int moved[8];
    const std::size_t count = passed.size() < 8 ? passed.size() : 8;
    for (std::size_t i = 0; i < count; ++i) moved[i] = ::fcntl(passed[i], F_DUPFD, kHigh);
    // The parent's Start still returns true, so a failure here shows only as a child that soon
    // ends.
    if (in < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(in, 1);
    ::dup2(err, 2);
    for (std::size_t i = 0; i < count; ++i) {
      if (moved[i] < 0 || ::dup2(moved[i], static_cast<int>(3 + i)) < 0) ::_exit(127);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(3 + count), ~0u, 0u);
    ::signal(SIGPIPE, SIG_DFL);
    if (socketActivation) FormatNumber(listenPid, "LISTEN_PID=", static_cast<long>(::getpid()));
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  if (devNull >= 0) ::close(devNull);
  pid_ = pid;
  return true;
}

bool ChildProcess::Ended() {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  // ECHILD means there is no such child left to wait for; without this case Stop would go on
  // waiting and signalling.
  if (reaped == pid_ || (reaped < 0 && errno == ECHILD)) {
    pid_ = -1;
    return true;
  }
  return false;
}

void ChildProcess::Stop(int graceMilliseconds) {
  if (pid_ > 0) {
    using Clock = std::chrono::steady_clock;
    auto waitFor = [this](int milliseconds) {
      const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
      // Ended is asked before the clock, so even a wait of 0 reaps a finished child without a
      // signal.
      while (!Ended()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return true;
    };
    if (!waitFor(graceMilliseconds)) {
      ::kill(pid_, SIGTERM);
      if (!waitFor(5000)) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
  }
}

ChildProcess::~ChildProcess() {
  Stop();
  if (errors_ >= 0) ::close(errors_);
}

std::string ChildProcess::Diagnostic() const {
  if (errors_ < 0) return {};
  char text[4096];
  // The child shares this file's offset; pread leaves it alone, so reading neither disturbs later
  // writes nor changes what the next call sees.
  const ssize_t n = ::pread(errors_, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  std::string all(text, static_cast<std::size_t>(n));
  // The line that says "error" if there is one, else the first; printable characters only.
  std::string chosen;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (chosen.empty()) chosen = line;
    if (line.find("error") != std::string::npos) {
      chosen = line;
      break;
    }
  }
  for (const char* prefix : {"nbdkit: ", "qemu-nbd: "}) {
    if (chosen.rfind(prefix, 0) == 0) chosen = chosen.substr(std::strlen(prefix));
  }
  std::string clean;
  for (const char c : chosen) {
    // The cast keeps UTF-8 bytes, which are negative where char is signed and would fail the
    // comparison.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  }
  if (clean.size() > 300) clean = clean.substr(0, 300) + "...";
  return clean;
}

}  // namespace mirrane::platform
