/*
 * Accepts library connections and turns each announced drive into an export that clients can look
 * up. A connection thread collects finished handshakes and gives each session to an attach thread,
 * which publishes the drive and starts a watcher for it. The watcher handles later announcements,
 * pings and the wait after a loss. Exports and shares are guarded by sharesMutex_, the user table
 * by a lock of its own. An app runs once: stopping_ is never cleared, so a Start after Stop would
 * leave the connection loop ending at once.
 */
#include "device/core/device_app.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "base/host_port.h"
#include "device/core/log.h"

namespace mirrane::device {

DeviceApp::DeviceApp(DeviceAppConfig config) : config_(std::move(config)) {}

DeviceApp::~DeviceApp() {
  Stop();
}

bool DeviceApp::Start(std::string* error) {
  DeviceConfig device;
  device.address = config_.listenHost;
  device.port = config_.listenPort;
  // Without a certificate path device.tls stays unset, and the listener speaks plain TCP.
  if (!config_.certificateFile.empty()) {
    TlsIdentity identity;
    identity.certificateFile = config_.certificateFile;
    identity.privateKeyFile = config_.keyFile;
    device.tls = identity;
  }
  // A versionMinor of 2 gives "ZOLAN MSP 01.02\n".
  device.versionLine = VersionLine(1, config_.versionMinor);
  // Must be in place before DeviceServer::Start, since the login callback below may run as soon as
  // the server does.
  users_ = std::make_shared<const UserTable>(std::move(config_.users));
  // The lock covers only the copy of the pointer. Password checks then run side by side,
  // ReplaceUsers never waits for one, and the copy keeps the old table alive until its check is
  // done. Capturing `this` is sound because Stop, which the destructor calls, ends the server
  // first.
  device.checkCredentials = [this](std::string_view name, std::string_view password) {
    std::shared_ptr<const UserTable> users;
    {
      std::lock_guard<std::mutex> hold(usersLock_);
      users = users_;
    }
    return users->Check(name, password);
  };
  // Judge may block for up to kHolderGrace on the server's thread, and that time counts towards
  // the handshake timeout.
  device.judgeAnnouncement = [this](const Announcement& announcement) {
    return Judge(announcement);
  };
  device.allowWrite = !config_.refuseWrite;
  device.deadPeerSeconds = config_.deadPeerSeconds;
  device.handshakeTimeoutMilliseconds = config_.handshakeTimeoutSeconds * 1000;
  device.replyTimeoutMilliseconds = config_.requestTimeoutSeconds * 1000;
  device.maxHandshakes = config_.maxHandshakes;
  device.maxHandshakesPerNetwork = config_.maxHandshakesPerNetwork;
  device.maxHandshakesPerAddress = config_.maxHandshakesPerAddress;
  device.handshakesPerAddressPerSecond = config_.handshakesPerAddressPerSecond;
  // Fills an optional, so the login throttle is on here even with default limits, while a bare
  // DeviceConfig has none.
  device.loginLimits = config_.login;
  device.onRefused = [](const std::string& peer, const std::string& why) {
    if (peer.empty()) {
      Log::Limited("failed accepts", true, why);
    } else {
      Log::Limited("connections closed at once", true,
                   "library connection from " + peer + ": " + why);
    }
  };
  server_ = DeviceServer::Start(device, error);
  if (!server_) return false;
  Log::Notice("listening for the library on " +
              base::JoinHostPort(config_.listenHost, server_->port()) +
              (device.tls ? " (TLS)" : " (plain TCP)") + ", as a 1.0" +
              std::to_string(config_.versionMinor) + " device" +
              (config_.refuseWrite ? ", refusing write support" : ""));
  try {
    // Started after server_ is set, because the loop uses it without a check.
    connectionThread_ = std::thread([this] { ConnectionLoop(); });
  } catch (const std::system_error& failure) {
    *error = std::string("cannot start a thread: ") + failure.what();
    // Without the loop nobody would collect connections, so the listener goes too and devicePort()
    // returns 0 again.
    server_.reset();
    return false;
  }
  return true;
}

// Meant for after Start, which sets users_ from the configuration and would overwrite an earlier
// table. The new table is built before the lock is taken, so logins wait only for a pointer swap.
void DeviceApp::ReplaceUsers(UserTable users) {
  auto fresh = std::make_shared<const UserTable>(std::move(users));
  std::lock_guard<std::mutex> hold(usersLock_);
  users_ = std::move(fresh);
}

// The order matters: once the connection thread has ended, no attach can start and attaching_
// belongs to this thread; once the attaches are joined, no share can be added. Only the first call
// does the work, so the destructor may follow an explicit Stop, and the checks for null and
// joinable let it run after a failed Start.
void DeviceApp::Stop() {
  if (stopping_.exchange(true)) return;
  {
    // stopping_ is set outside the mutex. Taking it here means that a waiter which has just found
    // stopping_ false is already asleep when the notification comes; otherwise it could miss it
    // and sleep out its whole wait.
    std::lock_guard<std::mutex> hold(sharesMutex_);
    sharesChanged_.notify_all();
  }
  if (connectionThread_.joinable()) connectionThread_.join();
  if (server_) server_->Stop();
  JoinAttached(true);
  std::vector<std::unique_ptr<Share>> shares;
  {
    std::lock_guard<std::mutex> hold(sharesMutex_);
    // The watchers take sharesMutex_ themselves, so joining them while holding it would deadlock.
    // The shares are moved out and ended without the lock.
    shares.swap(shares_);
  }
  for (auto& share : shares) {
    // Tell the library that the device goes away, then end the connection.
    const std::shared_ptr<DeviceSession> session = SessionOf(share.get());
    session->Quit(0);
    // Each share is given up to 2 seconds in turn, so two silent libraries can hold Stop for about
    // 4.
    session->WaitForClose(2000);
    session->Close();
    if (share->watcher.joinable()) share->watcher.join();
  }
  {
    std::lock_guard<std::mutex> hold(sharesMutex_);
    // Find and Exports may still be called from other threads, hence the lock. Clients that
    // already hold an export keep their reference.
    exports_.fill(nullptr);
  }
  server_.reset();
  Log::FlushSummaries(true);
}

// Sessions are collected under the lock and ended outside it, so a slow quit does not hold up Find
// or the watchers. Shares already waiting for a library have no connected session and are not
// counted. With an exportWait above 0, a drive with a medium stays exported and waits for its
// library to return.
int DeviceApp::DropConnections(bool quitFirst) {
  std::vector<std::shared_ptr<DeviceSession>> sessions;
  {
    std::lock_guard<std::mutex> hold(sharesMutex_);
    for (const auto& share : shares_) {
      if (share->session && share->session->connected()) sessions.push_back(share->session);
    }
  }
  // The watchers see the sessions end and withdraw their exports.
  for (const auto& session : sessions) {
    if (quitFirst) session->Quit(0);
    session->Close();
  }
  return static_cast<int>(sessions.size());
}

// Nullopt means no objection; the server then applies allowWrite. Runs on the server's threads,
// several at once.
std::optional<StatusReply> DeviceApp::Judge(const Announcement& announcement) {
  std::string name = ExportName(announcement.virtualDrive);
  // Must come before exports_ is indexed: positions 0 and 1 exist, 2 is the first refused.
  if (announcement.virtualDrive >= kVirtualDrives) {
    Log::Notice("refusing an announcement of virtual drive " +
                std::to_string(announcement.virtualDrive) + ": this device has drive1 and drive2");
    return Refusal(kReasonNoSuchDrive);
  }
  const uint8_t drive = announcement.virtualDrive;
  std::unique_lock<std::mutex> hold(sharesMutex_);
  // A library that restarts announces its drive again at once, maybe before the device has
  // seen its old connection end: the drive's holder is given a moment to be found gone.
  const auto free = [&] { return !exports_[drive] || AwaitsReturnLocked(drive); };
  // The wait releases the mutex, which lets the holder's watcher notice the loss and mark its
  // share as waiting. That watcher looks about every 200 ms, so a restarted library usually passes
  // well before the 2 seconds are over.
  sharesChanged_.wait_for(hold, kHolderGrace, [&] { return free() || stopping_.load(); });
  if (!free()) {
    Log::Notice("refusing an announcement of " + name +
                ": another connection already shares that drive");
    return Refusal(kReasonNoSuchDrive);
  }
  // Nothing is reserved here. Two announcements may both pass, so Attach decides again under the
  // mutex.
  return std::nullopt;
}

void DeviceApp::LogHandshake(const DeviceConnection& connection) const {
  const HandshakeRecord& record = connection.handshake;
  std::string text = "library connection from " + record.peer;
  // The name comes from the peer, so it is made printable before it reaches the log.
  if (record.loginReceived) text += " of user \"" + Log::Printable(record.user) + "\"";
  if (!record.libraryVersionLine.empty()) {
    std::string_view version = record.libraryVersionLine;
    if (version.back() == '\n') version.remove_suffix(1);
    text += " (" + Log::Printable(version, 16) + ")";
  }
  if (record.loginReceived) {
    text += record.loginAccepted
                ? ": login accepted"
                : ": login refused, reason " + std::to_string(record.loginReply.reason);
  }
  if (record.announcement) {
    text += "; announces " + ExportName(record.announcement->virtualDrive) + ": " +
            DescribeAnnouncement(*record.announcement) +
            (record.announcementAccepted
                 ? ", accepted"
                 : ", refused with reason " + std::to_string(record.announcementReply.reason));
  }
  if (!connection.error.empty()) text += "; handshake ended: " + connection.error;
  if (connection.session) {
    Log::Notice(text);
  } else {
    // Anyone may fail handshakes as often as they like. Refusals of locked-out addresses are
    // counted apart, so that a flood of wrong guesses does not hide that a lockout holds.
    const bool lockedOut = record.loginReceived && !record.loginAccepted &&
                           record.loginReply.reason == kReasonNoPermission;
    Log::Limited(lockedOut ? "logins of locked-out addresses" : "failed handshakes", true, text);
  }
}

void DeviceApp::ConnectionLoop() {
  while (!stopping_.load()) {
    // The 200 ms limit lets the loop notice stopping_ and flush log summaries while no library
    // connects.
    std::unique_ptr<DeviceConnection> connection = server_->WaitForConnection(200);
    Log::FlushSummaries();
    if (!connection) continue;
    JoinAttached(false);
    if (!connection) continue;
    LogHandshake(*connection);
    if (connection->session) StartAttach(std::move(connection->session));
  }
}

// The session is shared between the attach thread and its entry in attaching_, so that
// JoinAttached can close it while Attach is still reading from it.
void DeviceApp::StartAttach(std::unique_ptr<DeviceSession> session) {
  std::shared_ptr<DeviceSession> shared(std::move(session));
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([this, shared, done] {
      Attach(shared);
      // Set last, so joining a thread whose flag is true takes hardly any time.
      done->store(true);
    });
    attaching_.push_back({std::move(thread), done, shared});
  } catch (const std::system_error& failure) {
    Log::Error("library connection from " + shared->handshake().peer + ": cannot start a thread (" +
               failure.what() + "); closing the connection");
    shared->Quit(0);
    shared->Close();
  }
}

