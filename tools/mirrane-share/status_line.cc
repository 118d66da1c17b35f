#include "status_line.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "console.h"
#include "progress.h"
#include "system_text.h"

namespace mirrane::share {
namespace {

// The width the line takes: the terminal's, less one column, at least 20.
int LineColumns() {
  return std::max(20, TerminalColumns() - 1);
}

}  // namespace

StatusLine::StatusLine(bool live) : live_(live), lastTime_(Clock::now()) {}

StatusLine::Tally StatusLine::Count(const std::vector<std::unique_ptr<ShareLink>>& links) {
  Tally tally;
  for (const auto& link : links) {
    const ShareLink::Snapshot snapshot = link->snapshot();
    AddStatistics(snapshot.statistics, &tally.statistics);
    if (snapshot.state == ShareLink::State::kLost ||
        snapshot.state == ShareLink::State::kConnecting) {
      if (++tally.away == 1) {
        tally.firstAway = link->name();
        tally.connecting = snapshot.state == ShareLink::State::kConnecting;
        tally.retryAt = snapshot.retryAt;
      }
    }
  }
  return tally;
}

std::string StatusLine::Compose(const Tally& tally, size_t links, double seconds,
                                Clock::time_point time) const {
  const MirraneStatistics& now = tally.statistics;
  const double moved =
      static_cast<double>(now.bytesRead - last_.bytesRead + now.bytesWritten - last_.bytesWritten);
  char line[256];
  std::snprintf(line, sizeof line, "%llu reads, %llu writes | read %s, written %s | %s",
                static_cast<unsigned long long>(now.readRequests),
                static_cast<unsigned long long>(now.writeRequests),
                Bytes(static_cast<double>(now.bytesRead)).c_str(),
                Bytes(static_cast<double>(now.bytesWritten)).c_str(), Rate(moved, seconds).c_str());
  std::string text = line;
  if (tally.away == 1) {
    const double wait = std::chrono::duration<double>(tally.retryAt - time).count();
    char retry[64];
    std::snprintf(retry, sizeof retry, "; trying again in %.0f s", std::max(wait, 0.0));
    text += tally.connecting ? " | connecting to " + tally.firstAway
                             : " | lost " + tally.firstAway + retry;
  } else if (tally.away > 1) {
    text += " | " + std::to_string(tally.away) + " devices lost, reconnecting";
  }
  if (links > 1) {
    text += " | " + std::to_string(links - static_cast<size_t>(tally.away)) + "/" +
            std::to_string(links) + " devices";
  }
  if (!note_.empty()) text += " | " + note_;
  return text;
}

void StatusLine::Update(const std::vector<std::unique_ptr<ShareLink>>& links) {
  if (!live_) return;
  std::lock_guard<std::mutex> hold(lock_);
  const Tally tally = Count(links);
  const Clock::time_point time = Clock::now();
  const double seconds = std::chrono::duration<double>(time - lastTime_).count();
  if (seconds < 0.9) return;
  std::string text = Compose(tally, links.size(), seconds, time);
  const size_t columns = static_cast<size_t>(LineColumns());
  if (text.size() > columns) text.resize(columns);
  Say(stderr, "\r%-*s", static_cast<int>(columns), text.c_str());
  std::fflush(stderr);
  last_ = tally.statistics;
  lastTime_ = time;
}

void StatusLine::Tell(const std::string& message) {
  std::lock_guard<std::mutex> hold(lock_);
  if (live_) Say(stderr, "\r%-*s\r", LineColumns(), "");
  Say(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  lastTime_ = Clock::time_point{};
}

void StatusLine::Interject(const std::function<void()>& write) {
  std::lock_guard<std::mutex> hold(lock_);
  ClearLocked();
  write();
}

void StatusLine::ClearLocked() {
  if (live_) Say(stderr, "\r%-*s\r", LineColumns(), "");
  lastTime_ = Clock::time_point{};
}

void StatusLine::SetNote(const std::string& note) {
  std::lock_guard<std::mutex> hold(lock_);
  note_ = note;
}

void StatusLine::Finish() {
  if (live_) Say(stderr, "\n");
}

}  // namespace mirrane::share
