// TCP sockets of the core: Winsock 2 on Windows, BSD sockets on POSIX, over IPv4 and IPv6.
// Results follow the BSD calls: byte counts, 0 for an orderly close by the peer, negative on
// error.
#ifndef MIRRANE_PLATFORM_SOCKET_H_
#define MIRRANE_PLATFORM_SOCKET_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mirrane::platform {

// A socket handle; kInvalidSocket while none is held.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

enum class AddressFamily : std::uint8_t { kIpv4, kIpv6 };

// A numeric IP address of either family.
struct IpAddress {
  AddressFamily family = AddressFamily::kIpv4;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first four
  std::uint32_t scopeId = 0;             // the IPv6 zone index, 0 for none

  std::size_t size() const { return family == AddressFamily::kIpv4 ? 4 : 16; }
  static IpAddress Ipv4(std::uint32_t addressNetworkOrder);
  bool operator==(const IpAddress&) const = default;
};

// An IPv4 socket.
SocketHandle CreateTcpSocket();
SocketHandle CreateTcpSocket(AddressFamily family);
void CloseSocket(SocketHandle socket);
// shutdown(SD_BOTH / SHUT_RDWR): wakes every thread blocked on the socket.
void ShutdownSocket(SocketHandle socket);

// True when `host` is an IPv4 address in one of inet_addr's forms (dotted decimal, but also octal
// or hexadecimal parts, or fewer than four parts); the address in network byte order.
bool ParseIpv4Address(const std::string& host, std::uint32_t* addressNetworkOrder);
// True when `host` is a numeric address: IPv4 in inet_addr's forms first, then IPv6 text, bare or
// in brackets, with a zone index ("%eth0", "%3") where the system knows one.
bool ParseIpAddress(const std::string& host, IpAddress* address);
// The numeric text of `address`: dotted decimal, or IPv6 text without brackets or zone.
std::string AddressText(const IpAddress& address);

