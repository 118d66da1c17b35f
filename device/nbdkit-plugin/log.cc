/*
 * Hands the device's messages to WriteLogLine. The prefix given to Write only picks the level,
 * empty for a notice and otherwise an error; its text is not passed on.
 */
#include "device/nbdkit-plugin/log.h"

#include "device/nbdkit-plugin/log_sink.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace mirrane::device {

std::atomic<bool> Log::verbose_{false};

void Log::Notice(const std::string& text) {
  Write("", text);
}
void Log::Error(const std::string& text) {
  Write("error: ", text);
}
void Log::Verbose(const std::string& text) {
  if (verbose()) Write("", text);
}

void Log::Write(const char* level, const std::string& text) {
  WriteLogLine(*level != '\0' ? LogLevel::kError : LogLevel::kNotice, text);
}

}  // namespace mirrane::device
