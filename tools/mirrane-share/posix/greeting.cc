/*
 * Finds out what a TCP port says before it is spoken to. PeekGreeting looks the host up, connects
 * a non-blocking socket to the first address found and compares up to eight received bytes with
 * the NBD greeting. Lookup, connection and reading each have a limit of their own, so their waits
 * add up. A failure before the connection stands gives kUnknown, while silence on an open
 * connection gives kNothing.
 */
#include "greeting.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "bounded_call.h"

namespace mirrane::share {
namespace {

constexpr int kWaitMs = 3000;
constexpr int kGreetingMs = 1000;

// Connects within kWaitMs; true with `*connected` the socket, for the caller to close.
bool Connect(const addrinfo& address, int* connected) {
  const int socket = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
  bool accepted = ::connect(socket, address.ai_addr, address.ai_addrlen) == 0;
  if (!accepted && errno == EINPROGRESS) {
    pollfd wait{socket, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // POLLOUT only tells that the attempt has ended, not how: a refused connection wakes poll too,
    // and SO_ERROR then holds ECONNREFUSED.
    accepted = ::poll(&wait, 1, kWaitMs) > 0 &&
               ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  if (!accepted) {
    ::close(socket);
    return false;
  }
  *connected = socket;
  return true;
}

// The first bytes the peer sends unasked, within kGreetingMs.
Greeting ReadGreeting(int socket) {
  pollfd wait{socket, POLLIN, 0};
  if (::poll(&wait, 1, kGreetingMs) <= 0) return Greeting::kNothing;
  char bytes[8];
  size_t have = 0;
  // TCP may split the greeting: after "NBDM" `have` is 4, and the next recv asks for the other 4
  // bytes. Each EAGAIN starts a new wait of kGreetingMs; a peer that closes ends the loop with
  // what has come so far.
  while (have < sizeof bytes) {
    const ssize_t got = ::recv(socket, bytes + have, sizeof bytes - have, 0);
    if (got > 0) {
      have += static_cast<size_t>(got);
    } else if (got < 0 && errno == EAGAIN && ::poll(&wait, 1, kGreetingMs) > 0) {
      continue;
    } else {
      break;
    }
  }
  if (have == 0) return Greeting::kNothing;
  // The buffer has no terminating null, so the length is passed along; one to seven bytes compare
  // unequal and count as kOther.
  return std::string(bytes, have) == "NBDMAGIC" ? Greeting::kNbd : Greeting::kOther;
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
  int socket = -1;
  const bool connected = Connect(*found, &socket);
  ::freeaddrinfo(found);
  if (!connected) return Greeting::kUnknown;
  const Greeting greeting = ReadGreeting(socket);
  ::close(socket);
  return greeting;
}

}  // namespace mirrane::share
