// TCP sockets on BSD sockets.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <iterator>

#include "platform/fault_injection.h"
#include "platform/socket.h"
#include "platform/socket_address.h"

namespace mirrane::platform {

using faults::Call;

namespace {

// Handles here are descriptors that CreateTcpSocket, Listen and Accept cast to SocketHandle, so
// casting back gives the same number.
int Fd(SocketHandle socket) {
  return static_cast<int>(socket);
}

// The wait as poll() takes it: milliseconds, rounded up so that a short wait still waits.
int TimeoutMilliseconds(std::int32_t seconds, std::int32_t microseconds) {
  // A negative part of either kind becomes -1, which poll() takes as a wait without limit.
  if (seconds < 0 || microseconds < 0) return -1;
  // 0 s and 1 µs give (1 + 999) / 1000 = 1 ms; 1 s and 1500 µs give 1002 ms. The sum is a long
  // long because seconds above 2147483 exceed an int of milliseconds; such waits are cut to
  // INT_MAX.
  long long ms = static_cast<long long>(seconds) * 1000 + (microseconds + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Returns 1 when ready, 0 when the time ran out and -1 on failure, the convention WaitReadable and
// WaitWritable pass on.
int WaitFor(SocketHandle socket, short events, std::int32_t seconds, std::int32_t microseconds) {
  if (socket == kInvalidSocket) return -1;
  pollfd entry{};
  entry.fd = Fd(socket);
  entry.events = events;
  int result;
  do {
    result = ::poll(&entry, 1, TimeoutMilliseconds(seconds, microseconds));
  } while (result < 0 && errno == EINTR);
  if (result < 0) return -1;
  if (result == 0) return 0;
  // poll() reports a descriptor that is not open as an event, not as a failed call, so it needs
  // its own test.
  if (entry.revents & POLLNVAL) return -1;
  // Errors and hang-ups count as ready: the next call on the socket reports them.
  return 1;
}

using socket_address::NativeFamily;
using socket_address::ToSocketAddress;

std::string SystemReason(int error) {
  return std::strerror(error);
}

}  // namespace

SocketHandle CreateTcpSocket() {
  return CreateTcpSocket(AddressFamily::kIpv4);
}

SocketHandle CreateTcpSocket(AddressFamily family) {
  if (faults::Injected(Call::kSocketCreate)) return kInvalidSocket;
  // SOCK_CLOEXEC sets the flag together with the creation, so a program started by another thread
  // in between cannot inherit the socket.
  int fd = ::socket(NativeFamily(family), SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

// The invalid handle is accepted, so the result of a failed creation can be passed here. A closed
// number may be reused by the system, so the caller must drop its handle.
void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::close(Fd(socket));
}

// Ends both directions but keeps the descriptor: a thread blocked in Receive returns, and
// CloseSocket is still needed.
void ShutdownSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::shutdown(Fd(socket), SHUT_RDWR);
}

bool ConnectIpv4(SocketHandle socket, std::uint32_t addressNetworkOrder, std::uint16_t port,
                 std::chrono::milliseconds timeout) {
  return Connect(socket, IpAddress::Ipv4(addressNetworkOrder), port, timeout);
}

// Makes the socket non-blocking, starts the connection, polls for its outcome and puts the old
// flags back. After a failure the socket stays open and remains the caller's to close.
bool Connect(SocketHandle socket, const IpAddress& address, std::uint16_t port,
             std::chrono::milliseconds timeout, ConnectError* why) {
  ConnectError ignored = ConnectError::kNone;
  ConnectError& cause = why != nullptr ? *why : ignored;
  // Set before anything can fail, so that the early returns below also leave a cause.
  cause = ConnectError::kOther;
  if (faults::Injected(Call::kSocketConnect)) return false;
  using Clock = std::chrono::steady_clock;
  // Fixed once, so that waits repeated after a signal share one time limit.
  const Clock::time_point deadline = Clock::now() + timeout;
  const int fd = Fd(socket);
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  sockaddr_storage peer;
  const auto peerLength = static_cast<socklen_t>(ToSocketAddress(address, port, &peer));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), peerLength) == 0;
  int error = connected ? 0 : errno;
  // An interrupted connect() goes on like one in progress; calling it again would report EALREADY
  // instead of the outcome.
  if (!connected && (error == EINPROGRESS || error == EINTR)) {
    // The connection goes on in the background: wait for its outcome until the deadline.
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The clamp keeps a passed deadline at 0, as a negative value would wait forever. Rounding
      // up makes 0.4 ms left a wait of 1 ms rather than an early timeout.
      ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    } while (ready < 0 && errno == EINTR);
    socklen_t length = sizeof error;
    // A failed attempt makes the socket writable too, so readiness alone proves nothing: SO_ERROR
    // writes the real outcome into `error`, 0 for success.
    if (ready == 0) {
      error = ETIMEDOUT;
    } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = EIO;
    }
    connected = error == 0;
  }
  switch (error) {
    case 0:
      cause = ConnectError::kNone;
      break;
    case ECONNREFUSED:
      cause = ConnectError::kRefused;
      break;
    case ETIMEDOUT:
      cause = ConnectError::kTimedOut;
      break;
    case ENETUNREACH:
    case EHOSTUNREACH:
      cause = ConnectError::kUnreachable;
      break;
    default:
      cause = ConnectError::kOther;
      break;
  }
  // Restored after failure as well as success. If that fails, even an established connection
  // counts as failed, since the socket would no longer have the blocking mode the caller gave it.
  if (::fcntl(fd, F_SETFL, flags) != 0) {
    cause = ConnectError::kOther;
    return false;
  }
  return connected;
}

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
// acknowledged.
bool SetNoDelay(SocketHandle socket) {
  if (faults::Injected(Call::kSocketOption)) return false;
  int value = 1;
  return ::setsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0;
}