// With `all` false only finished threads are joined, and the caller is not held up. With `all`
// true, closing the session first cuts short an edge read that could otherwise last up to
// kEdgeReadTime.
void DeviceApp::JoinAttached(bool all) {
  for (auto it = attaching_.begin(); it != attaching_.end();) {
    if (all && !it->done->load()) it->session->Close();  // the device stops: no waiting on it
    if (all || it->done->load()) {
      it->thread.join();
      it = attaching_.erase(it);
    } else {
      ++it;
    }
  }
}

// The edges are read before sharesMutex_ is taken, since that can take 10 seconds. Everything
// after runs under one hold of the mutex, so no other attach can come between the checks and the
// publishing.
void DeviceApp::Attach(std::shared_ptr<DeviceSession> shared) {
  const uint8_t virtualDrive = shared->handshake().announcement->virtualDrive;
  // What tells this medium from another after a loss, known before any client reads it.
  const std::optional<MediumEdges> edges = EdgesOf(*shared, virtualDrive);
  const std::string peer = shared->handshake().peer;
  std::lock_guard<std::mutex> hold(sharesMutex_);
  if (stopping_.load()) {
    shared->Close();
    return;
  }
  if (!shared->connected()) {
    // It went while its edges were read (or let their deadline pass).
    Log::Notice("library connection from " + peer + " ended before its drive was exported" +
                (shared->error().empty() ? "" : " (" + shared->error() + ")"));
    return;
  }
  // Tested before the duplicate case, because a waiting drive still has its export and would look
  // taken. The edges read above are dropped here: the share's watcher reads them again and
  // compares them in AwaitReturn.
  if (virtualDrive < kVirtualDrives && exports_[virtualDrive] && AwaitsReturnLocked(virtualDrive)) {
    HandBackLocked(virtualDrive, std::move(shared));
    return;
  }
  if (virtualDrive >= kVirtualDrives || exports_[virtualDrive]) {
    // Two announcements of one drive raced through their handshakes.
    Log::Notice("closing a second connection for " + ExportName(virtualDrive) + ", from " + peer);
    shared->Quit(0);
    shared->Close();
    return;
  }
  // Shares that ended before are finished with.
  for (auto it = shares_.begin(); it != shares_.end();) {
    // A share has ended when exports_ no longer points to its drive. Joining under the mutex
    // cannot deadlock, because a watcher does not take it again after withdrawing its export.
    if (exports_[(*it)->virtualDrive] != (*it)->drive) {
      if ((*it)->watcher.joinable()) (*it)->watcher.join();
      it = shares_.erase(it);
    } else {
      ++it;
    }
  }
  auto share = std::make_unique<Share>();
  share->virtualDrive = virtualDrive;
  share->peer = peer;
  share->session = shared;
  share->drive =
      std::make_shared<DriveExport>(shared, virtualDrive, !config_.refuseWrite, config_.wait);
  // A drive whose edges cannot be read is exported all the same.
  if (edges) share->drive->medium().Set(*edges);
  // Stays valid when the unique_ptr moves into shares_; a share is destroyed only after its
  // watcher is joined.
  Share* raw = share.get();
  try {
    // The watcher's first step, SessionOf, needs the mutex held here, so it cannot go on before
    // the share is listed and exported.
    share->watcher = std::thread([this, raw] { Watch(raw); });
  } catch (const std::system_error& failure) {
    Log::Error(ExportName(virtualDrive) + " of " + peer + ": cannot start a thread (" +
               failure.what() + "); closing the connection");
    shared->Quit(0);
    shared->Close();
    return;
  }
  exports_[virtualDrive] = share->drive;
  Log::Notice(ExportName(virtualDrive) + " is exported, shared by " + peer);
  shares_.push_back(std::move(share));
}

