// The medium of a shared drive, watched as the library's dialog watches it: polled with the
// medium-change functions, a removal announced to the device, and a new medium opened and
// announced with its size.
#pragma once

#include <chrono>
#include <string>

#include "mirrane/mirrane.h"

namespace mirrane::share {

class MediumWatch {
 public:
  // Watches the drive of `context` when the drive and the device support a change of medium.
  MediumWatch(ExtractionContext* context, std::string driveName);

  bool active() const { return active_; }
  // How long the share loop may wait before the next Poll.
  static constexpr int kPollMilliseconds = 1000;
  // Checks the medium once; what happened, for the console (empty when nothing did). A change
  // that fails is told as well; the connection stays.
  std::string Poll();

 private:
  ExtractionContext* context_;
  std::string driveName_;
  bool active_;
  bool removed_ = false;  // the device was told that the drive is empty
};

}  // namespace mirrane::share
