// The part of the device that keeps an export through a lost library connection: the wait for
// a library to come back, the check that it brings the same medium, and the pings that find a
// library that went silent.
#include <chrono>
#include <cstdio>

#include "device/core/device_app.h"
#include "device/core/log.h"

namespace mirrane::device {
namespace {

std::string SecondsText(std::chrono::steady_clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
  return text;
}

}  // namespace

std::shared_ptr<DeviceSession> DeviceApp::SessionOf(Share* share) const {
  std::lock_guard<std::mutex> hold(sharesMutex_);
  return share->session;
}

bool DeviceApp::AwaitsReturnLocked(uint8_t virtualDrive) const {
  for (const auto& share : shares_) {
    if (share->virtualDrive == virtualDrive && share->waiting && !share->returning &&
        exports_[virtualDrive] == share->drive) {
      return true;
    }
  }
  return false;
}

void DeviceApp::HandBackLocked(uint8_t virtualDrive, std::shared_ptr<DeviceSession> session) {
  for (const auto& share : shares_) {
    if (share->virtualDrive == virtualDrive && share->waiting && !share->returning) {
      share->returning = std::move(session);
      sharesChanged_.notify_all();
      return;
    }
  }
}

std::optional<MediumEdges> DeviceApp::EdgesOf(DeviceSession& session, uint8_t virtualDrive,
                                              std::chrono::seconds time) {
  const std::optional<Announcement> announcement = session.Drive(virtualDrive);
  if (!announcement) return std::nullopt;
  return ReadMediumEdges(session, *announcement, std::chrono::steady_clock::now() + time);
}

void DeviceApp::RecordMedium(Share* share, const std::shared_ptr<DeviceSession>& session) {
  const std::string name = ExportName(share->virtualDrive);
  std::optional<MediumEdges> edges = EdgesOf(*session, share->virtualDrive, kEdgeReadTimeUnderLoad);
  if (!edges) {
    // Without its edges the medium cannot be recognised: a library that comes back after a loss
    // is taken for a medium change.
    share->drive->medium().Clear();
    Log::Verbose(name + ": cannot read the medium's first and last blocks");
    return;
  }
  share->drive->medium().Set(std::move(*edges));
  Log::Verbose(name + ": medium " + share->drive->medium().Describe());
}

void DeviceApp::PingIfIdle(Share* share, const std::shared_ptr<DeviceSession>& session) {
  if (config_.deadPeerSeconds <= 0) return;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto limit = std::chrono::seconds(config_.deadPeerSeconds);
  const auto interval = std::max<Clock::duration>(std::chrono::seconds(1), limit / 3);
  if (share->ping) {
    const int outcome = share->ping->load();
    if (outcome == 1) {
      if (now - share->pingSent < limit) return;
      Log::Notice(ExportName(share->virtualDrive) + ": the library did not answer a ping within " +
                  SecondsText(now - share->pingSent) + "; its connection is taken for lost");
      session->Close();
      return;
    }
    share->pinger.join();
    share->ping.reset();
  }
  // Requests under way tell by themselves whether the library answers.
  if (share->drive->requestsInProgress() > 0) return;
  const Clock::time_point lastHeard = std::max(share->drive->lastRequestEnded(), share->pingSent);
  if (now - lastHeard < interval) return;
  auto ping = std::make_shared<std::atomic<int>>(1);
  share->ping = ping;
  share->pingSent = now;
  share->pinger = std::thread([session, ping] { ping->store(session->Ping() ? 2 : 3); });
}

bool DeviceApp::AwaitReturn(Share* share) {
  using Clock = std::chrono::steady_clock;
  const std::string name = ExportName(share->virtualDrive);
  const std::shared_ptr<DeviceSession> lost = SessionOf(share);
  const std::string why = lost->error();
  const Clock::time_point lostAt = Clock::now();
  // A library that announced no medium and then closed has ended the share on purpose (the
  // user stopped it): nobody comes back for its clients. The drive's last announcement is read
  // from the session, so that one received together with the end of the stream counts too.
  const std::optional<Announcement> last = lost->Drive(share->virtualDrive);
  const bool ended = last && last->noMedium();
  // A connection the device ended itself (a refused announcement) does not come back either.
  const auto wait =
      share->endedHere || ended ? std::chrono::milliseconds(0) : config_.wait.exportWait;
  std::shared_ptr<DeviceSession> session;
  {
    std::unique_lock<std::mutex> hold(sharesMutex_);
    if (wait.count() > 0) {
      share->drive->link().Lost(lost);
      Log::Notice(name + ": the library's connection was lost" +
                  (why.empty() ? "" : " (" + why + ")") + "; requests wait up to " +
                  SecondsText(wait) + " for it to come back");
      share->waiting = true;
      sharesChanged_.notify_all();  // an announcement of this drive may be waiting for it
      sharesChanged_.wait_until(hold, lostAt + wait,
                                [&] { return stopping_.load() || share->returning != nullptr; });
      share->waiting = false;
      session = std::move(share->returning);
    }
    if (stopping_.load()) return false;
    if (!session) {
      exports_[share->virtualDrive] = nullptr;
      sharesChanged_.notify_all();
    } else {
      share->session = session;  // what DropConnections and Stop end from now on
    }
  }
  if (!session) {
    share->drive->link().End();
    const std::string cause = share->endedHere ? ": the device ended the connection"
                              : ended          ? ": the library ended the share"
                                               : ": the library closed the connection";
    Log::Notice(name +
                (wait.count() > 0
                     ? ": no library came back within " + SecondsText(wait)
                     : cause + " (" + share->peer + (why.empty() ? "" : "; " + why) + ")") +
                "; the export is withdrawn");
    return false;
  }
  const std::string after = SecondsText(Clock::now() - lostAt);
  // Only the user who shared the medium may take its clients back: another user's drive with
  // the same edges is another medium for them. (The device asks for no client certificate, so
  // the user is all there is of the library's identity.)
  const bool sameUser = session->handshake().user == lost->handshake().user;
  const std::optional<MediumEdges> edges =
      sameUser ? EdgesOf(*session, share->virtualDrive) : std::nullopt;
  if (edges && share->drive->medium().Same(*edges)) {
    share->drive->link().Return(session);
    Log::Notice(name + ": the library is back after " + after + " with the same medium (" +
                share->drive->medium().Describe() + "); waiting requests go on");
    return true;
  }
  // Another medium (or one that cannot be read): the clients of before must not see its blocks
  // as if they were the old medium's. Their requests fail; new connections get the new medium.
  const std::string before = share->drive->medium().Describe();
  auto fresh = std::make_shared<DriveExport>(session, share->virtualDrive, !config_.refuseWrite,
                                             config_.wait);
  const std::shared_ptr<DriveExport> old = share->drive;
  {
    std::lock_guard<std::mutex> hold(sharesMutex_);
    exports_[share->virtualDrive] = fresh;
    share->drive = fresh;
  }
  old->link().End();
  RecordMedium(share, session);
  Log::Notice(name + ": " +
              (sameUser ? std::string("the library")
                        : "another user's library (\"" + Log::Printable(session->handshake().user) +
                              "\")") +
              " came back after " + after + " with another medium (" + before + " before, " +
              share->drive->medium().Describe() +
              " now): a medium change; the requests of before fail with EIO");
  return true;
}

}  // namespace mirrane::device
