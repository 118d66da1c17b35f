// TCP sockets on Winsock 2.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first.
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/socket.h"
#include "platform/socket_address.h"

namespace mirrane::platform {

using faults::Call;

namespace {

// Wraps TCP on Winsock behind SocketHandle values, with kInvalidSocket standing for no socket. A
// client resolves a host, creates a socket and calls Connect, which limits its wait by going
// non-blocking for a while; a server calls Listen and then Accept. Data then moves through
// Receive, PeekBytes and Send, with WaitReadable and WaitWritable as waits built on select.
// Winsock must have been started first, and the caller closes each socket it is given.
SOCKET Native(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

// Negative parts count as zero, and whole seconds in the microseconds are carried over: 1 second
// and 2500000 microseconds become 3 seconds and 500000 microseconds.
timeval Timeout(std::int32_t seconds, std::int32_t microseconds) {
  timeval timeout{};
  timeout.tv_sec = seconds < 0 ? 0 : seconds;
  timeout.tv_usec = microseconds < 0 ? 0 : microseconds;
  // select() wants microseconds below one second.
  timeout.tv_sec += timeout.tv_usec / 1000000;
  timeout.tv_usec %= 1000000;
  return timeout;
}

// Returns 1 when the socket is ready, 0 when time runs out and -1 on an error. A negative seconds
// or microseconds value means waiting without limit, while 0 and 0 only polls. Ready to read also
// covers a connection the peer has closed, where the next recv returns 0.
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

using socket_address::NativeFamily;
using socket_address::ToSocketAddress;

// The system's text for a Winsock error, without the line break that ends it.
std::string SystemReason(int error) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason =
      length > 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(error);
  // The system allocated the text because of FORMAT_MESSAGE_ALLOCATE_BUFFER, so it is released
  // with LocalFree once copied.
  if (text != nullptr) ::LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  return reason;
}

}  // namespace

SocketHandle CreateTcpSocket() {
  return CreateTcpSocket(AddressFamily::kIpv4);
}

SocketHandle CreateTcpSocket(AddressFamily family) {
  if (faults::Injected(Call::kSocketCreate)) return kInvalidSocket;
  const int native = NativeFamily(family);
  // WSASocketW needs the overlapped flag spelled out, which plain socket() sets by itself; the
  // other flag keeps child processes from inheriting the handle and so holding the connection
  // open.
  SOCKET socket = ::WSASocketW(native, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    // Systems before Windows 7 SP1 refuse the no-inherit flag.
    socket = ::socket(native, SOCK_STREAM, 0);
  }
  return socket == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(socket);
}

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::closesocket(Native(socket));
}

// Ends both directions but keeps the handle, so CloseSocket is still needed.
void ShutdownSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::shutdown(Native(socket), SD_BOTH);
}

bool ConnectIpv4(SocketHandle socket, std::uint32_t addressNetworkOrder, std::uint16_t port,
                 std::chrono::milliseconds timeout) {
  return Connect(socket, IpAddress::Ipv4(addressNetworkOrder), port, timeout);
}

bool Connect(SocketHandle socket, const IpAddress& address, std::uint16_t port,
             std::chrono::milliseconds timeout, ConnectError* why) {
  ConnectError ignored = ConnectError::kNone;
  ConnectError& cause = why != nullptr ? *why : ignored;
  cause = ConnectError::kOther;
  if (faults::Injected(Call::kSocketConnect)) return false;
  u_long nonBlocking = 1;
  if (::ioctlsocket(Native(socket), FIONBIO, &nonBlocking) != 0) return false;
  sockaddr_storage peer;
  const int peerLength = ToSocketAddress(address, port, &peer);
  bool connected = ::connect(Native(socket), reinterpret_cast<sockaddr*>(&peer), peerLength) == 0;
  int error = connected ? 0 : ::WSAGetLastError();
  if (!connected && error == WSAEWOULDBLOCK) {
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
    int length = sizeof error;
    if (ready == 0) {
      error = WSAETIMEDOUT;
    } else if (ready < 0 || ::getsockopt(Native(socket), SOL_SOCKET, SO_ERROR,
                                         reinterpret_cast<char*>(&error), &length) != 0) {
      error = WSAEINVAL;
    } else if (error == 0 && !FD_ISSET(Native(socket), &writable)) {
      error = WSAEINVAL;
    }
    connected = error == 0;
  }
  switch (error) {
    case 0:
      cause = ConnectError::kNone;
      break;
    case WSAECONNREFUSED:
      cause = ConnectError::kRefused;
      break;
    case WSAETIMEDOUT:
      cause = ConnectError::kTimedOut;
      break;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      cause = ConnectError::kUnreachable;
      break;
    default:
      cause = ConnectError::kOther;
      break;
  }
  u_long blocking = 0;
  if (::ioctlsocket(Native(socket), FIONBIO, &blocking) != 0) {
    cause = ConnectError::kOther;
    return false;
  }
  return connected;
}

