/*
 * Passes errors to nbdkit and sends notices to standard error, to syslog or nowhere. The place for
 * notices is worked out from the command line at the first notice and kept while the process runs.
 */
#include "device/nbdkit-plugin/log_sink.h"

// Has to come before nbdkit-plugin.h, which reads it.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>
#include <syslog.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

namespace mirrane::device {

namespace {

// nbdkit's arguments, from the process's own command line.
std::vector<std::string> NbdkitArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends with a NUL. If the file cannot be read the list is empty, and
  // NbdkitLogDestination then answers syslog.
  for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(all.substr(start, end - start));
  }
  return args;
}

LogDestination Destination() {
  static const LogDestination destination = NbdkitLogDestination(NbdkitArguments());
  return destination;
}

void WriteStderr(LogLevel level, const std::string& text) {
  static std::mutex mutex;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  // Held for the write and the flush, so that lines of several threads do not mix.
  std::lock_guard<std::mutex> hold(mutex);
  std::fprintf(stderr, "mirrane-device %s.%03ld %s%s\n", stamp, now.tv_nsec / 1000000,
               level == LogLevel::kError ? "error: " : "", text.c_str());
  std::fflush(stderr);
}

}  // namespace

// An explicit destination wins over the flags: "-f --log=syslog" gives syslog. Index 0 is the
// program's name and is skipped.
LogDestination NbdkitLogDestination(const std::vector<std::string>& args) {
  bool foreground = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string log;
    if (arg.rfind("--log=", 0) == 0) {
      log = arg.substr(6);
    } else if (arg == "--log" && i + 1 < args.size()) {
      // Steps past the value, so that it is not taken for an option itself.
      log = args[++i];
    } else if (arg == "-f" || arg == "--foreground" || arg == "--fg" || arg == "-s" ||
               arg == "--single" || arg == "--run" || arg == "--exit-with-parent" || arg == "-v" ||
               arg == "--verbose") {
      foreground = true;
    }
    // Another value matches none of these, and the search goes on.
    if (log == "stderr") return LogDestination::kStderr;
    if (log == "syslog") return LogDestination::kSyslog;
    if (log == "null") return LogDestination::kNone;
  }
  return foreground ? LogDestination::kStderr : LogDestination::kSyslog;
}

void WriteLogLine(LogLevel level, const std::string& text) {
  if (level == LogLevel::kError) {
    // The text goes in as an argument, since a percent sign in it would otherwise be read as a
    // format.
    nbdkit_error("%s", text.c_str());
    return;
  }
  switch (Destination()) {
    case LogDestination::kStderr:
      WriteStderr(level, text);
      break;
    case LogDestination::kSyslog:
      syslog(LOG_NOTICE, "mirrane: %s", text.c_str());
      break;
    case LogDestination::kNone:
      break;
  }
}

}  // namespace mirrane::device
