// The NBD server: a listening socket, one thread per client, and the directory of exports that
// the clients choose from during negotiation.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/mirrane-device/nbd_export.h"
#include "tools/mirrane-device/socket_util.h"

namespace mirrane::device {

class ExportDirectory {
 public:
  virtual ~ExportDirectory() = default;
  // The export of that name; the empty name is the default export (the first by name). Null when
  // there is none.
  virtual std::shared_ptr<NbdExport> FindExport(const std::string& name) const = 0;
  virtual std::vector<std::shared_ptr<NbdExport>> ListExports() const = 0;
};

class NbdServer : public ExportDirectory {
 public:
  NbdServer() = default;
  ~NbdServer() override;
  NbdServer(const NbdServer&) = delete;
  NbdServer& operator=(const NbdServer&) = delete;

  bool Listen(const Endpoint& endpoint, std::string* error);
  uint16_t port() const { return port_; }
  // Accepts clients on a thread of its own until Stop.
  void Start();
  // Closes the listener and every client connection, and waits for their threads.
  void Stop();

  // Adds an export, replacing one of the same name; kept in the order of their names.
  void AddExport(std::shared_ptr<NbdExport> entry);
  void RemoveExport(const std::string& name);

  std::shared_ptr<NbdExport> FindExport(const std::string& name) const override;
  std::vector<std::shared_ptr<NbdExport>> ListExports() const override;

 private:
  struct Client {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void ReapClients(bool all);

  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptThread_;
  std::mutex clientsMutex_;
  std::list<std::unique_ptr<Client>> clients_;
  bool stopping_ = false;
  mutable std::mutex exportsMutex_;
  std::vector<std::shared_ptr<NbdExport>> exports_;
};

}  // namespace mirrane::device
