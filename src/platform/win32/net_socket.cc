// TCP sockets on Winsock 2.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first.
#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/fault_injection.h"
#include "platform/socket.h"

namespace mirrane::platform {

using faults::Call;

namespace {

SOCKET Native(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

timeval Timeout(std::int32_t seconds, std::int32_t microseconds) {
  timeval timeout{};
  timeout.tv_sec = seconds < 0 ? 0 : seconds;
  timeout.tv_usec = microseconds < 0 ? 0 : microseconds;
  // select() wants microseconds below one second.
  timeout.tv_sec += timeout.tv_usec / 1000000;
  timeout.tv_usec %= 1000000;
  return timeout;
}

int WaitFor(SocketHandle socket, bool writable, std::int32_t seconds, std::int32_t microseconds) {
  if (socket == kInvalidSocket) return -1;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(Native(socket), &set);
  timeval timeout = Timeout(seconds, microseconds);
  // No exception set: connecting is blocking, so it would only report urgent data, which a
  // plain recv never reads, and the caller would spin on a socket that is never readable.
  int result = ::select(0, writable ? nullptr : &set, writable ? &set : nullptr, nullptr,
                        (seconds < 0 || microseconds < 0) ? nullptr : &timeout);
  if (result == SOCKET_ERROR) return -1;
  return result > 0 ? 1 : 0;
}

}  // namespace

SocketHandle CreateTcpSocket() {
  if (faults::Injected(Call::kSocketCreate)) return kInvalidSocket;
  SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    // Systems before Windows 7 SP1 refuse the no-inherit flag.
    socket = ::socket(AF_INET, SOCK_STREAM, 0);
  }
  return socket == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(socket);
}

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::closesocket(Native(socket));
}

void ShutdownSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::shutdown(Native(socket), SD_BOTH);
}

bool ParseIpv4Address(const std::string& host, std::uint32_t* addressNetworkOrder) {
  unsigned long dotted = ::inet_addr(host.c_str());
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

bool ConnectIpv4(SocketHandle socket, std::uint32_t addressNetworkOrder, std::uint16_t port,
                 std::chrono::milliseconds timeout) {
  if (faults::Injected(Call::kSocketConnect)) return false;
  u_long nonBlocking = 1;
  if (::ioctlsocket(Native(socket), FIONBIO, &nonBlocking) != 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = addressNetworkOrder;
  bool connected =
      ::connect(Native(socket), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (!connected && ::WSAGetLastError() == WSAEWOULDBLOCK) {
    // A connection made shows in the write set, a failed one in the exception set.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(Native(socket), &writable);
    FD_SET(Native(socket), &failed);
    const long long ms = std::max<long long>(timeout.count(), 0);
    timeval limit{};
    limit.tv_sec = static_cast<long>(ms / 1000);
    limit.tv_usec = static_cast<long>(ms % 1000 * 1000);
    const int ready = ::select(0, nullptr, &writable, &failed, &limit);
    int error = 0;
    int length = sizeof error;
    connected = ready > 0 && FD_ISSET(Native(socket), &writable) &&
                ::getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                             &length) == 0 &&
                error == 0;
  }
  u_long blocking = 0;
  if (::ioctlsocket(Native(socket), FIONBIO, &blocking) != 0) return false;
  return connected;
}

bool SetNoDelay(SocketHandle socket) {
  if (faults::Injected(Call::kSocketOption)) return false;
  BOOL value = TRUE;
  return ::setsockopt(Native(socket), IPPROTO_TCP, TCP_NODELAY,
                      reinterpret_cast<const char*>(&value), sizeof(value)) == 0;
}

int Receive(SocketHandle socket, void* buffer, int length) {
  if (faults::Injected(Call::kSocketReceive)) return -1;
  return ::recv(Native(socket), static_cast<char*>(buffer), length, 0);
}

int PeekBytes(SocketHandle socket, void* buffer, int length) {
  if (faults::Injected(Call::kSocketPeek)) return -1;
  return ::recv(Native(socket), static_cast<char*>(buffer), length, MSG_PEEK);
}

int Send(SocketHandle socket, const void* buffer, int length) {
  if (faults::Injected(Call::kSocketSend)) return -1;
  return ::send(Native(socket), static_cast<const char*>(buffer), length, 0);
}

int WaitReadable(SocketHandle socket, std::int32_t seconds, std::int32_t microseconds) {
  if (faults::Injected(Call::kSocketWait)) return -1;
  return WaitFor(socket, false, seconds, microseconds);
}

int WaitWritable(SocketHandle socket, std::int32_t seconds, std::int32_t microseconds) {
  if (faults::Injected(Call::kSocketWait)) return -1;
  return WaitFor(socket, true, seconds, microseconds);
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  if (faults::Injected(Call::kSocketOption)) return false;
  u_long mode = nonBlocking ? 1 : 0;
  return ::ioctlsocket(Native(socket), FIONBIO, &mode) == 0;
}

bool LastErrorWouldBlock() {
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
}

SocketHandle Listen(const std::string& address, std::uint16_t port, std::uint16_t* boundPort) {
  if (faults::Injected(Call::kSocketListen)) return kInvalidSocket;
  unsigned long bindAddress = ::inet_addr(address.c_str());
  if (bindAddress == INADDR_NONE && address != "255.255.255.255") return kInvalidSocket;
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket == INVALID_SOCKET) return kInvalidSocket;
  // No other socket may take the port over while it is ours.
  BOOL exclusive = TRUE;
  ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof(exclusive));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = bindAddress;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::listen(socket, SOMAXCONN) != 0) {
    ::closesocket(socket);
    return kInvalidSocket;
  }
  if (boundPort != nullptr) {
    sockaddr_in bound{};
    int size = sizeof(bound);
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
      ::closesocket(socket);
      return kInvalidSocket;
    }
    *boundPort = ntohs(bound.sin_port);
  }
  return static_cast<SocketHandle>(socket);
}

SocketHandle Accept(SocketHandle listener) {
  if (faults::Injected(Call::kSocketAccept)) return kInvalidSocket;
  SOCKET socket = ::accept(Native(listener), nullptr, nullptr);
  return socket == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(socket);
}

}  // namespace mirrane::platform
