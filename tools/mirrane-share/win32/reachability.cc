#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <optional>
#include <string>

#include "bounded_call.h"
#include "reachability.h"

namespace mirrane::share {
namespace {

constexpr long kWaitMs = 3000;
constexpr long kGreetingMs = 1000;

Reach OfError(int error) {
  switch (error) {
    case 0:
      return Reach::kAccepted;
    case WSAECONNREFUSED:
      return Reach::kRefused;
    case WSAETIMEDOUT:
      return Reach::kNoAnswer;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return Reach::kUnreachable;
    default:
      return Reach::kUnknown;
  }
}

// Connects within kWaitMs; on kAccepted `*connected` is the socket, for the caller to close.
Reach Connect(const addrinfo& address, SOCKET* connected) {
  SOCKET handle = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (handle == INVALID_SOCKET) return Reach::kUnknown;
  u_long nonBlocking = 1;
  ::ioctlsocket(handle, FIONBIO, &nonBlocking);
  Reach reach = Reach::kAccepted;
  if (::connect(handle, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      reach = OfError(error);
    } else {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(handle, &writable);
      FD_SET(handle, &failed);
      timeval wait{kWaitMs / 1000, (kWaitMs % 1000) * 1000};
      const int ready = ::select(0, nullptr, &writable, &failed, &wait);
      int result = 0;
      int length = sizeof result;
      if (ready == 0) {
        reach = Reach::kNoAnswer;
      } else if (ready < 0 || ::getsockopt(handle, SOL_SOCKET, SO_ERROR,
                                           reinterpret_cast<char*>(&result), &length) != 0) {
        reach = Reach::kUnknown;
      } else {
        reach = OfError(result);
      }
    }
  }
  if (reach == Reach::kAccepted) {
    *connected = handle;
  } else {
    ::closesocket(handle);
  }
  return reach;
}

Reach Attempt(const addrinfo& address) {
  SOCKET handle = INVALID_SOCKET;
  const Reach reach = Connect(address, &handle);
  if (handle != INVALID_SOCKET) ::closesocket(handle);
  return reach;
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

// The first address of `host` that the library tries, or null; the lookup's own code in
// `*resolved`, or kLookupTimedOut when it did not end within kWaitMs.
constexpr int kLookupTimedOut = 1 << 30;

addrinfo* Resolve(const std::string& host, int port, int* resolved) {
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
  *resolved = lookup ? lookup->code : kLookupTimedOut;
  return lookup ? lookup->found : nullptr;
}

}  // namespace

// Winsock is running: the library started it for the life of the command.
Reach ProbeTcp(const std::string& host, int port) {
  int resolved = 0;
  addrinfo* found = Resolve(host, port, &resolved);
  if (resolved == kLookupTimedOut) return Reach::kNameNotAnswered;
  if (resolved == WSAHOST_NOT_FOUND || resolved == WSANO_DATA) return Reach::kUnknownHost;
  if (found == nullptr) return Reach::kUnknown;
  const Reach reach = Attempt(*found);
  ::freeaddrinfo(found);
  return reach;
}

Greeting PeekGreeting(const std::string& host, int port) {
  int resolved = 0;
  addrinfo* found = Resolve(host, port, &resolved);
  if (found == nullptr) return Greeting::kUnknown;
  SOCKET handle = INVALID_SOCKET;
  Connect(*found, &handle);
  ::freeaddrinfo(found);
  if (handle == INVALID_SOCKET) return Greeting::kUnknown;
  const Greeting greeting = ReadGreeting(handle);
  ::closesocket(handle);
  return greeting;
}

}  // namespace mirrane::share
