/*
 * Makes one TCP connection attempt and turns its outcome into a Reach, or reads the peer's first
 * bytes for a Greeting. ProbeTcp and PeekGreeting share Resolve and Connect: the name is looked up
 * within a limit, the first address is tried on a non-blocking socket, and the entry function
 * frees the address list once the attempt is over. ProbeTcp closes an accepted connection at once,
 * while PeekGreeting keeps it until ReadGreeting is done.
 */
#include "reachability.h"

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

// Takes an errno value or what SO_ERROR gave; 0 means that the connection stands. ETIMEDOUT is the
// system's own time-out and counts the same as poll running out in Connect.
Reach OfError(int error) {
  switch (error) {
    case 0:
      return Reach::kAccepted;
    case ECONNREFUSED:
      return Reach::kRefused;
    case ETIMEDOUT:
      return Reach::kNoAnswer;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return Reach::kUnreachable;
    default:
      return Reach::kUnknown;
  }
}

// Connects within kWaitMs; on kAccepted `*connected` is the socket, for the caller to close.
Reach Connect(const addrinfo& address, int* connected) {
  const int socket = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, 0);
  if (socket < 0) return Reach::kUnknown;
  ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
  Reach reach = Reach::kAccepted;
  if (::connect(socket, address.ai_addr, address.ai_addrlen) != 0) {
    // connect can fail at once, for instance with ENETUNREACH when there is no route. errno has to
    // be read before another call can change it.
    if (errno != EINPROGRESS) {
      reach = OfError(errno);
    } else {
      pollfd wait{socket, POLLOUT, 0};
      const int ready = ::poll(&wait, 1, kWaitMs);
      int error = 0;
      socklen_t length = sizeof error;
      if (ready == 0) {
        reach = Reach::kNoAnswer;
      } else if (ready < 0 || ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        reach = Reach::kUnknown;
      } else {
        reach = OfError(error);
      }
    }
  }
  if (reach == Reach::kAccepted) {
    *connected = socket;
  } else {
    ::close(socket);
  }
  return reach;
}

Reach Attempt(const addrinfo& address) {
  int socket = -1;
  const Reach reach = Connect(address, &socket);
  // Connect sets the socket only on kAccepted, so -1 here means that nothing is left to close.
  if (socket >= 0) ::close(socket);
  return reach;
}

// The first bytes the peer sends unasked, within kGreetingMs.
Greeting ReadGreeting(int socket) {
  pollfd wait{socket, POLLIN, 0};
  if (::poll(&wait, 1, kGreetingMs) <= 0) return Greeting::kNothing;
  char bytes[8];
  size_t have = 0;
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
  return std::string(bytes, have) == "NBDMAGIC" ? Greeting::kNbd : Greeting::kOther;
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
        Lookup result;
        result.code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result.found);
        // After a failed lookup the pointer is set to null, so the callers and the late clean-up
        // can go by the pointer alone.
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

Reach ProbeTcp(const std::string& host, int port) {
  int resolved = 0;
  addrinfo* found = Resolve(host, port, &resolved);
  // The time-out has to be told apart first: `found` is null then too, and the last check would
  // turn it into kUnknown.
  if (resolved == kLookupTimedOut) return Reach::kNameNotAnswered;
  if (resolved == EAI_NONAME || resolved == EAI_FAIL) return Reach::kUnknownHost;
  if (found == nullptr) return Reach::kUnknown;
  const Reach reach = Attempt(*found);  // the address the library tries first
  ::freeaddrinfo(found);
  return reach;
}

Greeting PeekGreeting(const std::string& host, int port) {
  int resolved = 0;
  addrinfo* found = Resolve(host, port, &resolved);
  if (found == nullptr) return Greeting::kUnknown;
  int socket = -1;
  Connect(*found, &socket);
  ::freeaddrinfo(found);
  if (socket < 0) return Greeting::kUnknown;
  const Greeting greeting = ReadGreeting(socket);
  ::close(socket);
  return greeting;
}

}  // namespace mirrane::share
