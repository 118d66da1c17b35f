#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <optional>
#include <string>

#include "bounded_call.h"
#include "greeting.h"

namespace mirrane::share {
namespace {

constexpr long kWaitMs = 3000;
constexpr long kGreetingMs = 1000;

// Connects within kWaitMs; true with `*connected` the socket, for the caller to close.
bool Connect(const addrinfo& address, SOCKET* connected) {
  SOCKET handle = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (handle == INVALID_SOCKET) return false;
  u_long nonBlocking = 1;
  ::ioctlsocket(handle, FIONBIO, &nonBlocking);
  bool accepted = ::connect(handle, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0;
  if (!accepted && WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(handle, &writable);
    FD_SET(handle, &failed);
    timeval wait{kWaitMs / 1000, (kWaitMs % 1000) * 1000};
    int result = 0;
    int length = sizeof result;
    accepted = ::select(0, nullptr, &writable, &failed, &wait) > 0 && FD_ISSET(handle, &writable) &&
               ::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result),
                            &length) == 0 &&
               result == 0;
  }
  if (!accepted) {
    ::closesocket(handle);
    return false;
  }
  *connected = handle;
  return true;
}

bool Readable(SOCKET handle) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(handle, &readable);
  timeval wait{kGreetingMs / 1000, (kGreetingMs % 1000) * 1000};
  return ::select(0, &readable, nullptr, nullptr, &wait) > 0;
}

// The first bytes the peer sends unasked, within kGreetingMs.
Greeting ReadGreeting(SOCKET handle) {
  if (!Readable(handle)) return Greeting::kNothing;
  char bytes[8];
  int have = 0;
  while (have < static_cast<int>(sizeof bytes)) {
    const int got = ::recv(handle, bytes + have, static_cast<int>(sizeof bytes) - have, 0);
    if (got > 0) {
      have += got;
    } else if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK && Readable(handle)) {
      continue;
    } else {
      break;
    }
  }
  if (have == 0) return Greeting::kNothing;
  return std::string(bytes, static_cast<size_t>(have)) == "NBDMAGIC" ? Greeting::kNbd
                                                                     : Greeting::kOther;
}

// The first address of `host` that the library tries, or null when the lookup failed or did
// not end within kWaitMs.
addrinfo* Resolve(const std::string& host, int port) {
  struct Lookup {
    int code = 0;
    addrinfo* found = nullptr;
  };
  const std::string service = std::to_string(port);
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

// Winsock is running: the library started it for the life of the command.
Greeting PeekGreeting(const std::string& host, int port) {
  addrinfo* found = Resolve(host, port);
  if (found == nullptr) return Greeting::kUnknown;
  SOCKET handle = INVALID_SOCKET;
  const bool connected = Connect(*found, &handle);
  ::freeaddrinfo(found);
  if (!connected) return Greeting::kUnknown;
  const Greeting greeting = ReadGreeting(handle);
  ::closesocket(handle);
  return greeting;
}

}  // namespace mirrane::share
