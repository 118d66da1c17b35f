// Where the device's log lines go: where nbdkit's own lines go (--log=stderr|syslog|null).
// Errors are nbdkit's errors (nbdkit_error); notices follow nbdkit's log destination, read from
// its command line, since nbdkit shows a plugin's other lines only when it is verbose.
#pragma once

#include <string>
#include <vector>

namespace mirrane::device {

enum class LogLevel { kNotice, kError };
enum class LogDestination { kStderr, kSyslog, kNone };

// nbdkit's log destination from its arguments: --log=stderr, syslog or null, or the default:
// standard error in the foreground (-f, -s, --run, --exit-with-parent) or when verbose, syslog
// once nbdkit has forked into the background.
LogDestination NbdkitLogDestination(const std::vector<std::string>& args);

// Writes one line of the device's log.
void WriteLogLine(LogLevel level, const std::string& text);

}  // namespace mirrane::device
