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
