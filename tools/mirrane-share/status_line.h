// The live line of a share on a terminal: requests and bytes so far and the current rate, and
// the devices that are away, rewritten about once a second; and the lines told above it.
//
// Thread rules: every member may be called from any thread. The line's lock keeps apart what
// several threads write to standard error (the links' messages, a failure's report, the live
// line); Interject runs a caller's writing under it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mirrane/mirrane.h"
#include "share_link.h"

namespace mirrane::share {

class StatusLine {
 public:
  // A line that is not `live` is never drawn; what is told is written all the same.
  explicit StatusLine(bool live);
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  bool live() const { return live_; }

  // Draws the line again from the links' state, at most about once a second.
  void Update(const std::vector<std::unique_ptr<ShareLink>>& links);

  // A line of its own above the live line, which the next update writes again.
  void Tell(const std::string& message);

  // Empties the line and runs `write` (a message of several lines) under the line's lock.
  void Interject(const std::function<void()>& write);

  // A state that the line carries until it is cleared (an image's source that is away).
  void SetNote(const std::string& note);

  // Ends the line, so that what follows starts on a line of its own.
  void Finish();

 private:
  // What the links add up to now.
  struct Tally {
    MirraneStatistics statistics{};
    int away = 0;             // links lost or connecting
    std::string firstAway;    // the first of them
    bool connecting = false;  // the first of them is connecting (not lost)
    Clock::time_point retryAt{};
  };
  static Tally Count(const std::vector<std::unique_ptr<ShareLink>>& links);
  // The line's text for `tally`, `seconds` after the last one drawn, at `time`.
  std::string Compose(const Tally& tally, size_t links, double seconds,
                      Clock::time_point time) const;
  // Empties the line; the caller holds lock_.
  void ClearLocked();

  const bool live_;
  std::mutex lock_;
  Clock::time_point lastTime_;  // when the line was last drawn (or must be drawn at once)
  MirraneStatistics last_{};    // what it showed then
  std::string note_;
};

}  // namespace mirrane::share
