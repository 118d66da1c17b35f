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

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/socket.h"
#include "platform/socket_address.h"

namespace mirrane::platform {

using faults::Call;
using socket_address::LookUp;
using socket_address::NativeFamily;

namespace {

// A name lookup on a thread of its own, so that its caller can give up waiting for it: the system's
// lookup has no time limit of its own beyond what the resolver's configuration says (seconds to
// minutes). A lookup given up ends by itself later; its result then goes nowhere.
class BoundedLookup {
 public:
  static ResolveResult Run(const std::string& host, std::vector<IpAddress>* addresses,
                           std::chrono::steady_clock::time_point deadline) {
    auto state = std::make_shared<State>();
    try {
      std::thread([state, host] {
        std::vector<IpAddress> found;
        const bool ok = LookUp(host, 0, &found);
        const std::lock_guard<std::mutex> hold(state->lock);
        state->found = ok;
        state->addresses = std::move(found);
        state->done = true;
        state->changed.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the lookup on the caller's thread, as long as it takes.
      return LookUp(host, 0, addresses) ? ResolveResult::kOk : ResolveResult::kNotFound;
    }
    std::unique_lock<std::mutex> hold(state->lock);
    if (!state->changed.wait_until(hold, deadline, [&] { return state->done; })) {
      return ResolveResult::kTimedOut;
    }
    if (!state->found) return ResolveResult::kNotFound;
    *addresses = std::move(state->addresses);
    return ResolveResult::kOk;
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool found = false;
    std::vector<IpAddress> addresses;
  };
};

}  // namespace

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

ResolveResult Resolve(const std::string& host, std::vector<IpAddress>* addresses,
                      std::chrono::steady_clock::time_point deadline) {
  if (faults::Injected(Call::kSocketResolve)) return ResolveResult::kNotFound;
  IpAddress numeric;
  if (ParseIpAddress(host, &numeric)) {
    *addresses = {numeric};
    return ResolveResult::kOk;
  }
  // Brackets hold an IPv6 address, never a name (some systems would look the text up as it is).
  if (host.empty() || host.front() == '[') return ResolveResult::kNotFound;
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    return LookUp(host, 0, addresses) ? ResolveResult::kOk : ResolveResult::kNotFound;
  }
  return BoundedLookup::Run(host, addresses, deadline);
}

}  // namespace mirrane::platform
