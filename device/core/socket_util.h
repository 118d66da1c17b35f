// Small helpers over POSIX stream sockets: whole reads and writes, listening and addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mirrane::device {

// Reads exactly `size` bytes; false on end of stream or error.
bool ReadFull(int fd, void* buffer, size_t size);
// Writes all `size` bytes; false on error.
bool WriteFull(int fd, const void* buffer, size_t size);

struct Endpoint {
  std::string host;
  uint16_t port = 0;
};

// "HOST:PORT", "[V6]:PORT", "HOST" (with `defaultPort`) or ":PORT"/"PORT" (with `defaultHost`).
bool ParseEndpoint(const std::string& text, const std::string& defaultHost, uint16_t defaultPort,
                   Endpoint* out, std::string* error);
std::string FormatEndpoint(const Endpoint& endpoint);

// A listening TCP socket, or -1 with `error` set. Port 0 picks a free port; BoundPort tells it.
int ListenTcp(const Endpoint& endpoint, std::string* error);
uint16_t BoundPort(int fd);
// The peer of a connected socket as "address:port".
std::string PeerName(int fd);
void SetNoDelay(int fd);

}  // namespace mirrane::device
