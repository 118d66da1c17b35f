/*
 * Prints a failure or problem to standard error and returns the exit status for the caller to pass
 * on.
 */
#include "report.h"

#include "exit_status.h"
#include "mirrane/mirrane.h"
#include "system_text.h"

namespace mirrane::share {

int Failure(const std::string& what, int code, const std::string& advice) {
  // Without advice this code falls to the next branch, so the library's message is still shown and
  // the failure keeps an explanation.
  if (!advice.empty() && code == MIRRANE_E_CANNOT_OPEN_DRIVE) {
    Say(stderr, "mirrane-share: %s: %s (result %d)\n", what.c_str(), advice.c_str(), code);
  } else if (advice.empty()) {
    Say(stderr, "mirrane-share: %s: %s (result %d)\n", what.c_str(), LibraryMessage(code).c_str(),
        code);
  } else {
    Say(stderr, "mirrane-share: %s: %s\n  library: %s (result %d)\n", what.c_str(), advice.c_str(),
        LibraryMessage(code).c_str(), code);
  }
  return exit_status::OfResult(code);
}

int Problem(const std::string& message, int status) {
  Say(stderr, "mirrane-share: %s\n", message.c_str());
  return status;
}

}  // namespace mirrane::share
