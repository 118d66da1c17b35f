/*
 * Runs a listener that accepts library connections and turns each accepted one into an export
 * looked up by name, at most one per virtual drive. Connections pass from the server's handshake,
 * where Judge can refuse the announcement, to ConnectionLoop, which logs them and has Attach build
 * a share with its own watcher thread. The watcher applies later announcements until the
 * connection ends, then waits for a return or finishes. Threads meet at exports_ and shares_, both
 * under sharesMutex_, and stopping_ tells the loops to end. Once Stop has run, the object cannot
 * be started again, since nothing clears stopping_.
 */
#include "device/nbdkit-plugin/device_app.h"

#include <algorithm>

#include "tools/common/host_port.h"
#include "device/nbdkit-plugin/log.h"

namespace mirrane::device {

DeviceApp::DeviceApp(DeviceAppConfig config) : config_(std::move(config)) {}

DeviceApp::~DeviceApp() {
  Stop();
}

bool DeviceApp::Start(std::string* error) {
  DeviceConfig device;
  device.address = config_.listenHost;
  device.port = config_.listenPort;
  if (!config_.certificateFile.empty()) {
    TlsIdentity identity;
    identity.certificateFile = config_.certificateFile;
    identity.privateKeyFile = config_.keyFile;
    device.tls = identity;
  }
  device.versionLine = VersionLine(1, config_.versionMinor);
  // Both callbacks capture this, so the server must not outlive the app; Stop resets server_
  // before the members are destroyed.
  device.checkCredentials = [this](std::string_view name, std::string_view password) {
    return config_.users.Check(name, password);
  };
  device.judgeAnnouncement = [this](const Announcement& announcement) {
    return Judge(announcement);
  };
  device.allowWrite = !config_.refuseWrite;
  device.deadPeerSeconds = config_.deadPeerSeconds;
  server_ = DeviceServer::Start(device, error);
  if (!server_) return false;
  Log::Notice("listening for the library on " +
              tools::JoinHostPort(config_.listenHost, server_->port()) +
              (device.tls ? " (TLS)" : " (plain TCP)") + ", as a 1.0" +
              std::to_string(config_.versionMinor) + " device" +
              (config_.refuseWrite ? ", refusing write support" : ""));
  // Started last because ConnectionLoop uses server_ without testing it. On a failed Start no
  // thread exists, and Stop copes with that through its joinable and null checks.
  connectionThread_ = std::thread([this] { ConnectionLoop(); });
  return true;
}

// Only the first call does the work; a later or concurrent one returns at once, possibly before
// the first has finished.
void DeviceApp::Stop() {
  if (stopping_.exchange(true)) return;
  {
    // The flag is set before the mutex is taken, so a waiter that tests it under sharesMutex_
    // either sees it or is already waiting when the notify comes.
    std::lock_guard<std::mutex> hold(sharesMutex_);
    sharesChanged_.notify_all();
  }
  // Joined before shares_ is emptied: after this no Attach can add a share that would be missed
  // below.
  if (connectionThread_.joinable()) connectionThread_.join();
  if (server_) server_->Stop();
  std::vector<std::unique_ptr<Share>> shares;
  {
    std::lock_guard<std::mutex> hold(sharesMutex_);
    // Moved out so that the quits, waits and joins below run without sharesMutex_, which other
    // threads may need in order to finish.
    shares.swap(shares_);
  }
  for (auto& share : shares) {
    // Tell the library that the device goes away, then end the connection.
    const std::shared_ptr<DeviceSession> session = SessionOf(share.get());
    session->Quit(0);
    session->WaitForClose(2000);
    session->Close();
    if (share->watcher.joinable()) share->watcher.join();
  }
  {
    std::lock_guard<std::mutex> hold(sharesMutex_);
    exports_.fill(nullptr);
  }
  server_.reset();
}

int DeviceApp::DropConnections(bool quitFirst) {
  std::vector<std::shared_ptr<DeviceSession>> sessions;
  {
    std::lock_guard<std::mutex> hold(sharesMutex_);
    for (const auto& share : shares_) {
      // Sessions are only collected under the lock and ended after it is released; the shared
      // pointers keep them alive meanwhile. The count returned covers those connected at this
      // moment.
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

// Returning nullopt raises no objection. With kVirtualDrives at 2, positions 0 and 1 go on to the
// check for an occupied slot, while 2 and above are refused first, which also keeps the index into
// exports_ in range.
std::optional<StatusReply> DeviceApp::Judge(const Announcement& announcement) {
  std::string name = ExportName(announcement.virtualDrive);
  if (announcement.virtualDrive >= kVirtualDrives) {
    Log::Notice("refusing an announcement of virtual drive " +
                std::to_string(announcement.virtualDrive) + ": this device has drive1 and drive2");
    return Refusal(kReasonNoSuchDrive);
  }
  std::lock_guard<std::mutex> hold(sharesMutex_);
  // An occupied slot is no obstacle while its share awaits a return. Nothing is reserved here, so
  // two announcements can both pass, and Attach has to check again.
  if (exports_[announcement.virtualDrive] && !AwaitsReturnLocked(announcement.virtualDrive)) {
    Log::Notice("refusing an announcement of " + name +
                ": another connection already shares that drive");
    return Refusal(kReasonNoSuchDrive);
  }
  return std::nullopt;
}

void DeviceApp::LogHandshake(const DeviceConnection& connection) const {
  const HandshakeRecord& record = connection.handshake;
  std::string text = "library connection";
  if (record.loginReceived) text += " of user \"" + record.user + "\"";
  if (!record.libraryVersionLine.empty()) {
    std::string version = record.libraryVersionLine;
    // The version line can end in a newline, which would split the log entry.
    if (!version.empty() && version.back() == '\n') version.pop_back();
    text += " (" + version + ")";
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
    Log::Error(text);
  }
}

void DeviceApp::ConnectionLoop() {
  while (!stopping_.load()) {
    // The wait is bounded so that stopping_ is looked at again even when no library connects.
    std::unique_ptr<DeviceConnection> connection = server_->WaitForConnection(200);
    if (!connection) continue;
    LogHandshake(*connection);
    if (connection->session) Attach(std::move(connection->session));
  }
}

void DeviceApp::Attach(std::unique_ptr<DeviceSession> session) {
  // Requires a session whose handshake holds an announcement; the optional is dereferenced
  // unchecked.
  const uint8_t virtualDrive = session->handshake().announcement->virtualDrive;
  std::shared_ptr<DeviceSession> shared(std::move(session));
  // What tells this medium from another after a loss, known before any client reads it.
  const std::optional<MediumEdges> edges = EdgesOf(*shared, virtualDrive);
  std::lock_guard<std::mutex> hold(sharesMutex_);
  if (virtualDrive < kVirtualDrives && exports_[virtualDrive] && AwaitsReturnLocked(virtualDrive)) {
    HandBackLocked(virtualDrive, std::move(shared));
    return;
  }
  if (virtualDrive >= kVirtualDrives || exports_[virtualDrive]) {
    // Two announcements of one drive raced through their handshakes.
    Log::Notice("closing a second connection for " + ExportName(virtualDrive));
    shared->Quit(0);
    shared->Close();
    return;
  }
  // Shares that ended before are finished with.
  for (auto it = shares_.begin(); it != shares_.end();) {
    // A share has ended when its drive's slot no longer holds its own export, whether the slot is
    // empty or taken by another. Its watcher is joined before the erase, because it uses the Share
    // through a raw pointer and destroying a joinable std::thread terminates the process.
    if (exports_[(*it)->virtualDrive] != (*it)->drive) {
      if ((*it)->watcher.joinable()) (*it)->watcher.join();
      it = shares_.erase(it);
    } else {
      ++it;
    }
  }
  auto share = std::make_unique<Share>();
  share->virtualDrive = virtualDrive;
  share->session = shared;
  share->drive = std::make_shared<DriveExport>(shared, virtualDrive, config_.wait);
  if (edges) share->drive->medium().Set(*edges);
  // From here Find can hand the export out, once the lock is released; the medium's edges are
  // already set by then.
  exports_[virtualDrive] = share->drive;
  Log::Notice(ExportName(virtualDrive) + " is exported");
  // Moving the unique_ptr into shares_, or growing that vector, leaves the Share where it is, so
  // the watcher's pointer stays valid until the share is erased or Stop drops it.
  Share* raw = share.get();
  share->watcher = std::thread([this, raw] { Watch(raw); });
  shares_.push_back(std::move(share));
}

// Each pass of the outer loop serves one connection, and the session is fetched anew each time so
// that a replacement is picked up. The inner loop ends on a stop or a lost connection.
void DeviceApp::Watch(Share* share) {
  const std::string name = ExportName(share->virtualDrive);
  do {
    const std::shared_ptr<DeviceSession> session = SessionOf(share);
    while (!stopping_.load()) {
      Announcement announcement;
      if (session->WaitForAnnouncement(200, &announcement)) {
        if (announcement.virtualDrive != share->virtualDrive) {
          Log::Notice(name + ": ignoring an announcement for " +
                      ExportName(announcement.virtualDrive) + " on its connection");
        } else {
          share->drive->MediumChanged(announcement);
          Log::Notice(announcement.noMedium()
                          ? name +
                                ": medium removed; reads and writes fail until a medium is "
                                "announced"
                          : name + ": medium announced: " + DescribeAnnouncement(announcement));
          RecordMedium(share, session);
        }
      }
      // Tested after the wait, so an announcement delivered by that wait is still applied when the
      // connection has just ended.
      if (!session->connected()) break;
      PingIfIdle(share, session);
    }
    // The pinger belongs to the connection that ended; it is joined before ping is cleared and
    // before another pass can begin.
    if (share->pinger.joinable()) share->pinger.join();
    share->ping.reset();
  } while (!stopping_.load() && AwaitReturn(share));
}

std::shared_ptr<DriveExport> DeviceApp::Find(const std::string& name) const {
  std::lock_guard<std::mutex> hold(sharesMutex_);
  for (const auto& drive : exports_) {
    // The caller gets shared ownership, so the export object stays valid even if its slot is
    // cleared right after the lock is released.
    if (drive && drive->name() == name) return drive;
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> DeviceApp::Exports() const {
  std::vector<std::shared_ptr<DriveExport>> drives;
  {
    std::lock_guard<std::mutex> hold(sharesMutex_);
    for (const auto& drive : exports_) {
      // Copying the pointers keeps the lock short: names and descriptions are asked for after it
      // is released. Slot order puts position 0 first, and empty slots are left out.
      if (drive) drives.push_back(drive);
    }
  }
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& drive : drives) list.emplace_back(drive->name(), drive->description());
  return list;
}

}  // namespace mirrane::device