bool SetNoDelay(SocketHandle socket) {
  if (faults::Injected(Call::kSocketOption)) return false;
  BOOL value = TRUE;
  return ::setsockopt(Native(socket), IPPROTO_TCP, TCP_NODELAY,
                      reinterpret_cast<const char*>(&value), sizeof(value)) == 0;
}

bool GetTcpPathInfo(SocketHandle, TcpPathInfo*) {
  return false;
}

bool SetCongestionControl(SocketHandle, const char*) {
  return false;
}

std::string GetCongestionControl(SocketHandle) {
  return std::string();
}

bool SetDeadPeerLimit(SocketHandle socket, int seconds) {
  if (seconds <= 0) return true;
  // Windows sends ten probes at the interval before it gives up.
  tcp_keepalive settings{};
  settings.onoff = 1;
  const ULONG total = static_cast<ULONG>(seconds) * 1000;
  settings.keepalivetime = std::max<ULONG>(1000, total / 3);
  settings.keepaliveinterval =
      std::max<ULONG>(100, (total - std::min(total, settings.keepalivetime)) / 10);
  DWORD returned = 0;
  return ::WSAIoctl(Native(socket), SIO_KEEPALIVE_VALS, &settings, sizeof(settings), nullptr, 0,
                    &returned, nullptr, nullptr) == 0;
}

// Returns the number of bytes read, which may be less than asked for, 0 once the peer has closed
// its side, or -1 on an error.
int Receive(SocketHandle socket, void* buffer, int length) {
  if (faults::Injected(Call::kSocketReceive)) return -1;
  return ::recv(Native(socket), static_cast<char*>(buffer), length, 0);
}

int PeekBytes(SocketHandle socket, void* buffer, int length) {
  if (faults::Injected(Call::kSocketPeek)) return -1;
  return ::recv(Native(socket), static_cast<char*>(buffer), length, MSG_PEEK);
}

// A non-blocking socket may take only part of the buffer, so the caller must go on from the
// returned count.
int Send(SocketHandle socket, const void* buffer, int length) {
  if (faults::Injected(Call::kSocketSend)) return -1;
  return ::send(Native(socket), static_cast<const char*>(buffer), length, 0);
}

long long SendGather(SocketHandle socket, const SendBuffer* buffers, int count) {
  if (faults::Injected(Call::kSocketSend)) return -1;
  WSABUF parts[64];
  int used = std::min<int>(count, static_cast<int>(std::size(parts)));
  for (int i = 0; i < used; ++i) {
    parts[i].buf = static_cast<CHAR*>(const_cast<void*>(buffers[i].data));
    parts[i].len = static_cast<ULONG>(std::min<std::size_t>(buffers[i].length, INT_MAX / 2));
    if (parts[i].len != buffers[i].length) used = i + 1;  // a part cut short ends this send
  }
  DWORD sent = 0;
  if (::WSASend(Native(socket), parts, static_cast<DWORD>(used), &sent, 0, nullptr, nullptr) != 0) {
    return -1;
  }
  return static_cast<long long>(sent);
}

bool SocketsSendFiles() {
  return false;
}

long long SendFileRange(SocketHandle, std::intptr_t, std::uint64_t, std::uint64_t) {
  ::WSASetLastError(WSAEOPNOTSUPP);
  return -1;
}

int WaitReadable(SocketHandle socket, std::int32_t seconds, std::int32_t microseconds) {
  if (faults::Injected(Call::kSocketWait)) return -1;
  return WaitFor(socket, false, seconds, microseconds);
}

int WaitWritable(SocketHandle socket, std::int32_t seconds, std::int32_t microseconds) {
  if (faults::Injected(Call::kSocketWait)) return -1;
  return WaitFor(socket, true, seconds, microseconds);
}