void DeviceApp::Announced(Share* share, const Announcement& announcement) {
  const std::string name = ExportName(share->virtualDrive) + " (" + share->peer + ")";
  // A library may announce as often as it likes.
  const std::string kind = "announcements on " + ExportName(share->virtualDrive);
  if (announcement.virtualDrive != share->virtualDrive) {
    Log::Limited(kind, false,
                 name + ": ignoring an announcement for " + ExportName(announcement.virtualDrive) +
                     " on its connection");
    return;
  }
  // The handshake's verdict covered only the first announcement, so a library that turns to write
  // support later is caught here.
  if (config_.refuseWrite && !announcement.readOnly) {
    // No status reply follows an announcement after the handshake: the connection ends.
    Log::Error(name + ": the library announced write support, which this device refuses; " +
               "closing the connection");
    // Makes AwaitReturn skip the wait and withdraw the export at once.
    share->endedHere = true;
    share->session->Quit(kReasonWriteNotAllowed);
    share->session->Close();
    return;
  }
  share->drive->MediumChanged(announcement);
  Log::Limited(kind, false,
               announcement.noMedium()
                   ? name + ": medium removed; reads and writes fail until a medium is announced"
                   : name + ": medium announced: " + DescribeAnnouncement(announcement));
}

// Each round of the outer loop serves one session. AwaitReturn returns true once a new session is
// in place, and SessionOf then picks it up.
void DeviceApp::Watch(Share* share) {
  do {
    const std::shared_ptr<DeviceSession> session = SessionOf(share);
    while (!stopping_.load()) {
      Announcement announcement;
      if (session->WaitForAnnouncement(200, &announcement)) {
        Announced(share, announcement);
        if (announcement.virtualDrive == share->virtualDrive && !share->endedHere) {
          // Renews the recorded edges; with those of the old medium, a library returning after a
          // loss would be compared with the wrong one.
          RecordMedium(share, session);
        }
      }
      if (!session->connected()) break;
      PingIfIdle(share, session);
    }
    // PingIfIdle assigns a new thread to pinger for the next session, and assigning over a
    // joinable std::thread terminates the process.
    if (share->pinger.joinable()) share->pinger.join();
    share->ping.reset();
  } while (!stopping_.load() && AwaitReturn(share));
}

// Also finds a drive that is waiting for its library, so new clients can still open it.
std::shared_ptr<DriveExport> DeviceApp::Find(const std::string& name) const {
  std::lock_guard<std::mutex> hold(sharesMutex_);
  for (const auto& drive : exports_) {
    if (drive && drive->name() == name) return drive;
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> DeviceApp::Exports() const {
  std::vector<std::shared_ptr<DriveExport>> drives;
  {
    std::lock_guard<std::mutex> hold(sharesMutex_);
    for (const auto& drive : exports_) {
      if (drive) drives.push_back(drive);
    }
  }
  std::vector<std::pair<std::string, std::string>> list;
  // Descriptions are built after the mutex is released, from references that keep the exports
  // alive.
  for (const auto& drive : drives) list.emplace_back(drive->name(), drive->description());
  return list;
}

}  // namespace mirrane::device
