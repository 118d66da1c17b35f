// The running reference device: the listener for the library, and one export per virtual drive
// that a connected library announced (drive1 for position 0, drive2 for 1). An export outlives a
// lost connection for a while: its requests wait, and a library that comes back with the same
// medium serves them (see library_link.h). NBD connections look exports up by name.
//
// Thread rules: Start, Stop and the destructor from one thread (the owner's); Find, Exports,
// DropConnections and ReplaceUsers from any thread at once, also while the device runs. The
// device's own threads (the connection loop, one attach per library, one watcher per share) end
// in Stop.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/core/device_config.h"
#include "device/core/device_defaults.h"
#include "device/core/device_records.h"
#include "device/core/device_server.h"
#include "device/core/device_session.h"
#include "device/core/drive_export.h"
#include "device/core/library_link.h"
#include "device/core/medium_edges.h"
#include "device/core/passwords.h"

namespace mirrane::device {

struct DeviceAppConfig {
  std::string listenHost{DefaultHost("listen")};
  uint16_t listenPort = DefaultPort("listen");
  std::string certificateFile;  // both set: TLS
  std::string keyFile;
  UserTable users;
  int versionMinor = DefaultMinorVersion("protocol");  // 1.01 or 1.02
  // Held for every announcement: the handshake's is refused with reason 9, a later one ends the
  // connection.
  bool refuseWrite = false;
  // How long an export waits for a lost library, and each request for its return (0: an
  // export goes with its connection).
  ExportWaitSettings wait;
  // A library that goes silent counts as lost after about this many seconds: TCP keepalive,
  // and pings of the protocol while it is idle. 0 keeps the system's limits and sends no pings.
  int deadPeerSeconds = DefaultInt("dead-peer");
  // Bounds of connections from the network (see DeviceConfig and LoginLimits).
  int handshakeTimeoutSeconds = DefaultInt("handshake-timeout");
  int requestTimeoutSeconds = DefaultInt("request-timeout");
  int maxHandshakes = DefaultInt("max-handshakes");
  int maxHandshakesPerNetwork = DefaultInt("max-handshakes-per-network");
  int maxHandshakesPerAddress = DefaultInt("max-handshakes-per-address");
  int handshakesPerAddressPerSecond = DefaultInt("handshake-rate");
  LoginLimits login;
};

class DeviceApp {
 public:
  static constexpr int kVirtualDrives = 2;
  // How long an announcement of a drive that a connection holds waits for that connection to be
  // found gone before it is refused.
  static constexpr std::chrono::milliseconds kHolderGrace{2000};
  // The longest time for reading a medium's edges; a library that takes longer is dropped. A
  // medium announced while clients read waits behind their reads, and has longer.
  static constexpr std::chrono::seconds kEdgeReadTime{10};
  static constexpr std::chrono::seconds kEdgeReadTimeUnderLoad{30};

  explicit DeviceApp(DeviceAppConfig config);
  ~DeviceApp();

  bool Start(std::string* error);
  uint16_t devicePort() const { return server_ ? server_->port() : 0; }
  const std::string& listenHost() const { return config_.listenHost; }
  // Ends every connection and the listener.
  void Stop();
  // Ends every library connection and keeps listening: abruptly, as a network that fails does,
  // or with a quit message first. Returns how many connections were ended.
  int DropConnections(bool quitFirst);

  // The users whose logins are accepted from now on (the users file read again); logins being
  // checked finish with the users of before.
  void ReplaceUsers(UserTable users);

  // The export of that name while its library is connected; null otherwise.
  std::shared_ptr<DriveExport> Find(const std::string& name) const;
  // Names and descriptions of the exports there are now, drive1 first.
  std::vector<std::pair<std::string, std::string>> Exports() const;

 private:
  struct Share {
    uint8_t virtualDrive = 0;
    std::string peer;
    bool endedHere = false;  // the device ended the connection (touched by the watcher only)
    std::shared_ptr<DeviceSession> session;  // changed under sharesMutex_ when a library returns
    std::shared_ptr<DriveExport> drive;      // changed under sharesMutex_ on a medium change
    std::thread watcher;
    // Under sharesMutex_: the share waits for its library, and the session that came back.
    bool waiting = false;
    std::shared_ptr<DeviceSession> returning;
    // The watcher's: the ping in flight (its outcome: 1 waiting, 2 answered, 3 failed).
    std::thread pinger;
    std::shared_ptr<std::atomic<int>> ping;
    std::chrono::steady_clock::time_point pingSent{};
  };

  // A logged-in library whose drive is being attached, on a thread of its own.
  struct Attaching {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<DeviceSession> session;
  };

  void ConnectionLoop();
  // Starts the attach of a library's drive off the connection thread, so that one library's
  // slowness never delays another's admission.
  void StartAttach(std::unique_ptr<DeviceSession> session);
  void JoinAttached(bool all);
  void Attach(std::shared_ptr<DeviceSession> session);
  void Watch(Share* share);
  // The watcher's part after a loss (device_app_return.cc): waits for a library to come back
  // and tells the same medium from another. False when the export is withdrawn (or the device
  // stops).
  bool AwaitReturn(Share* share);
  // Whether the share of `virtualDrive` waits for its library; the caller holds sharesMutex_.
  bool AwaitsReturnLocked(uint8_t virtualDrive) const;
  // Hands a returning library's session to the share that waits for it; the caller holds
  // sharesMutex_.
  void HandBackLocked(uint8_t virtualDrive, std::shared_ptr<DeviceSession> session);
  // Reads what tells the medium of `share` from another (after an announcement).
  void RecordMedium(Share* share, const std::shared_ptr<DeviceSession>& session);
  // The edges of the medium that `session` announces for `virtualDrive`; nullopt when they
  // cannot be read.
  static std::optional<MediumEdges> EdgesOf(DeviceSession& session, uint8_t virtualDrive,
                                            std::chrono::seconds time = kEdgeReadTime);
  // Pings an idle library; a ping without an answer in time ends the connection.
  void PingIfIdle(Share* share, const std::shared_ptr<DeviceSession>& session);
  std::shared_ptr<DeviceSession> SessionOf(Share* share) const;
  // A later announcement of the share's drive.
  void Announced(Share* share, const Announcement& announcement);
  std::optional<StatusReply> Judge(const Announcement& announcement);
  void LogHandshake(const DeviceConnection& connection) const;

  DeviceAppConfig config_;
  mutable std::mutex usersLock_;
  std::shared_ptr<const UserTable> users_;  // under usersLock_
  std::unique_ptr<DeviceServer> server_;
  std::thread connectionThread_;
  std::vector<Attaching> attaching_;  // the connection thread's; Stop's once it ended
  std::atomic<bool> stopping_{false};

  mutable std::mutex sharesMutex_;
  // A library came back, a lost connection's drive waits for it or is withdrawn, or the device
  // stops.
  std::condition_variable sharesChanged_;
  std::array<std::shared_ptr<DriveExport>, kVirtualDrives> exports_;  // null: not shared
  std::vector<std::unique_ptr<Share>> shares_;
};

}  // namespace mirrane::device
