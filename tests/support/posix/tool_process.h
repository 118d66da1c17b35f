// What the tests of the tools and of the device's processes share: running external programs
// and reading what they log, a device's ports file, patterned data, whole files (POSIX).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace mirrane::tools_test {

// The tests' temporary folder (tests/support/temp_dir.h).
using ::mirrane::testing::TempDir;

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error
};

// The tools of this build.
inline const std::string kToolsBin = MIRRANE_TOOLS_BIN_DIR;
inline const std::string kDeviceTool = kToolsBin + "/mirrane-device";
inline const std::string kShareTool = kToolsBin + "/mirrane-share";

// How the share command cites a result code after its message.
inline std::string ResultText(int code) {
  return "(result " + std::to_string(code) + ")";
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs `command` through /bin/sh and collects its output.
CommandResult RunCommand(const std::string& command);
// True when `program` is on PATH.
bool HaveProgram(const std::string& program);
// Whether the nbdkit plugin comes from a sanitized build. nbdkit then loads the sanitizer's
// runtime first (MIRRANE_PLUGIN_PRELOAD), and, once a message of the C library was translated
// (strerror), its exit can hang in a system library's destructor (p11-kit's freelocale waits for
// the C library's locale lock, which the preloaded runtime's start left unbalanced).
bool SanitizedPlugin();
// Whether a process's log holds a sanitizer's report (a race, a memory error, undefined
// behaviour), which a sanitized program does not always end with.
inline bool SanitizerReported(const std::string& log) {
  return Contains(log, "Sanitizer") || Contains(log, "runtime error:");
}
// RunToVerdict's exit code for a process that printed its verdict and was then stopped, its exit
// hanging as above.
inline constexpr int kStoppedAfterVerdict = -3;
// Whether `exitCode` from RunToVerdict is `expected`, or, for nbdkit with a sanitized plugin,
// its stop after the verdict.
inline bool ExitedWith(int exitCode, int expected) {
  return exitCode == expected || (SanitizedPlugin() && exitCode == kStoppedAfterVerdict);
}
// A TCP port on 127.0.0.1 that was free a moment ago (0 when none could be found).
int FreePort();

// A program started in the background, with standard output and error going to a log file.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& logPath,
          const std::vector<std::string>& environment = {},
          const std::string& inputPath = "/dev/null");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool running();
  int pid() const { return pid_; }
  // Sends `signal` and goes on; false when the process has ended.
  bool Signal(int signal);
  // Sends `signal` and waits up to `timeoutMs` for the exit; the exit code, or -1 when the
  // process had to be killed.
  int Stop(int signal, int timeoutMs);
  // Waits up to `timeoutMs` for the exit; the exit code, or -2 on a time-out.
  int Wait(int timeoutMs);
  std::string Log() const;
  // Waits until the log contains `text` at least `times` times; false after `timeoutMs` or when
  // the process ended without it.
  bool WaitForLog(const std::string& text, int timeoutMs, size_t times = 1);
  size_t CountInLog(const std::string& text) const;

 private:
  int pid_ = -1;
  int exitCode_ = -1;
  bool exited_ = false;
  std::string logPath_;
};

// Runs `argv` in the background (output to `logPath`) until it exits; its exit code and output.
// A process that printed `verdict` and has not exited a few seconds later is stopped, and its
// exit code is kStoppedAfterVerdict; one that printed nothing of it within `timeoutMs` is killed
// (exit code -1).
CommandResult RunToVerdict(const std::vector<std::string>& argv, const std::string& verdict,
                           const std::string& logPath,
                           const std::vector<std::string>& environment = {}, int timeoutMs = 20000);

// Sends `signal` to `process` and waits up to `timeoutMs` for its exit code. A process that
// printed `verdict` after the signal and has not exited a few seconds later is stopped
// (kStoppedAfterVerdict); one that did neither in time is killed (-1).
int StopToVerdict(Process& process, int signal, const std::string& verdict, int timeoutMs = 20000);

// What a device wrote to its ports file (mirrane-device --ports-file, the plugin's ports-file=).
struct DevicePorts {
  int library = 0;     // the library's port
  int nbd = 0;         // the NBD port; 0 for a Unix socket
  std::string nbdUri;  // nbd://HOST:PORT/ or nbd+unix:///?socket=PATH; empty when not told
};
// Waits up to `timeoutMs` for the ports file at `path` of the device `process`; false when the
// time passed or the process ended first.
bool WaitForPortsFile(const std::string& path, Process& process, int timeoutMs, DevicePorts* out);

std::vector<uint8_t> PatternData(size_t size, uint32_t seed);
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data);

}  // namespace mirrane::tools_test
