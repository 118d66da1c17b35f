/*
 * Connects to an address that is already resolved, collects at most `most` bytes that the peer
 * sends on its own and closes the socket before returning. False means that no connection came
 * about, and `*bytes` is then left as it was. True with empty `*bytes` means that the connection
 * stood but no byte was read from it.
 */
#include "greeting_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace mirrane::share {
namespace {

// Connects within `waitMs`; true with `*connected` the socket, for the caller to close.
bool Connect(const addrinfo& address, int waitMs, int* connected) {
  const int socket = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
  bool accepted = ::connect(socket, address.ai_addr, address.ai_addrlen) == 0;
  if (!accepted && errno == EINPROGRESS) {
    pollfd wait{socket, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // A poll result of 0 is the time-out and -1 an error; both leave `accepted` false, so the
    // socket is closed below.
    accepted = ::poll(&wait, 1, waitMs) > 0 &&
               ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  if (!accepted) {
    ::close(socket);
    return false;
  }
  *connected = socket;
  return true;
}

}  // namespace

bool ReadUnasked(const addrinfo& address, int connectMs, int greetingMs, std::size_t most,
                 std::string* bytes) {
  int socket = -1;
  if (!Connect(address, connectMs, &socket)) return false;
  std::vector<char> buffer(most);
  std::size_t have = 0;
  pollfd wait{socket, POLLIN, 0};
  if (::poll(&wait, 1, greetingMs) > 0) {
    // `greetingMs` bounds each wait for more bytes, not the whole read, and reading stops at
    // `most` even if the peer has more to say.
    while (have < most) {
      const ssize_t got = ::recv(socket, buffer.data() + have, most - have, 0);
      if (got > 0) {
        have += static_cast<std::size_t>(got);
      } else if (got < 0 && errno == EAGAIN && ::poll(&wait, 1, greetingMs) > 0) {
        continue;
      } else {
        break;
      }
    }
  }
  ::close(socket);
  bytes->assign(buffer.data(), have);
  return true;
}

}  // namespace mirrane::share
