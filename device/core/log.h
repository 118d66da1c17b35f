// The device's log: failures and notices always, protocol events when verbose. Its lines go to
// the sink set by SetSink (the nbdkit plugin's: where nbdkit logs), standard error until one is
// set. Nothing that reaches it may contain a password, and what a peer sent goes in only through
// Printable. Events that a peer can repeat at will go through Limited, which logs the first few
// of each kind in a while and then one line with the count of the rest.
//
// Thread rules: every member may be called from any thread at once. SetSink is meant for the
// start, before the device's threads run; a line being written meanwhile goes to either sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace mirrane::device {

class Log {
 public:
  // Writes one line; `error` for failures. Called from any thread, several at once.
  using Sink = void (*)(bool error, const std::string& text);
  // Null: standard error again.
  static void SetSink(Sink sink) { sink_.store(sink); }

  static void SetVerbose(bool verbose) { verbose_.store(verbose); }
  static bool verbose() { return verbose_.load(); }

  static void Notice(const std::string& text);
  static void Error(const std::string& text);
  static void Verbose(const std::string& text);

  // Events of `kind` (a fixed name, never text from a peer): at most kLimitedLines of them per
  // kLimitedWindow are written, the rest counted and summed up once the window is over.
  static constexpr int kLimitedLines = 10;
  static constexpr std::chrono::seconds kLimitedWindow{10};
  static void Limited(const std::string& kind, bool error, const std::string& text);
  // Writes the sums of the windows that are over; called now and then, and at the end.
  static void FlushSummaries(bool all = false);

  // A short printable form of bytes that a peer sent: printable ASCII as it stands, backslash
  // and double quote escaped, every other byte as \xHH; cut after `limit` bytes, the full
  // length told.
  static std::string Printable(std::string_view text, std::size_t limit = 64);

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int written = 0;
    long long leftOut = 0;
    bool error = false;
  };
  static void Write(const char* level, const std::string& text);
  static void FlushLocked(std::chrono::steady_clock::time_point now, bool all);
  static std::atomic<bool> verbose_;
  static std::atomic<Sink> sink_;
  static std::mutex windowsLock_;
  static std::map<std::string, Window> windows_;
};

}  // namespace mirrane::device