std::unique_ptr<SocketWake> SocketWake::Create() {
  SOCKET self = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (self == INVALID_SOCKET) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  u_long nonBlocking = 1;
  if (::bind(self, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(self, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::connect(self, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::ioctlsocket(self, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(self);
    return nullptr;
  }
  const auto handle = static_cast<SocketHandle>(self);
  return std::unique_ptr<SocketWake>(new SocketWake(handle, handle));
}

SocketWake::~SocketWake() {
  ::closesocket(Native(read_));
}

void SocketWake::Signal() {
  const char byte = 1;
  // A full buffer is signalled already.
  ::send(Native(write_), &byte, 1, 0);
}

void SocketWake::Clear() {
  char drained[64];
  while (::recv(Native(read_), drained, sizeof(drained), 0) > 0) {
  }
}

int WaitReadableOrWoken(SocketHandle socket, const SocketWake& wake,
                        std::chrono::steady_clock::time_point deadline) {
  if (faults::Injected(Call::kSocketWait)) return -1;
  if (socket == kInvalidSocket) return -1;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(Native(socket), &set);
  FD_SET(Native(wake.read_), &set);
  timeval timeout{};
  timeval* limit = nullptr;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    const auto left =
        std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    const long long micros = std::clamp<long long>(left.count(), 0, 1000000LL * INT_MAX);
    timeout.tv_sec = static_cast<long>(micros / 1000000);
    timeout.tv_usec = static_cast<long>(micros % 1000000);
    limit = &timeout;
  }
  const int result = ::select(0, &set, nullptr, nullptr, limit);
  if (result == SOCKET_ERROR) return -1;
  if (result == 0) return 0;
  return FD_ISSET(Native(wake.read_), &set) ? 2 : 1;
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  if (faults::Injected(Call::kSocketOption)) return false;
  u_long mode = nonBlocking ? 1 : 0;
  return ::ioctlsocket(Native(socket), FIONBIO, &mode) == 0;
}

// Ask right after the failed call, as a later Winsock call on this thread can change the error.
bool LastErrorWouldBlock() {
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
}

// Sets the options before bind, because they must be in force when the port is claimed. On failure
// it returns kInvalidSocket, puts the reason in failure if that is given, and leaves no socket
// open.
SocketHandle Listen(const std::string& address, std::uint16_t port, std::uint16_t* boundPort,
                    std::string* failure) {
  auto fail = [failure](const std::string& why) {
    if (failure != nullptr) *failure = why;
    return kInvalidSocket;
  };
  if (faults::Injected(Call::kSocketListen)) return fail(SystemReason(::WSAGetLastError()));
  IpAddress local;
  if (!ParseIpAddress(address, &local)) return fail("not a numeric IP address");
  SOCKET socket = ::socket(NativeFamily(local.family), SOCK_STREAM, 0);
  if (socket == INVALID_SOCKET) return fail(SystemReason(::WSAGetLastError()));
  // No other socket may take the port over while it is ours.
  BOOL exclusive = TRUE;
  ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof(exclusive));
  if (local.family == AddressFamily::kIpv6) {
    // "::" takes IPv6 connections only, the same on every system.
    DWORD only = 1;
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only),
                 sizeof(only));
  }
  sockaddr_storage bindAddress;
  const int bindLength = ToSocketAddress(local, port, &bindAddress);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&bindAddress), bindLength) != 0 ||
      ::listen(socket, SOMAXCONN) != 0) {
    // Read before closesocket, which may replace it.
    const int error = ::WSAGetLastError();
    ::closesocket(socket);
    return fail(SystemReason(error));
  }
  // With port 0 the system picks a free port, and getsockname is the way to learn which.
  if (boundPort != nullptr) {
    sockaddr_storage bound{};
    int size = sizeof(bound);
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
      const int error = ::WSAGetLastError();
      ::closesocket(socket);
      return fail(SystemReason(error));
    }
    *boundPort = bound.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  return static_cast<SocketHandle>(socket);
}

SocketHandle Accept(SocketHandle listener) {
  if (faults::Injected(Call::kSocketAccept)) return kInvalidSocket;
  SOCKET socket = ::accept(Native(listener), nullptr, nullptr);
  return socket == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(socket);
}

SocketHandle Accept(SocketHandle listener, IpAddress* peer, std::uint16_t* peerPort) {
  if (faults::Injected(Call::kSocketAccept)) return kInvalidSocket;
  sockaddr_storage from{};
  int length = sizeof(from);
  SOCKET socket = ::accept(Native(listener), reinterpret_cast<sockaddr*>(&from), &length);
  if (socket == INVALID_SOCKET) return kInvalidSocket;
  if (socket_address::FromSocketAddress(reinterpret_cast<sockaddr*>(&from), peer)) {
    *peerPort = socket_address::PortOf(reinterpret_cast<sockaddr*>(&from));
  }
  return static_cast<SocketHandle>(socket);
}

}  // namespace mirrane::platform
