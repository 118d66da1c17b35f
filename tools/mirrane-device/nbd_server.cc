/*
 * Serves NBD clients with one accept thread and one thread per connection, each running an
 * NbdSession that looks up exports through this object. Listen has to succeed before Start. Stop
 * wakes and joins the accept thread, then shuts down the client sockets and joins their threads. A
 * client's descriptor stays open until its thread is joined, so its number cannot be reused under
 * a running session. One mutex guards the client list and the stop flag, another the exports.
 */
#include "tools/mirrane-device/nbd_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/mirrane-device/log.h"
#include "tools/mirrane-device/nbd_session.h"

namespace mirrane::device {

NbdServer::~NbdServer() {
  Stop();
}

bool NbdServer::Listen(const Endpoint& endpoint, std::string* error) {
  listenFd_ = ListenTcp(endpoint, error);
  if (listenFd_ < 0) return false;
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
    *error = std::string("cannot create a pipe: ") + std::strerror(errno);
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  // Read back from the socket, so that a request for port 0 yields the real number.
  port_ = BoundPort(listenFd_);
  return true;
}

void NbdServer::Start() {
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

// May be called again, as the destructor does after an explicit Stop: the descriptors are then -1,
// the thread is joined and the list is empty.
void NbdServer::Stop() {
  if (wakePipe_[1] >= 0) {
    char byte = 0;
    [[maybe_unused]] ssize_t ignored = write(wakePipe_[1], &byte, 1);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard<std::mutex> hold(clientsMutex_);
    stopping_ = true;
    // Shutting down makes blocked reads and writes in the sessions return, while closing is left
    // to ReapClients.
    for (auto& client : clients_) shutdown(client->fd, SHUT_RDWR);
  }
  ReapClients(true);
  for (int* fd : {&listenFd_, &wakePipe_[0], &wakePipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void NbdServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log::Error(std::string("nbd: poll failed: ") + std::strerror(errno));
      return;
    }
    // The wake byte is not read; its arrival alone ends the loop.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
        Log::Error(std::string("nbd: accept failed: ") + std::strerror(errno));
      }
      continue;
    }
    SetNoDelay(fd);
    // Finished clients are collected when a new one arrives. This must come before the lock below,
    // since ReapClients takes the same mutex.
    ReapClients(false);
    std::lock_guard<std::mutex> hold(clientsMutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    auto client = std::make_unique<Client>();
    client->fd = fd;
    Client* raw = client.get();
    // The thread gets the raw pointer because the unique_ptr moves into the list. The Client
    // itself stays put until its thread is joined.
    client->thread = std::thread([this, raw] {
      NbdSession(raw->fd, *this).Run();
      // The client waits for our end of the stream; the descriptor is closed when reaped.
      shutdown(raw->fd, SHUT_RDWR);
      raw->done.store(true);
    });
    clients_.push_back(std::move(client));
  }
}

void NbdServer::ReapClients(bool all) {
  std::list<std::unique_ptr<Client>> finished;
  {
    std::lock_guard<std::mutex> hold(clientsMutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (all || (*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joining happens outside the lock, on clients already taken off the list.
  for (auto& client : finished) {
    client->thread.join();
    close(client->fd);
  }
}

void NbdServer::AddExport(std::shared_ptr<NbdExport> entry) {
  std::lock_guard<std::mutex> hold(exportsMutex_);
  for (auto& existing : exports_) {
    if (existing->name() == entry->name()) {
      existing = std::move(entry);
      return;
    }
  }
  // Inserting before the first greater name keeps the list sorted, so FindExport can take front()
  // as the default.
  auto at = std::find_if(exports_.begin(), exports_.end(),
                         [&](const auto& existing) { return existing->name() > entry->name(); });
  exports_.insert(at, std::move(entry));
}

void NbdServer::RemoveExport(const std::string& name) {
  std::lock_guard<std::mutex> hold(exportsMutex_);
  std::erase_if(exports_, [&](const auto& entry) { return entry->name() == name; });
}

std::shared_ptr<NbdExport> NbdServer::FindExport(const std::string& name) const {
  std::lock_guard<std::mutex> hold(exportsMutex_);
  if (name.empty()) return exports_.empty() ? nullptr : exports_.front();
  for (const auto& entry : exports_) {
    if (entry->name() == name) return entry;
  }
  return nullptr;
}

// The copy shares ownership, so a caller can walk it without the lock even if an export is removed
// meanwhile.
std::vector<std::shared_ptr<NbdExport>> NbdServer::ListExports() const {
  std::lock_guard<std::mutex> hold(exportsMutex_);
  return exports_;
}

}  // namespace mirrane::device
