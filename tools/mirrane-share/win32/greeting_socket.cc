#include "greeting_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

namespace mirrane::share {
namespace {

// Connects within `waitMs`; true with `*connected` the socket, for the caller to close.
bool Connect(const addrinfo& address, long waitMs, SOCKET* connected) {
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
    timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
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

bool Readable(SOCKET handle, long waitMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(handle, &readable);
  timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
  return ::select(0, &readable, nullptr, nullptr, &wait) > 0;
}

}  // namespace

bool ReadUnasked(const addrinfo& address, int connectMs, int greetingMs, std::size_t most,
                 std::string* bytes) {
  SOCKET handle = INVALID_SOCKET;
  if (!Connect(address, connectMs, &handle)) return false;
  std::vector<char> buffer(most);
  int have = 0;
  const int size = static_cast<int>(most);
  if (Readable(handle, greetingMs)) {
    while (have < size) {
      const int got = ::recv(handle, buffer.data() + have, size - have, 0);
      if (got > 0) {
        have += got;
      } else if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK && Readable(handle, greetingMs)) {
        continue;
      } else {
        break;
      }
    }
  }
  ::closesocket(handle);
  bytes->assign(buffer.data(), static_cast<std::size_t>(have));
  return true;
}

}  // namespace mirrane::share
