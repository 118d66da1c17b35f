/*
 * Gives tests a blocking TCP peer without time-outs. The constructor starts the socket library and
 * listens; Accept must succeed before Send or Receive, which loop until all bytes have passed or
 * the connection fails. The listener and the connection are closed separately, so a test can end
 * one and keep the other.
 */
#include "tests/support/tcp_test_peer.h"

#include <mutex>

#ifndef _WIN32
#include <csignal>
#endif

#include "platform/socket_library.h"

namespace mirrane::testing {

void StartTestSockets() {
  static std::once_flag once;
  // Several helpers call this, so the start is guarded; nothing here undoes it, and the library
  // stays up between peers.
  std::call_once(once, [] {
    platform::StartSockets();
#ifndef _WIN32
    // The test servers write through OpenSSL's own socket calls, which raise SIGPIPE when a
    // client has gone.
    std::signal(SIGPIPE, SIG_IGN);
#endif
  });
}

TcpTestPeer::TcpTestPeer() {
  StartTestSockets();
  listener_ = platform::Listen("127.0.0.1", 0, &port_);
}

TcpTestPeer::~TcpTestPeer() {
  CloseConnection();
  CloseListener();
}

bool TcpTestPeer::Accept() {
  if (listener_ == platform::kInvalidSocket) return false;
  // Releases the earlier connection first; its handle would otherwise be overwritten and leak.
  CloseConnection();
  connection_ = platform::Accept(listener_);
  return connection_ != platform::kInvalidSocket;
}

bool TcpTestPeer::Send(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    int result =
        platform::Send(connection_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (result <= 0) return false;
    sent += static_cast<std::size_t>(result);
  }
  return true;
}

std::string TcpTestPeer::Receive(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    int result =
        platform::Receive(connection_, bytes.data() + done, static_cast<int>(count - done));
    if (result <= 0) break;
    done += static_cast<std::size_t>(result);
  }
  bytes.resize(done);
  return bytes;
}

void TcpTestPeer::CloseConnection() {
  if (connection_ != platform::kInvalidSocket) {
    platform::CloseSocket(connection_);
    // The reset lets a test close early and the destructor call this again without closing the
    // handle twice.
    connection_ = platform::kInvalidSocket;
  }
}

void TcpTestPeer::CloseListener() {
  if (listener_ != platform::kInvalidSocket) {
    platform::CloseSocket(listener_);
    listener_ = platform::kInvalidSocket;
  }
}

std::uint16_t TcpTestPeer::RefusedPort() {
  StartTestSockets();
  std::uint16_t port = 0;
  platform::SocketHandle probe = platform::Listen("127.0.0.1", 0, &port);
  platform::CloseSocket(probe);
  return port;
}

}  // namespace mirrane::testing
