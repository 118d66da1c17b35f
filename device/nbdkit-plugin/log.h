// The device's log on standard error: failures and notices always, protocol events when verbose.
// Nothing that reaches it may contain a password.
#pragma once

#include <atomic>
#include <string>

namespace mirrane::device {

class Log {
 public:
  static void SetVerbose(bool verbose) { verbose_.store(verbose); }
  static bool verbose() { return verbose_.load(); }

  static void Notice(const std::string& text);
  static void Error(const std::string& text);
  static void Verbose(const std::string& text);

 private:
  static void Write(const char* level, const std::string& text);
  static std::atomic<bool> verbose_;
};

}  // namespace mirrane::device
