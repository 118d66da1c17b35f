// Addresses of both families as text and by name: the same calls on BSD sockets and Winsock.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/socket.h"
#include "platform/socket_address.h"

namespace mirrane::platform {

using faults::Call;
using socket_address::LookUp;
using socket_address::NativeFamily;

bool ParseIpv4Address(const std::string& host, std::uint32_t* addressNetworkOrder) {
  const auto dotted = ::inet_addr(host.c_str());
  if (dotted == INADDR_NONE) return false;
  *addressNetworkOrder = static_cast<std::uint32_t>(dotted);
  return true;
}

ResolveResult ResolveIpv4(const std::string& host, std::uint32_t* addressNetworkOrder) {
  if (faults::Injected(Call::kSocketResolve)) return ResolveResult::kNotFound;
  if (ParseIpv4Address(host, addressNetworkOrder)) return ResolveResult::kOk;
  if (host.empty()) return ResolveResult::kNotFound;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return ResolveResult::kNotFound;
  }
  ResolveResult result = ResolveResult::kNotFound;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
      *addressNetworkOrder = reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
      result = ResolveResult::kOk;
      break;
    }
  }
  ::freeaddrinfo(found);
  return result;
}

bool ParseIpAddress(const std::string& host, IpAddress* address) {
  std::uint32_t ipv4 = 0;
  if (ParseIpv4Address(host, &ipv4)) {
    *address = IpAddress::Ipv4(ipv4);
    return true;
  }
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  const std::string text = bracketed ? host.substr(1, host.size() - 2) : host;
  std::vector<IpAddress> found;
  if (text.empty() || !LookUp(text, AI_NUMERICHOST, &found)) return false;
  if (bracketed && found.front().family != AddressFamily::kIpv6) return false;
  *address = found.front();
  return true;
}

std::string AddressText(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = NativeFamily(address.family);
  if (::inet_ntop(family, address.bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

ResolveResult Resolve(const std::string& host, std::vector<IpAddress>* addresses) {
  if (faults::Injected(Call::kSocketResolve)) return ResolveResult::kNotFound;
  IpAddress numeric;
  if (ParseIpAddress(host, &numeric)) {
    *addresses = {numeric};
    return ResolveResult::kOk;
  }
  // Brackets hold an IPv6 address, never a name (some systems would look the text up as it is).
  if (host.empty() || host.front() == '[' || !LookUp(host, 0, addresses)) {
    return ResolveResult::kNotFound;
  }
  return ResolveResult::kOk;
}

}  // namespace mirrane::platform
