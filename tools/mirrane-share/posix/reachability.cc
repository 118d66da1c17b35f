/*
 * Finds out how a host responds to a TCP connection, without sending any data. ProbeTcp resolves
 * the name and passes the first address to Attempt, which connects without blocking, waits a
 * limited time and closes the socket again. OfError turns the resulting errno value into a Reach.
 */
#include "reachability.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace mirrane::share {
namespace {

// Milliseconds, as poll expects.
constexpr int kWaitMs = 3000;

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

Reach Attempt(const addrinfo& address) {
  const int socket = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, 0);
  if (socket < 0) return Reach::kUnknown;
  ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
  Reach reach = Reach::kAccepted;
  if (::connect(socket, address.ai_addr, address.ai_addrlen) != 0) {
    // EINPROGRESS means the connection is still being made; any other error is already the final
    // answer.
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
  ::close(socket);
  return reach;
}

}  // namespace

Reach ProbeTcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // Other resolver errors, such as a temporary failure, say nothing about whether the name exists
  // and become kUnknown.
  if (resolved == EAI_NONAME || resolved == EAI_FAIL) return Reach::kUnknownHost;
  if (resolved != 0 || found == nullptr) return Reach::kUnknown;
  const Reach reach = Attempt(*found);  // the address the library tries first
  ::freeaddrinfo(found);
  return reach;
}

}  // namespace mirrane::share
