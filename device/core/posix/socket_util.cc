/*
 * Wraps the socket calls the device needs: whole reads and writes, parsing and printing of
 * addresses, and listening. An address text becomes an endpoint, which is resolved and bound to a
 * listening descriptor that the caller then owns. Failures come back as false, -1, 0 or "?", with
 * a text where the caller passes one in.
 */
#include "device/core/socket_util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/host_port.h"

namespace mirrane::device {

bool ReadFull(int fd, void* buffer, size_t size) {
  auto* at = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    // Even with MSG_WAITALL a signal can cut a read short, hence the loop. A return of 0 means the
    // peer closed; `buffer` may then be partly filled.
    ssize_t got = recv(fd, at, size, MSG_WAITALL);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const void* buffer, size_t size) {
  const auto* at = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would by default end the process.
    ssize_t sent = send(fd, at, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool ParseEndpoint(const std::string& text, const std::string& defaultHost, uint16_t defaultPort,
                   Endpoint* out, std::string* error) {
  base::HostPort parts;
  if (!base::SplitHostPort(text, &parts, error)) {
    *error = "address: " + *error;
    return false;
  }
  // A number alone is a port on the default host.
  if (parts.port.empty() && !text.empty() &&
      text.find_first_not_of("0123456789") == std::string::npos) {
    // For "8080" the host is cleared, so the default host is used below with port 8080.
    parts.host.clear();
    parts.port = text;
  }
  // Written before the port is checked, so `out` counts only when the result is true.
  out->host = parts.host.empty() ? defaultHost : parts.host;
  out->port = defaultPort;
  if (!parts.port.empty() && !base::ParsePortNumber(parts.port, 0, &out->port)) {
    *error = "bad port \"" + parts.port + "\" in address \"" + text + "\"";
    return false;
  }
  return true;
}

std::string FormatEndpoint(const Endpoint& endpoint) {
  return base::JoinHostPort(endpoint.host, endpoint.port);
}

int ListenTcp(const Endpoint& endpoint, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(endpoint.port);
  int rc = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "cannot resolve " + FormatEndpoint(endpoint) + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  std::string last = "no usable address";
  // Tries the resolved addresses in order and keeps the first that can be bound and listened on.
  // If none can, the error names the reason of the last one tried.
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int one = 1;
    // Must come before bind: it lets a restarted device take its port again while old connections
    // are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 16) != 0) {
      // Read before close, which may change errno.
      last = std::strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) *error = "cannot listen on " + FormatEndpoint(endpoint) + ": " + last;
  return fd;
}

// Tells the port the system chose when the endpoint asked for port 0; 0 here means it could not be
// found out.
uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

std::string PeerName(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  // The numeric flags avoid a name lookup, which could hold up the caller.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return FormatEndpoint(Endpoint{host, static_cast<uint16_t>(std::atoi(port))});
}

void SetNoDelay(int fd) {
  int one = 1;
  // The result is ignored, since a connection without this option still works, only with small
  // messages possibly delayed.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace mirrane::device
