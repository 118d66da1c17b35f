// The device's listener (DeviceServer): it accepts connections of the library, runs each
// handshake on a thread of its own as its DeviceConfig says, and hands out what became of every
// connection (DeviceConnection), with a DeviceSession when the library's drive was accepted.
//
// Thread rules: WaitForConnection and WaitForSession may be called from any thread; Stop and the
// destructor from one thread, once nobody waits. Sessions handed out outlive the server.
#ifndef MIRRANE_DEVICE_DEVICE_SERVER_H_
#define MIRRANE_DEVICE_DEVICE_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/core/device_config.h"
#include "device/core/device_records.h"
#include "device/core/device_session.h"
#include "device/core/login_throttle.h"

namespace mirrane::platform {
class SocketWake;
}

namespace mirrane::device {

class Stream;
class TlsServerContext;

// What became of one connection of the library.
struct DeviceConnection {
  HandshakeRecord handshake;
  std::unique_ptr<DeviceSession> session;  // null unless the announcement was accepted
  std::string error;                       // why the handshake ended early, if it did
};

// Listens for the library and runs the handshake of every connection on a thread of its own.
class DeviceServer {
 public:
  // Null (and a reason in `error`) when the address cannot be bound or the TLS identity is bad.
  static std::unique_ptr<DeviceServer> Start(const DeviceConfig& config, std::string* error);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  std::uint16_t port() const { return port_; }
  const DeviceConfig& config() const { return config_; }

  // The next connection whose handshake has ended (in order of arrival); null on a time-out.
  std::unique_ptr<DeviceConnection> WaitForConnection(int timeoutMilliseconds);
  // The session of the next connection; null on a time-out or when its handshake failed.
  std::unique_ptr<DeviceSession> WaitForSession(int timeoutMilliseconds);
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

  // Stops listening and ends handshakes in progress; sessions already handed out go on.
  void Stop();

 private:
  struct Handshake {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct InHandshake {
    Stream* stream;
    std::string address;
    std::string network;
    std::string peer;
    std::uint64_t sequence = 0;  // order of admission
    // How far the handshake got (greeted, versions exchanged, login came), set by it: the least
    // far are closed first, and none whose login came.
    std::shared_ptr<std::atomic<int>> progress;
    bool evicted = false;  // stopped to make room for a newer one
  };
  // The handshakes an address may still start at once (refilled at the rate per second).
  struct AddressRate {
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled{};
  };

  explicit DeviceServer(const DeviceConfig& config);
  void AcceptLoop();
  // Takes one accepted connection into a handshake of its own, or closes it.
  void Admit(std::intptr_t socket, const std::string& address, const std::string& network,
             const std::string& peer);
  void Refuse(const std::string& peer, const std::string& why);
  // Whether `address` may start another handshake now (its rate); the caller holds lock_.
  bool TakeRateLocked(const std::string& address);
  // Makes room for a handshake of `address` in `network`, as the bounds say: empty when room was
  // made or was there, otherwise why the newcomer is refused. `evicted` names the peer stopped.
  std::string MakeRoomLocked(const std::string& address, const std::string& network,
                             std::string* evicted);
  void JoinFinishedHandshakes();
  void RunHandshake(Stream* stream, std::string peer, std::string address,
                    std::shared_ptr<std::atomic<int>> progress,
                    std::shared_ptr<std::atomic<bool>> done);

  DeviceConfig config_;
  std::shared_ptr<TlsServerContext> tls_;
  std::intptr_t listener_ = -1;
  std::uint16_t port_ = 0;
  bool socketsStarted_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<DeviceConnection>> finished_;
  std::vector<InHandshake> inHandshake_;
  std::uint64_t admitted_ = 0;
  std::map<std::string, AddressRate> rates_;
  // When a handshake of an address was last closed to make room.
  std::map<std::string, std::chrono::steady_clock::time_point> evictedAt_;
  std::unique_ptr<LoginThrottle> throttle_;
  std::vector<Handshake> handshakes_;  // touched by the accepting thread, or after it ended
  std::thread acceptor_;
  // Ends the accepting thread's wait on the listener: a Stop, or a handshake that ended.
  std::unique_ptr<platform::SocketWake> wake_;
};

}  // namespace mirrane::device

#endif  // MIRRANE_DEVICE_DEVICE_SERVER_H_