// Dotted IPv4 text first (inet_addr), then a name lookup; the address in network byte order.
// kTimedOut: the lookup had no answer by the deadline (a resolver that does not answer).
enum class ResolveResult { kOk, kNotFound, kTimedOut };
ResolveResult ResolveIpv4(const std::string& host, std::uint32_t* addressNetworkOrder);
// A numeric address (ParseIpAddress) as it stands, without a lookup; otherwise a name lookup over
// every family, the addresses in the order that the system prefers them, given up at `deadline`
// (the lookup runs on a thread of its own, left to end by itself). Bracketed text that is no IPv6
// address is not found.
ResolveResult Resolve(
    const std::string& host, std::vector<IpAddress>* addresses,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Connects `socket` (in blocking mode, as made) within `timeout`: a non-blocking connect and a
// wait for its outcome, so that an address that never answers is given up in time. True once
// connected; false when refused, failed or not done in time. The socket is in blocking mode
// again either way.
bool ConnectIpv4(SocketHandle socket, std::uint32_t addressNetworkOrder, std::uint16_t port,
                 std::chrono::milliseconds timeout);
// Why a connect failed, as the system told it.
enum class ConnectError {
  kNone,         // connected
  kRefused,      // the host answered: nothing listens on the port
  kTimedOut,     // no answer within the time (the address drops what is sent to it)
  kUnreachable,  // no route to the host or its network
  kOther,        // another failure of the attempt
};
// The same for a socket of `address`'s family; `why`, when given, receives the cause.
bool Connect(SocketHandle socket, const IpAddress& address, std::uint16_t port,
             std::chrono::milliseconds timeout, ConnectError* why = nullptr);

// Connects to each of `addresses` in turn until one takes the connection, all by `deadline`: each
// attempt gets an equal share of the time left for the addresses still to try, so that one that
// never answers leaves time to the others, and one that refuses at once passes its share on.
// kConnected with the socket (in blocking mode) in *connected; kNoSocket when no socket of any of
// the families could be made; kFailed when every attempt failed. `why`, when given, receives the
// most telling cause of the attempts that failed: a refusal (some host answered), else a time-out
// (an address left unanswered, also one that the deadline left no time for), else no route, else
// kOther; kNone once connected.
enum class ConnectResult { kConnected, kNoSocket, kFailed };
ConnectResult ConnectToAny(const std::vector<IpAddress>& addresses, std::uint16_t port,
                           std::chrono::steady_clock::time_point deadline, SocketHandle* connected,
                           ConnectError* why = nullptr);
bool SetNoDelay(SocketHandle socket);
// Finds a peer that went silent within about `seconds`: TCP keepalive probes on an idle
// connection (first after a third of the time, then every sixth), and on Linux also a limit on
// how long sent data may stay unacknowledged. 0 leaves the system's defaults. False when the
// system refused the options.
bool SetDeadPeerLimit(SocketHandle socket, int seconds);
// What the system measured on a connected TCP socket: its smoothed round trip and the bytes it
// received. False where the system tells nothing.
struct TcpPathInfo {
  std::uint32_t roundTripMicroseconds = 0;
  std::uint64_t bytesReceived = 0;
};
bool GetTcpPathInfo(SocketHandle socket, TcpPathInfo* info);
// Asks for the congestion control algorithm `name` ("bbr") on the socket; false when the system
// does not offer it or refuses it, and the socket keeps what it had.
bool SetCongestionControl(SocketHandle socket, const char* name);
// The congestion control algorithm of the socket; empty where the system tells none.
std::string GetCongestionControl(SocketHandle socket);

int Receive(SocketHandle socket, void* buffer, int length);
int PeekBytes(SocketHandle socket, void* buffer, int length);
int Send(SocketHandle socket, const void* buffer, int length);
// One buffer of a gathered send.
struct SendBuffer {
  const void* data;
  std::size_t length;
};
// Sends from `count` buffers in order with one call (writev): the bytes sent, which may be fewer
// than all of them, or negative on error.
long long SendGather(SocketHandle socket, const SendBuffer* buffers, int count);

// Sends up to `length` bytes of the system file `file` from `offset` without passing them
// through memory (sendfile): the bytes sent, or negative on error (always on Windows, which
// has no such files: see BlockDevice::SendableFile).
long long SendFileRange(SocketHandle socket, std::intptr_t file, std::uint64_t offset,
                        std::uint64_t length);
// Whether SendFileRange can send at all on this system (not on Windows).
bool SocketsSendFiles();

// Waits for readability: 1 readable, 0 time-out, -1 failure.
int WaitReadable(SocketHandle socket, std::int32_t seconds, std::int32_t microseconds);
// Waits for writability, the same way.
int WaitWritable(SocketHandle socket, std::int32_t seconds, std::int32_t microseconds);
// A wake-up that a thread waiting on a socket watches as well: Signal, from any thread (not from a
// signal handler), ends the wait of WaitReadableOrWoken at once, and every later one until the
// waiter calls Clear. A pipe on POSIX; on Windows, whose select takes sockets alone, a UDP
// socket on the loopback address connected to itself.
class SocketWake {
 public:
  // Null when the system gives no descriptors for it.
  static std::unique_ptr<SocketWake> Create();
  ~SocketWake();
  SocketWake(const SocketWake&) = delete;
  SocketWake& operator=(const SocketWake&) = delete;

  void Signal();
  // Takes back every Signal so far; the waiting thread's.
  void Clear();

 private:
  SocketWake(SocketHandle readEnd, SocketHandle writeEnd) : read_(readEnd), write_(writeEnd) {}
  friend int WaitReadableOrWoken(SocketHandle, const SocketWake&,
                                 std::chrono::steady_clock::time_point);
  SocketHandle read_;
  SocketHandle write_;
};
// Waits until `socket` is readable (1), `wake` is signalled (2, also when both are), `deadline`
// passes (0), or the wait fails (-1). A deadline of time_point::max() waits without limit.
int WaitReadableOrWoken(SocketHandle socket, const SocketWake& wake,
                        std::chrono::steady_clock::time_point deadline);
bool SetNonBlocking(SocketHandle socket, bool nonBlocking);
// True when the last socket call failed only because a non-blocking socket would block.
bool LastErrorWouldBlock();

// Server side, for the reference device and tests: a listening socket on `address` (a numeric
// address as ParseIpAddress reads it: "0.0.0.0" or "::" for any) and `port` (0 picks a free port,
// reported in *boundPort). On failure, the system's reason in *failure when given.
SocketHandle Listen(const std::string& address, std::uint16_t port, std::uint16_t* boundPort,
                    std::string* failure = nullptr);
// Accepts one connection; kInvalidSocket on failure.
SocketHandle Accept(SocketHandle listener);
// The same, and the peer's address and port (left alone when the system tells none).
SocketHandle Accept(SocketHandle listener, IpAddress* peer, std::uint16_t* peerPort);

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_SOCKET_H_
