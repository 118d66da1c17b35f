// Socket addresses of both families and the system's name lookup, as BSD sockets and Winsock
// both spell them. Shared by the two socket adapters; included after the system's socket
// headers (sys/socket.h, netinet/in.h, netdb.h, or winsock2.h and ws2tcpip.h).
#ifndef MIRRANE_PLATFORM_SOCKET_ADDRESS_H_
#define MIRRANE_PLATFORM_SOCKET_ADDRESS_H_

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace mirrane::platform::socket_address {

inline int NativeFamily(AddressFamily family) {
  return family == AddressFamily::kIpv6 ? AF_INET6 : AF_INET;
}

// The socket address of `address` and `port`; its length.
inline int ToSocketAddress(const IpAddress& address, std::uint16_t port, sockaddr_storage* out) {
  *out = sockaddr_storage{};
  if (address.family == AddressFamily::kIpv4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
    return static_cast<int>(sizeof(sockaddr_in));
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
  v6->sin6_scope_id = address.scopeId;
  return static_cast<int>(sizeof(sockaddr_in6));
}

// The address of a socket address of either family; false for another family.
inline bool FromSocketAddress(const sockaddr* from, IpAddress* address) {
  if (from == nullptr) return false;
  *address = IpAddress{};
  if (from->sa_family == AF_INET) {
    address->family = AddressFamily::kIpv4;
    std::memcpy(address->bytes.data(), &reinterpret_cast<const sockaddr_in*>(from)->sin_addr, 4);
    return true;
  }
  if (from->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(from);
    address->family = AddressFamily::kIpv6;
    std::memcpy(address->bytes.data(), &v6->sin6_addr, 16);
    address->scopeId = v6->sin6_scope_id;
    return true;
  }
  return false;
}

// The port of a socket address of either family (0 for another family).
inline std::uint16_t PortOf(const sockaddr* from) {
  if (from->sa_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(from)->sin_port);
  if (from->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(from)->sin6_port);
  }
  return 0;
}

// getaddrinfo for `host` with `flags`; the addresses of both families, in its order.
inline bool LookUp(const std::string& host, int flags, std::vector<IpAddress>* addresses) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  addresses->clear();
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    IpAddress address;
    if (!FromSocketAddress(entry->ai_addr, &address)) continue;
    if (std::find(addresses->begin(), addresses->end(), address) == addresses->end()) {
      addresses->push_back(address);
    }
  }
  ::freeaddrinfo(found);
  return !addresses->empty();
}

}  // namespace mirrane::platform::socket_address

#endif  // MIRRANE_PLATFORM_SOCKET_ADDRESS_H_
