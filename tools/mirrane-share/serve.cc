#include "serve.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "advice.h"
#include "console.h"
#include "exit_status.h"
#include "image_facts.h"
#include "medium_watch.h"
#include "progress.h"
#include "report.h"
#include "system_text.h"

namespace mirrane::share {
namespace {

// How often the live status line is rewritten.
constexpr int kStatusRefreshMilliseconds = 1000;
// How long Ctrl-C waits for the shares to close before the process ends without them.
constexpr int kStopMilliseconds = 2500;

// The closing line of a share: who ended it, how long it took and what it moved.
void PrintSummary(bool byUser, double seconds, const MirraneStatistics& total,
                  uint64_t failedRequests, int losses) {
  const std::string failures = failedRequests == 0
                                   ? ""
                                   : ", " + std::to_string(failedRequests) + " of the " +
                                         std::to_string(total.readRequests + total.writeRequests) +
                                         " requests failed";
  const std::string lost = losses == 0 ? ""
                                       : "; the connection was lost " + std::to_string(losses) +
                                             (losses > 1 ? " times" : " time");
  Say(stderr,
      "%s after %.1f s: %llu read requests (%s), %llu write requests (%s)%s, %s on "
      "average%s.\n",
      byUser ? "Closed" : "The device ended the connection", seconds,
      static_cast<unsigned long long>(total.readRequests),
      Bytes(static_cast<double>(total.bytesRead)).c_str(),
      static_cast<unsigned long long>(total.writeRequests),
      Bytes(static_cast<double>(total.bytesWritten)).c_str(), failures.c_str(),
      Rate(static_cast<double>(total.bytesRead + total.bytesWritten), seconds).c_str(),
      lost.c_str());
}

// What the links add up to once they ended.
struct Outcome {
  MirraneStatistics total{};
  uint64_t failedRequests = 0;
  int losses = 0;
  // The exit status of the first link that ended failing.
  int failed = exit_status::kSuccess;
  // The devices that were never served, and the status of the first of them: its failure's, or
  // that of an interrupt that came while it was still being connected.
  std::string neverServed;
  int neverServedStatus = exit_status::kSuccess;
  bool served = false;
};

Outcome Tally(const std::vector<std::unique_ptr<ShareLink>>& links) {
  Outcome outcome;
  for (const auto& link : links) {
    const ShareLink::Snapshot snapshot = link->snapshot();
    AddStatistics(snapshot.statistics, &outcome.total);
    outcome.failedRequests += snapshot.failedRequests;
    outcome.losses += snapshot.losses;
    outcome.served = outcome.served || snapshot.served;
    const bool ended = snapshot.state == ShareLink::State::kEnded;
    if (outcome.failed == exit_status::kSuccess && ended &&
        snapshot.exitStatus != exit_status::kSuccess) {
      outcome.failed = snapshot.exitStatus;
    }
    if (!snapshot.served) {
      outcome.neverServed += (outcome.neverServed.empty() ? "" : ", ") + link->name();
      if (outcome.neverServedStatus == exit_status::kSuccess) {
        outcome.neverServedStatus = ended && snapshot.exitStatus != exit_status::kSuccess
                                        ? snapshot.exitStatus
                                        : exit_status::kNothingShared;
      }
    }
  }
  return outcome;
}

// The share's loop and its end, on the main thread.
class Server {
 public:
  Server(const Options& options, const std::vector<std::unique_ptr<ShareLink>>& links,
         DiscSet* discs, ShareSettings* settings, StatusLine* status,
         const std::atomic<bool>& interrupted)
      : options_(options),
        links_(links),
        discs_(discs),
        settings_(settings),
        status_(status),
        interrupted_(interrupted),
        changing_(discs->size() > 1),
        watches_(links.size()),
        watchedLosses_(links.size(), -1),
        sources_(links.size(), SourceWatch(settings->entry().name())) {}

  int Run() {
    const Clock::time_point start = Clock::now();
    // Woken at once by Ctrl-C, a link's change and a request for the next disc; the time-out
    // only brings the status line up to date.
    const int refresh = status_->live() || !options_.drive.empty() || !options_.image.empty()
                            ? kStatusRefreshMilliseconds
                            : -1;
    for (bool first = true;; first = false) {
      if (!first) WaitForEvents(refresh);
      PumpNotifications();
      if (interrupted_.load() || !Step()) break;
    }
    const bool byUser = interrupted_.load();
    // What the image's source cost up to the end is counted before the links close.
    for (size_t i = 0; i < links_.size() && !options_.image.empty(); ++i) {
      links_[i]->WithServingContext([&](ExtractionContext* context) { sources_[i].Poll(context); });
    }
    const bool stuck = !StopLinks();
    const Outcome outcome = Tally(links_);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    status_->Finish();
    if (outcome.served) {
      PrintSummary(byUser, seconds, outcome.total, outcome.failedRequests, outcome.losses);
    }
    const int exitStatus = ExitStatus(outcome, byUser);
    if (stuck) {
      // The attempts still running hold contexts that are not given back in order; the process
      // ends without waiting for them.
      std::fflush(stderr);
      std::_Exit(exitStatus);
    }
    return exitStatus;
  }

 private:
  // One pass over the links; false once every link has ended.
  bool Step() {
    size_t ended = 0;
    size_t serving = 0;
    for (const auto& link : links_) {
      const ShareLink::State state = link->snapshot().state;
      ended += state == ShareLink::State::kEnded ? 1 : 0;
      serving += state == ShareLink::State::kServing ? 1 : 0;
    }
    if (ended == links_.size()) return false;
    if (changing_ && !announced_ && serving > 0) AnnounceDiscs();
    ChangeDiscs();
    PollSources();
    PollMedia();
    status_->Update(links_);
    return true;
  }

