#include "device/nbdkit-plugin/log.h"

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
  static std::mutex mutex;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::lock_guard<std::mutex> hold(mutex);
  std::fprintf(stderr, "mirrane-device %s.%03ld %s%s\n", stamp, now.tv_nsec / 1000000, level,
               text.c_str());
  std::fflush(stderr);
}

}  // namespace mirrane::device
