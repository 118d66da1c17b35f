// The running reference device: the listener for the library, and one export per virtual drive
// that a connected library announced (drive1 for position 0, drive2 for 1). An export lives as
// long as the connection that announced it; NBD connections look exports up by name.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/core/device.h"
#include "device/core/passwords.h"
#include "device/nbdkit-plugin/drive_export.h"

namespace mirrane::device {

struct DeviceAppConfig {
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 443;
  std::string certificateFile;  // both set: TLS
  std::string keyFile;
  UserTable users;
  int versionMinor = 2;  // 1.01 or 1.02
  // Held for every announcement: the handshake's is refused with reason 9, a later one ends the
  // connection.
  bool refuseWrite = false;
  // Bounds of connections from the network (see DeviceConfig and LoginLimits).
  int handshakeTimeoutSeconds = 10;
  int requestTimeoutSeconds = 120;
  int maxHandshakes = 64;
  int maxHandshakesPerAddress = 8;
  LoginLimits login;
};

class DeviceApp {
 public:
  static constexpr int kVirtualDrives = 2;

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

  // The export of that name while its library is connected; null otherwise.
  std::shared_ptr<DriveExport> Find(const std::string& name) const;
  // Names and descriptions of the exports there are now, drive1 first.
  std::vector<std::pair<std::string, std::string>> Exports() const;

 private:
  struct Share {
    uint8_t virtualDrive = 0;
    std::string peer;
    bool endedHere = false;  // the device ended the connection (touched by the watcher only)
    std::shared_ptr<DeviceSession> session;
    std::shared_ptr<DriveExport> drive;
    std::thread watcher;
  };

  void ConnectionLoop();
  void Attach(std::unique_ptr<DeviceSession> session);
  void Watch(Share* share);
  // A later announcement of the share's drive.
  void Announced(Share* share, const Announcement& announcement);
  std::optional<StatusReply> Judge(const Announcement& announcement);
  void LogHandshake(const DeviceConnection& connection) const;

  DeviceAppConfig config_;
  std::unique_ptr<DeviceServer> server_;
  std::thread connectionThread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex sharesMutex_;
  std::array<std::shared_ptr<DriveExport>, kVirtualDrives> exports_;  // null: not shared
  std::vector<std::unique_ptr<Share>> shares_;
};

}  // namespace mirrane::device
