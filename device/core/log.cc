/*
 * Writes messages to the sink or to standard error and thins out those that repeat. Every line
 * ends in Write; Limited first counts its event in the window of its kind, kept in windows_ under
 * windowsLock_. FlushLocked closes the windows that are over and writes their sums. No timer
 * drives it: a sum waits for the next call of Limited or FlushSummaries.
 */
#include "device/core/log.h"

#include <cstdio>

namespace mirrane::device {

std::atomic<bool> Log::verbose_{false};
std::atomic<Log::Sink> Log::sink_{nullptr};
std::mutex Log::windowsLock_;
std::map<std::string, Log::Window> Log::windows_;

void Log::Notice(const std::string& text) {
  Write("", text);
}
void Log::Error(const std::string& text) {
  Write("error: ", text);
}
void Log::Verbose(const std::string& text) {
  if (verbose()) Write("", text);
}

void Log::Limited(const std::string& kind, bool error, const std::string& text) {
  const auto now = std::chrono::steady_clock::now();
  bool write = false;
  {
    std::lock_guard<std::mutex> hold(windowsLock_);
    // Goes before the lookup, so that an expired window of this kind is summed up and erased and
    // the event starts a new one.
    FlushLocked(now, false);
    auto [found, fresh] = windows_.try_emplace(kind);
    Window& window = found->second;
    if (fresh) window.start = now;
    // One error in the window marks its later sum as an error.
    window.error = window.error || error;
    // Of 25 events in one window, 10 are written and 15 are left for the sum.
    if (window.written < kLimitedLines) {
      ++window.written;
      write = true;
    } else {
      ++window.leftOut;
    }
  }
  if (write) Write(error ? "error: " : "", text);
}

void Log::FlushSummaries(bool all) {
  std::lock_guard<std::mutex> hold(windowsLock_);
  FlushLocked(std::chrono::steady_clock::now(), all);
}

// The caller holds windowsLock_, also while the sums are written, so a sink must not call Limited
// or FlushSummaries: it would lock the same mutex twice.
void Log::FlushLocked(std::chrono::steady_clock::time_point now, bool all) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    const Window& window = it->second;
    if (!all && now - window.start < kLimitedWindow) {
      ++it;
      continue;
    }
    if (window.leftOut > 0) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(now - window.start).count();
      Write(window.error ? "error: " : "", std::to_string(window.leftOut) + " more like it (" +
                                               it->first + ") in " + std::to_string(seconds) +
                                               " s, not logged one by one");
    }
    it = windows_.erase(it);
  }
}

std::string Log::Printable(std::string_view text, std::size_t limit) {
  std::string out;
  const std::size_t shown = text.size() < limit ? text.size() : limit;
  for (std::size_t i = 0; i < shown; ++i) {
    // Unsigned, so that a byte such as 0xE9 stays 233 and does not turn negative where char is
    // signed.
    const auto byte = static_cast<unsigned char>(text[i]);
    // Escaping the backslash keeps a sent \x41 (four characters) distinct from an escaped byte: it
    // comes out as \\x41.
    if (byte == '\\' || byte == '"') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
    } else {
      // Backslash, x, two digits and the closing null.
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
      out += escaped;
    }
  }
  if (shown < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

void Log::Write(const char* level, const std::string& text) {
  if (const Sink sink = sink_.load(); sink != nullptr) {
    sink(*level != '\0', text);
    return;
  }
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  std::fprintf(stderr, "mirrane-device %s%s\n", level, text.c_str());
  std::fflush(stderr);
}

}  // namespace mirrane::device
