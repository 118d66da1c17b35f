// The running reference device: the listener for the library, the NBD server, and one export
// per virtual drive that a connected library announced (drive1 for position 0, drive2 for 1).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "tools/mirrane-device/nbd_server.h"
#include "tools/mirrane-device/passwords.h"
#include "tools/mirrane-device/socket_util.h"

namespace mirrane::device {

struct DeviceAppConfig {
  Endpoint listen{"127.0.0.1", 443};
  Endpoint nbd{"127.0.0.1", 10809};
  std::string certificateFile;  // both set: TLS
  std::string keyFile;
  UserTable users;
  int versionMinor = 2;  // 1.01 or 1.02
  bool refuseWrite = false;
};

class DeviceApp {
 public:
  static constexpr int kVirtualDrives = 2;

  explicit DeviceApp(DeviceAppConfig config);
  ~DeviceApp();

  bool Start(std::string* error);
  uint16_t devicePort() const { return server_ ? server_->port() : 0; }
  uint16_t nbdPort() const { return nbd_.port(); }
  // Ends every connection, the listener and the NBD server.
  void Stop();
  // Ends every library connection and keeps listening: abruptly, as a network that fails does,
  // or with a quit message first. Returns how many connections were ended.
  int DropConnections(bool quitFirst);

 private:
  struct Share {
    uint8_t virtualDrive = 0;
    std::shared_ptr<DeviceSession> session;
    std::thread watcher;
  };

  void ConnectionLoop();
  void Attach(std::unique_ptr<DeviceSession> session);
  void Watch(Share* share);
  std::optional<StatusReply> Judge(const Announcement& announcement);
  void LogHandshake(const DeviceConnection& connection) const;

  DeviceAppConfig config_;
  NbdServer nbd_;
  std::unique_ptr<DeviceServer> server_;
  std::thread connectionThread_;
  std::atomic<bool> stopping_{false};

  std::mutex sharesMutex_;
  std::array<bool, kVirtualDrives> inUse_{};
  std::vector<std::unique_ptr<Share>> shares_;
};

std::string ExportName(uint8_t virtualDrive);
std::string DescribeAnnouncement(const Announcement& announcement);

}  // namespace mirrane::device