bool SetCongestionControl(SocketHandle socket, const char* name) {
#if defined(TCP_CONGESTION)
  return ::setsockopt(Fd(socket), IPPROTO_TCP, TCP_CONGESTION, name,
                      static_cast<socklen_t>(std::strlen(name))) == 0;
#else
  (void)socket;
  (void)name;
  return false;
#endif
}

std::string GetCongestionControl(SocketHandle socket) {
#if defined(TCP_CONGESTION)
  char name[32] = {};
  // One byte less than the array, so the last one stays zero. The reported length may include
  // padding, hence strnlen below.
  socklen_t length = sizeof(name) - 1;
  if (::getsockopt(Fd(socket), IPPROTO_TCP, TCP_CONGESTION, name, &length) != 0) return {};
  return std::string(name, ::strnlen(name, length));
#else
  (void)socket;
  return {};
#endif
}

// Limits how long a silent peer goes unnoticed, both on an idle connection and with data under
// way. Zero or less leaves the socket as it is and counts as success.
bool SetDeadPeerLimit(SocketHandle socket, int seconds) {
  if (seconds <= 0) return true;
  const int fd = Fd(socket);
  const int on = 1;
  // A third of the time passes idle, then probes fill the rest: 60 s give idle 20, interval 10 and
  // (60 - 20) / 10 = 4 probes, 20 + 4 * 10 = 60 s. The minimum of 1 prevents zero options and a
  // division by zero for small limits.
  const int idle = std::max(1, seconds / 3);
  const int interval = std::max(1, seconds / 6);
  const int probes = std::max(1, (seconds - idle) / interval);
  // In milliseconds, unlike the keep-alive times. It covers sent data that stays unacknowledged,
  // which keep-alive probes do not watch.
  const unsigned int unacknowledged = static_cast<unsigned int>(seconds) * 1000u;
  // Stops at the first option refused; those set before it stay in force.
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof(unacknowledged)) ==
             0;
}

// Returns the bytes read, possibly fewer than asked for, 0 once the peer has finished sending, or
// -1 with the reason in errno.
int Receive(SocketHandle socket, void* buffer, int length) {
  if (faults::Injected(Call::kSocketReceive)) return -1;
  ssize_t result;
  do {
    result = ::recv(Fd(socket), buffer, static_cast<size_t>(length), 0);
  } while (result < 0 && errno == EINTR);
  return static_cast<int>(result);
}