  // Tells which disc of the set is in, and how to ask for the next one, once a link serves.
  void AnnounceDiscs() {
    announced_ = true;
    TakeNextDiscRequests();  // what came while connecting is no request for this disc
    const std::string hint = NextDiscRequestHint();
    status_->Tell("In now: " + discs_->Describe() + ". Next disc: " +
                  (hint.empty() ? "cannot be asked for without a console" : hint) + ".");
  }

  // Puts in the next disc once for each request since the last pass.
  void ChangeDiscs() {
    for (int requests = changing_ ? TakeNextDiscRequests() : 0; requests > 0; --requests) {
      if (!PutInNextDisc()) {
        changing_ = false;
        break;
      }
    }
  }

  // Puts in the next disc of the set on every device that is connected, and says which disc is
  // in. A device that is away gets the disc that is in when it comes back. False when a device
  // can never change the medium.
  bool PutInNextDisc() {
    const std::string next = discs_->next();
    int failed = 0;
    int changed = 0;
    for (const auto& link : links_) {
      link->WithServingContext([&](ExtractionContext* context) {
        const int result = discs_->PutNextOn(context);
        if (result != 0) {
          failed = result;
        } else {
          ++changed;
        }
      });
    }
    if (changed > 0 || failed == 0) {
      discs_->Advance();
      settings_->SetCurrentDisc(discs_->current());
    }
    if (failed != 0) {
      status_->Interject(
          [&] { Failure("cannot put in " + next, failed, DiscChangeAdvice(failed, next)); });
    }
    status_->Tell((changed > 0 || failed == 0 ? "In now: " : "Still in: ") + discs_->Describe() +
                  ".");
    return failed != MIRRANE_E_DEVICE_NOT_SUPPORTED;
  }

  // An image's source behind a connection is followed through its drops, link by link; the
  // status line says while one is away.
  void PollSources() {
    for (size_t i = 0; i < links_.size() && !options_.image.empty(); ++i) {
      std::string told;
      links_[i]->WithServingContext(
          [&](ExtractionContext* context) { told = sources_[i].Poll(context); });
      if (!told.empty()) status_->Tell(told);
    }
    bool sourceAway = false;
    for (const SourceWatch& source : sources_) sourceAway = sourceAway || source.away();
    status_->SetNote(sourceAway ? "image source lost, reconnecting" : "");
  }

  // Drives only: an image's medium changes on request (the next disc), never by itself. Each
  // connection of a link has its own watch.
  void PollMedia() {
    for (size_t i = 0; i < links_.size() && !options_.drive.empty(); ++i) {
      const int losses = links_[i]->snapshot().losses;
      std::string change;
      links_[i]->WithServingContext([&](ExtractionContext* context) {
        if (!watches_[i] || watchedLosses_[i] != losses) {
          watches_[i] = std::make_unique<MediumWatch>(context, options_.drive);
          watchedLosses_[i] = losses;
        }
        change = watches_[i]->Poll();
      });
      if (!change.empty()) status_->Tell(change);
    }
  }

  // Stops the links and waits for them; false when one is still inside an attempt to connect
  // when the wait ends (it ends when the attempt's time limit does: the user who pressed Ctrl-C
  // does not wait for it).
  bool StopLinks() {
    for (const auto& link : links_) link->Stop();
    bool stuck = false;
    const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(kStopMilliseconds);
    for (const auto& link : links_) {
      const auto left =
          std::max(std::chrono::milliseconds(0),
                   std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now()));
      stuck = !link->Join(left) || stuck;
    }
    return !stuck;
  }

  // Tells what the share did not serve, and gives the exit status of the whole share.
  int ExitStatus(const Outcome& outcome, bool byUser) const {
    uint64_t sourceFailures = 0;
    for (const SourceWatch& source : sources_) sourceFailures += source.failedTransfers();
    int failed = outcome.failed;
    if (sourceFailures > 0) {
      // The device got errors for these: the share did not serve all it was asked.
      Say(stderr,
          "mirrane-share: %llu requests failed: the source of %s was away and did not come back "
          "in time\n",
          static_cast<unsigned long long>(sourceFailures), settings_->entry().name().c_str());
      if (failed == exit_status::kSuccess) failed = exit_status::kLocalDrive;
      byUser = false;
    }
    int exitStatus = byUser ? exit_status::kSuccess : failed;
    if (!outcome.served) {
      // Nothing was shared: the interrupt, or else the failure that was told.
      exitStatus = byUser ? exit_status::kNothingShared : outcome.neverServedStatus;
      if (byUser) Say(stderr, "mirrane-share: interrupted before anything was shared\n");
    } else if (!outcome.neverServed.empty()) {
      Say(stderr, "mirrane-share: never shared with %s\n", outcome.neverServed.c_str());
      exitStatus = outcome.neverServedStatus;
    }
    return exitStatus;
  }

  const Options& options_;
  const std::vector<std::unique_ptr<ShareLink>>& links_;
  DiscSet* const discs_;
  ShareSettings* const settings_;
  StatusLine* const status_;
  const std::atomic<bool>& interrupted_;
  bool changing_;
  bool announced_ = false;
  std::vector<std::unique_ptr<MediumWatch>> watches_;
  std::vector<int> watchedLosses_;
  std::vector<SourceWatch> sources_;
};

}  // namespace

int Serve(const Options& options, const std::vector<std::unique_ptr<ShareLink>>& links,
          DiscSet* discs, ShareSettings* settings, StatusLine* status,
          const std::atomic<bool>& interrupted) {
  return Server(options, links, discs, settings, status, interrupted).Run();
}

}  // namespace mirrane::share
