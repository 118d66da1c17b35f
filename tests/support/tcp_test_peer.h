// A plain TCP peer on loopback for transport tests: it listens on 127.0.0.1, accepts one
// connection and sends, receives or closes on the test's command.
#ifndef MIRRANE_TESTS_SUPPORT_TCP_TEST_PEER_H_
#define MIRRANE_TESTS_SUPPORT_TCP_TEST_PEER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace mirrane::testing {

// Starts the platform's socket library once for the test process (WSAStartup on Windows).
void StartTestSockets();

class TcpTestPeer {
 public:
  // Listens on a free port of 127.0.0.1.
  TcpTestPeer();
  ~TcpTestPeer();
  TcpTestPeer(const TcpTestPeer&) = delete;
  TcpTestPeer& operator=(const TcpTestPeer&) = delete;

  std::uint16_t port() const { return port_; }
  bool listening() const { return listener_ != platform::kInvalidSocket; }

  // Accepts one connection (a client connected before this call is accepted at once).
  bool Accept();
  bool Send(std::string_view bytes);
  // Exactly `count` bytes; fewer when the connection ended first.
  std::string Receive(std::size_t count);
  // Closes the accepted connection (the client sees the end of the stream).
  void CloseConnection();
  void CloseListener();
  platform::SocketHandle connection() const { return connection_; }

  // A loopback port on which nothing listens: bound once, then released.
  static std::uint16_t RefusedPort();

 private:
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  platform::SocketHandle connection_ = platform::kInvalidSocket;
  std::uint16_t port_ = 0;
};

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_SUPPORT_TCP_TEST_PEER_H_