int PeekBytes(SocketHandle socket, void* buffer, int length) {
  if (faults::Injected(Call::kSocketPeek)) return -1;
  ssize_t result;
  do {
    // MSG_PEEK leaves the bytes queued, so the next Receive returns them again.
    result = ::recv(Fd(socket), buffer, static_cast<size_t>(length), MSG_PEEK);
  } while (result < 0 && errno == EINTR);
  return static_cast<int>(result);
}

int Send(SocketHandle socket, const void* buffer, int length) {
  if (faults::Injected(Call::kSocketSend)) return -1;
  ssize_t result;
  do {
    // Without MSG_NOSIGNAL, writing to a closed connection raises SIGPIPE, which by default ends
    // the process; this way it is an EPIPE error.
    result = ::send(Fd(socket), buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  return static_cast<int>(result);
}

// Sends at most 64 buffers per call: of 100, the first 64 are offered. The returned byte count may
// end inside a buffer, so the caller continues from there.
long long SendGather(SocketHandle socket, const SendBuffer* buffers, int count) {
  if (faults::Injected(Call::kSocketSend)) return -1;
  iovec vectors[64];
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = static_cast<size_t>(std::min<int>(count, std::size(vectors)));
  for (size_t i = 0; i < message.msg_iovlen; ++i) {
    // iov_base is not const because iovec also serves reads; sendmsg() only reads from it.
    vectors[i].iov_base = const_cast<void*>(buffers[i].data);
    vectors[i].iov_len = buffers[i].length;
  }
  ssize_t result;
  do {
    result = ::sendmsg(Fd(socket), &message, MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  return result;
}

bool SocketsSendFiles() {
  return true;
}

long long SendFileRange(SocketHandle socket, std::intptr_t file, std::uint64_t offset,
                        std::uint64_t length) {
  if (faults::Injected(Call::kSocketSend)) return -1;
  // sendfile() advances this copy and leaves the file's own position alone, so the caller must
  // move `offset` on by the returned count.
  auto position = static_cast<off_t>(offset);
  ssize_t result;
  do {
    // At most 1 GiB is asked for at once, so a 3 GiB range takes at least three calls. The minimum
    // is taken in 64 bits, before the cast to size_t.
    result = ::sendfile(Fd(socket), static_cast<int>(file), &position,
                        static_cast<size_t>(std::min<std::uint64_t>(length, 1u << 30)));
  } while (result < 0 && errno == EINTR);
  return result;
}

int WaitReadable(SocketHandle socket, std::int32_t seconds, std::int32_t microseconds) {
  if (faults::Injected(Call::kSocketWait)) return -1;
  return WaitFor(socket, POLLIN, seconds, microseconds);
}

int WaitWritable(SocketHandle socket, std::int32_t seconds, std::int32_t microseconds) {
  if (faults::Injected(Call::kSocketWait)) return -1;
  return WaitFor(socket, POLLOUT, seconds, microseconds);
}

std::unique_ptr<SocketWake> SocketWake::Create() {
  int ends[2];
  // Both ends are non-blocking: Signal must not stall on a full pipe, and Clear relies on an empty
  // one ending its loop.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  return std::unique_ptr<SocketWake>(new SocketWake(ends[0], ends[1]));
}

// No thread may still be in WaitReadableOrWoken with this object, as that call polls the read end.
SocketWake::~SocketWake() {
  ::close(Fd(read_));
  ::close(Fd(write_));
}

// The byte stays in the pipe until Clear, so a signal sent before the wait begins is not lost.
void SocketWake::Signal() {
  const char byte = 1;
  // A full pipe is signalled already.
  [[maybe_unused]] const ssize_t written = ::write(Fd(write_), &byte, 1);
}

// Empties the pipe, so several signals since the last Clear collapse into one.
void SocketWake::Clear() {
  char drained[64];
  while (::read(Fd(read_), drained, sizeof(drained)) > 0) {
  }
}

// Returns 1 when the socket is ready, 2 when woken, 0 at the deadline and -1 on failure. The wake
// is not cleared here: until Clear is called, further waits return 2 at once.
int WaitReadableOrWoken(SocketHandle socket, const SocketWake& wake,
                        std::chrono::steady_clock::time_point deadline) {
  if (faults::Injected(Call::kSocketWait)) return -1;
  if (socket == kInvalidSocket) return -1;
  pollfd entries[2] = {{Fd(socket), POLLIN, 0}, {Fd(wake.read_), POLLIN, 0}};
  for (;;) {
    int timeout = -1;
    // The largest time point means no deadline and keeps the timeout at -1. Otherwise the time
    // left is worked out anew in each round, so signals do not prolong the wait.
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    const int result = ::poll(entries, 2, timeout);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) return -1;
    if (result == 0) return 0;
    // Tested first, so a wake wins even when the socket is ready too.
    if (entries[1].revents != 0) return 2;
    if (entries[0].revents & POLLNVAL) return -1;
    // Errors and hang-ups count as ready: the next call on the socket reports them.
    return 1;
  }
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  if (faults::Injected(Call::kSocketOption)) return false;
  // The current flags are read first so that only O_NONBLOCK changes.
  int flags = ::fcntl(Fd(socket), F_GETFL, 0);
  if (flags < 0) return false;
  flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(Fd(socket), F_SETFL, flags) == 0;
}

// Must directly follow the failed call, before anything else can change errno.
bool LastErrorWouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Binds to a numeric address without name lookup. With port 0 the system picks one, which
// `boundPort` receives. On failure `failure`, if given, holds the reason.
SocketHandle Listen(const std::string& address, std::uint16_t port, std::uint16_t* boundPort,
                    std::string* failure) {
  auto fail = [failure](const std::string& why) {
    if (failure != nullptr) *failure = why;
    return kInvalidSocket;
  };
  if (faults::Injected(Call::kSocketListen)) return fail(SystemReason(errno));
  IpAddress local;
  if (!ParseIpAddress(address, &local)) return fail("not a numeric IP address");
  int fd = ::socket(NativeFamily(local.family), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(SystemReason(errno));
  // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
  int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  if (local.family == AddressFamily::kIpv6) {
    // "::" takes IPv6 connections only, the same on every system.
    int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
  }
  sockaddr_storage bindAddress;
  const auto bindLength = static_cast<socklen_t>(ToSocketAddress(local, port, &bindAddress));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bindAddress), bindLength) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail(SystemReason(error));
  }
  if (boundPort != nullptr) {
    sockaddr_storage bound{};
    socklen_t size = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
      const int error = errno;
      ::close(fd);
      return fail(SystemReason(error));
    }
    *boundPort = bound.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  return static_cast<SocketHandle>(fd);
}

SocketHandle Accept(SocketHandle listener) {
  if (faults::Injected(Call::kSocketAccept)) return kInvalidSocket;
  int fd;
  do {
    // The accepted socket does not inherit close-on-exec from the listener, so it is requested
    // here.
    fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

SocketHandle Accept(SocketHandle listener, IpAddress* peer, std::uint16_t* peerPort) {
  if (faults::Injected(Call::kSocketAccept)) return kInvalidSocket;
  sockaddr_storage from{};
  socklen_t length = sizeof(from);
  int fd;
  do {
    // accept4() writes the address's actual size here, so each attempt starts again with the full
    // capacity.
    length = sizeof(from);
    fd = ::accept4(Fd(listener), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kInvalidSocket;
  // If the address cannot be converted, the port is left unset but the connection is still
  // returned.
  if (socket_address::FromSocketAddress(reinterpret_cast<sockaddr*>(&from), peer)) {
    *peerPort = socket_address::PortOf(reinterpret_cast<sockaddr*>(&from));
  }
  return static_cast<SocketHandle>(fd);
}

}  // namespace mirrane::platform
