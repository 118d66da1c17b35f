// A TLS server on loopback for tests: it accepts one connection on a background thread, runs
// the server handshake with a certificate and key from PEM files and then a session that the
// test supplies.
#ifndef MIRRANE_TESTS_SUPPORT_TLS_TEST_SERVER_H_
#define MIRRANE_TESTS_SUPPORT_TLS_TEST_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/socket.h"

struct ssl_st;

namespace mirrane::testing {

class TlsTestServer {
 public:
  struct Options {
    std::string certificatePath;
    std::string keyPath;
    // TLS1_VERSION, TLS1_2_VERSION, ...; 0 for the library's defaults.
    int minVersion = 0;
    int maxVersion = 0;
    // The numeric address listened on ("::1" for IPv6 loopback).
    std::string address = "127.0.0.1";
  };
  // Runs after a successful handshake on the server's thread; the connection is shut down and
  // closed when it returns.
  using Session = std::function<void(ssl_st* ssl)>;

  TlsTestServer(Options options, Session session);
  // Ends the session's blocked calls (by shutting the socket down) and joins the thread.
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool listening() const { return listener_ != platform::kInvalidSocket; }
  // Waits for the thread to end; true when a handshake succeeded.
  bool Join();

  // Blocking helpers for sessions.
  static bool Write(ssl_st* ssl, std::string_view bytes);
  static std::string Read(ssl_st* ssl, std::size_t count);  // fewer on close or failure

 private:
  void Run(Options options, Session session);

  platform::SocketHandle listener_ = platform::kInvalidSocket;
  std::atomic<platform::SocketHandle> connection_{platform::kInvalidSocket};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> handshakeDone_{false};
  std::thread thread_;
};

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_SUPPORT_TLS_TEST_SERVER_H_
