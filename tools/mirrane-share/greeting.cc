/*
 * Looks up a host, opens one plain TCP connection to it and sorts the first bytes that arrive into
 * a Greeting. Lookup, connecting and listening each have their own limit, so the waits add up.
 * PeekGreeting owns the address list that Resolve returns and frees it once the socket work is
 * over.
 */
#include "greeting.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <optional>
#include <string>

#include "bounded_call.h"
#include "greeting_socket.h"

namespace mirrane::share {
namespace {

constexpr int kWaitMs = 3000;
constexpr int kGreetingMs = 1000;

// The first address of `host` that the library tries, or null when the lookup failed or did
// not end within kWaitMs.
addrinfo* Resolve(const std::string& host, int port) {
  struct Lookup {
    int code = 0;
    addrinfo* found = nullptr;
  };
  const std::string service = std::to_string(port);
  // Host and service are captured by copy because the lookup may still be running after Resolve
  // has returned.
  const std::optional<Lookup> lookup = CallWithin<Lookup>(
      std::chrono::milliseconds(kWaitMs),
      [host, service] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        Lookup result;
        result.code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result.found);
        if (result.code != 0) result.found = nullptr;
        return result;
      },
      [](Lookup& late) {
        if (late.found != nullptr) ::freeaddrinfo(late.found);
      });
  return lookup ? lookup->found : nullptr;
}

}  // namespace

Greeting PeekGreeting(const std::string& host, int port) {
  addrinfo* found = Resolve(host, port);
  if (found == nullptr) return Greeting::kUnknown;
  std::string bytes;
  // Eight bytes are exactly the length of "NBDMAGIC", so a longer greeting still compares equal,
  // while a shorter one counts as kOther.
  const bool connected = ReadUnasked(*found, kWaitMs, kGreetingMs, 8, &bytes);
  ::freeaddrinfo(found);
  if (!connected) return Greeting::kUnknown;
  if (bytes.empty()) return Greeting::kNothing;
  return bytes == "NBDMAGIC" ? Greeting::kNbd : Greeting::kOther;
}

}  // namespace mirrane::share
