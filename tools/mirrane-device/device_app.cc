/*
 * Connects libraries that announce virtual drives with NBD clients that use them. A connection
 * thread takes finished handshakes from the device server, and Attach turns each accepted session
 * into an NBD export with a watcher thread of its own. The watcher withdraws the export when the
 * session ends. The flags in inUse_ and the list of shares are guarded by sharesMutex_; a share
 * whose flag is cleared stays in the list until the next Attach or Stop joins its watcher.
 */
#include "tools/mirrane-device/device_app.h"

#include <algorithm>

#include "tools/mirrane-device/log.h"
#include "tools/mirrane-device/session_backend.h"

namespace mirrane::device {

// Counts from 1: position 0 is "drive1". The sum is an int, so position 255 gives "drive256" and
// does not wrap.
std::string ExportName(uint8_t virtualDrive) {
  return "drive" + std::to_string(virtualDrive + 1);
}

std::string DescribeAnnouncement(const Announcement& announcement) {
  if (announcement.noMedium()) return "no medium";
  return std::string(DeviceKindName(announcement.deviceKind)) + ", " +
         std::to_string(announcement.blockCount()) + " blocks of " +
         std::to_string(announcement.blockSize) + " bytes" +
         (Writable(announcement) ? ", writable" : ", read-only");
}

DeviceApp::DeviceApp(DeviceAppConfig config) : config_(std::move(config)) {}

DeviceApp::~DeviceApp() {
  Stop();
}

// Brings up the NBD side first, so that there is a place for exports before any library can
// connect. The connection thread starts last because it uses server_.
bool DeviceApp::Start(std::string* error) {
  if (!nbd_.Listen(config_.nbd, error)) return false;
  nbd_.Start();

  DeviceConfig device;
  device.address = config_.listen.host;
  device.port = config_.listen.port;
  if (!config_.certificateFile.empty()) {
    TlsIdentity identity;
    identity.certificateFile = config_.certificateFile;
    identity.privateKeyFile = config_.keyFile;
    device.tls = identity;
  }
  device.versionLine = VersionLine(1, config_.versionMinor);
  // Both callbacks hold a plain pointer to this object, so the server must not outlive it; Stop,
  // which the destructor calls, releases it.
  device.checkCredentials = [this](std::string_view name, std::string_view password) {
    return config_.users.Check(name, password);
  };
  device.judgeAnnouncement = [this](const Announcement& announcement) {
    return Judge(announcement);
  };
  device.allowWrite = !config_.refuseWrite;
  server_ = DeviceServer::Start(device, error);
  if (!server_) {
    // Undoes the first half, so a failed start leaves no NBD server running.
    nbd_.Stop();
    return false;
  }
  Log::Notice(std::string("listening for the library on ") + config_.listen.host + ":" +
              std::to_string(server_->port()) + (device.tls ? " (TLS)" : " (plain TCP)") +
              ", as a 1.0" + std::to_string(config_.versionMinor) + " device" +
              (config_.refuseWrite ? ", refusing write support" : ""));
  Log::Notice("NBD exports (drive1, drive2 as the library announces them) on nbd://" +
              FormatEndpoint({config_.nbd.host, nbd_.port()}) + "/");
  connectionThread_ = std::thread([this] { ConnectionLoop(); });
  return true;
}

void DeviceApp::Stop() {
  // Only the first call does the work, which lets the destructor follow an explicit Stop. The flag
  // is never reset, so an object cannot be started again afterwards.
  if (stopping_.exchange(true)) return;
  // Joined before the shares are taken, so that no Attach can add another one behind them.
  if (connectionThread_.joinable()) connectionThread_.join();
  if (server_) server_->Stop();
  std::vector<std::unique_ptr<Share>> shares;
  {
    std::lock_guard<std::mutex> hold(sharesMutex_);
    // Moved out under the lock but ended without it: a watcher may need the mutex for its last
    // step, and joining it while holding the mutex would deadlock.
    shares.swap(shares_);
  }
  for (auto& share : shares) {
    // Tell the library that the device goes away, then end the connection.
    share->session->Quit(0);
    share->session->WaitForClose(2000);
    share->session->Close();
    if (share->watcher.joinable()) share->watcher.join();
  }
  nbd_.Stop();
  server_.reset();
}

int DeviceApp::DropConnections(bool quitFirst) {
  std::vector<std::shared_ptr<DeviceSession>> sessions;
  {
    // Only copies the session pointers here; closing happens after the lock is released, since the
    // watchers need it to clear their flags.
    std::lock_guard<std::mutex> hold(sharesMutex_);
    for (const auto& share : shares_) {
      if (inUse_[share->virtualDrive]) sessions.push_back(share->session);
    }
  }
  // The watchers see the sessions end and withdraw their exports.
  for (const auto& session : sessions) {
    if (quitFirst) session->Quit(0);
    session->Close();
  }
  return static_cast<int>(sessions.size());
}

// Decides on an announcement during the handshake; no value means accepted. It reserves nothing,
// so two handshakes for one drive can both pass, and Attach checks again.
std::optional<StatusReply> DeviceApp::Judge(const Announcement& announcement) {
  std::string name = ExportName(announcement.virtualDrive);
  // Must come before the lookup in inUse_, which has only kVirtualDrives entries.
  if (announcement.virtualDrive >= kVirtualDrives) {
    Log::Notice("refusing an announcement of virtual drive " +
                std::to_string(announcement.virtualDrive) + ": this device has drive1 and drive2");
    return Refusal(kReasonNoSuchDrive);
  }
  std::lock_guard<std::mutex> hold(sharesMutex_);
  if (inUse_[announcement.virtualDrive]) {
    Log::Notice("refusing an announcement of " + name +
                ": another connection already shares that drive");
    return Refusal(kReasonNoSuchDrive);
  }
  return std::nullopt;
}

// Builds one line from whatever stages the handshake reached. A connection that produced no
// session is logged as an error.
void DeviceApp::LogHandshake(const DeviceConnection& connection) const {
  const HandshakeRecord& record = connection.handshake;
  std::string text = "library connection";
  if (record.loginReceived) text += " of user \"" + record.user + "\"";
  if (!record.libraryVersionLine.empty()) {
    std::string version = record.libraryVersionLine;
    // The line break would split the log entry.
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
    // The bounded wait lets the loop notice stopping_ without a connection arriving.
    std::unique_ptr<DeviceConnection> connection = server_->WaitForConnection(200);
    if (!connection) continue;
    // Logged before the session is moved out, because the log level depends on its presence.
    LogHandshake(*connection);
    if (connection->session) Attach(std::move(connection->session));
  }
}

// Runs on the connection thread only. The session must carry an announcement. From here the share
// and the NBD backend own it jointly.
void DeviceApp::Attach(std::unique_ptr<DeviceSession> session) {
  const uint8_t virtualDrive = session->handshake().announcement->virtualDrive;
  std::shared_ptr<DeviceSession> shared(std::move(session));
  std::lock_guard<std::mutex> hold(sharesMutex_);
  if (virtualDrive >= kVirtualDrives || inUse_[virtualDrive]) {
    // Two announcements of one drive raced through their handshakes.
    Log::Notice("closing a second connection for " + ExportName(virtualDrive));
    shared->Quit(0);
    shared->Close();
    return;
  }
  // Shares that ended before are finished with.
  for (auto it = shares_.begin(); it != shares_.end();) {
    if (!inUse_[(*it)->virtualDrive]) {
      // A watcher clears its flag as its last step under this same mutex, so one found cleared is
      // about to return, and the join under the lock is short.
      if ((*it)->watcher.joinable()) (*it)->watcher.join();
      it = shares_.erase(it);
    } else {
      ++it;
    }
  }
  inUse_[virtualDrive] = true;
  auto backend = std::make_shared<SessionBackend>(shared, virtualDrive);
  // Added before the watcher starts; otherwise a session that ends at once could have its export
  // removed before it was there.
  nbd_.AddExport(std::make_shared<NbdExport>(
      ExportName(virtualDrive), "virtual drive " + std::to_string(virtualDrive + 1), backend));
  Log::Notice(ExportName(virtualDrive) + " is exported");
  auto share = std::make_unique<Share>();
  share->virtualDrive = virtualDrive;
  share->session = shared;
  // The share lives on the heap, so its address holds when the vector grows, and it is destroyed
  // only after its watcher is joined.
  Share* raw = share.get();
  share->watcher = std::thread([this, raw] { Watch(raw); });
  shares_.push_back(std::move(share));
}

// Logs medium changes and waits for the session to end.
void DeviceApp::Watch(Share* share) {
  const std::string name = ExportName(share->virtualDrive);
  while (!stopping_.load()) {
    Announcement announcement;
    if (share->session->WaitForAnnouncement(200, &announcement)) {
      if (announcement.virtualDrive != share->virtualDrive) {
        Log::Notice(name + ": ignoring an announcement for " +
                    ExportName(announcement.virtualDrive) + " on its connection");
      } else if (announcement.noMedium()) {
        Log::Notice(name + ": medium removed; reads and writes fail until a medium is announced");
      } else {
        Log::Notice(name + ": medium announced: " + DescribeAnnouncement(announcement));
      }
    }
    if (!share->session->connected()) break;
  }
  // On shutdown, Stop ends the NBD server itself, so there is nothing to withdraw here.
  if (stopping_.load()) return;
  std::string why = share->session->error();
  Log::Notice(name + ": the library closed the connection" + (why.empty() ? "" : " (" + why + ")") +
              "; the export is withdrawn");
  // The export goes before the flag, so a new connection for this drive is refused until the name
  // is free again.
  nbd_.RemoveExport(name);
  std::lock_guard<std::mutex> hold(sharesMutex_);
  inUse_[share->virtualDrive] = false;
}

}  // namespace mirrane::device
