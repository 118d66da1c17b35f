// TCP sockets of the core: Winsock 2 on Windows, BSD sockets on POSIX. IPv4 only, as the
// device protocol resolves hosts. Results follow the BSD calls: byte counts, 0 for an orderly
// close by the peer, negative on error.
#ifndef MIRRANE_PLATFORM_SOCKET_H_
#define MIRRANE_PLATFORM_SOCKET_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace mirrane::platform {

// A socket handle; kInvalidSocket while none is held.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

SocketHandle CreateTcpSocket();
void CloseSocket(SocketHandle socket);
// shutdown(SD_BOTH / SHUT_RDWR): wakes every thread blocked on the socket.
void ShutdownSocket(SocketHandle socket);

// True when `host` is an IPv4 address in one of inet_addr's forms (dotted decimal, but also octal
// or hexadecimal parts, or fewer than four parts); the address in network byte order.
bool ParseIpv4Address(const std::string& host, std::uint32_t* addressNetworkOrder);
// Dotted IPv4 text first (inet_addr), then a name lookup; the address in network byte order.
enum class ResolveResult { kOk, kNotFound };
ResolveResult ResolveIpv4(const std::string& host, std::uint32_t* addressNetworkOrder);

// Connects `socket` (in blocking mode, as made) within `timeout`: a non-blocking connect and a
// wait for its outcome, so that an address that never answers is given up in time. True once
// connected; false when refused, failed or not done in time. The socket is in blocking mode
// again either way.
bool ConnectIpv4(SocketHandle socket, std::uint32_t addressNetworkOrder, std::uint16_t port,
                 std::chrono::milliseconds timeout);
bool SetNoDelay(SocketHandle socket);

int Receive(SocketHandle socket, void* buffer, int length);
int PeekBytes(SocketHandle socket, void* buffer, int length);
int Send(SocketHandle socket, const void* buffer, int length);

// Waits for readability: 1 readable, 0 time-out, -1 failure.
int WaitReadable(SocketHandle socket, std::int32_t seconds, std::int32_t microseconds);
// Waits for writability, the same way.
int WaitWritable(SocketHandle socket, std::int32_t seconds, std::int32_t microseconds);
bool SetNonBlocking(SocketHandle socket, bool nonBlocking);
// True when the last socket call failed only because a non-blocking socket would block.
bool LastErrorWouldBlock();

// Server side, for the reference device and tests: a listening socket on `address` (dotted
// IPv4, "0.0.0.0" for any) and `port` (0 picks a free port, reported in *boundPort).
SocketHandle Listen(const std::string& address, std::uint16_t port, std::uint16_t* boundPort);
// Accepts one connection; kInvalidSocket on failure.
SocketHandle Accept(SocketHandle listener);

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_SOCKET_H_
