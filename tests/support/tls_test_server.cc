/*
 * Serves a single TLS connection on a thread of its own. The constructor listens before it starts
 * the thread, so port() is valid and clients can connect as soon as it returns. Run then accepts,
 * shakes hands, calls the session and tears everything down. The two threads share the stop flag,
 * the connection handle and the handshake result as atomics.
 */
#include "tests/support/tls_test_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tests/support/tcp_test_peer.h"

namespace mirrane::testing {

TlsTestServer::TlsTestServer(Options options, Session session) {
  StartTestSockets();
  listener_ = platform::Listen(options.address, 0, &port_);
  // The thread gets its own options and session, so the caller's need not outlive this call; the
  // address has to be read before the move.
  thread_ = std::thread(&TlsTestServer::Run, this, std::move(options), std::move(session));
}

TlsTestServer::~TlsTestServer() {
  // The flag ends a thread that still waits for a client, the shutdown one that is blocked on its
  // connection.
  stop_.store(true);
  platform::SocketHandle connection = connection_.load();
  if (connection != platform::kInvalidSocket) platform::ShutdownSocket(connection);
  Join();
  // Closed only after the join, because Run waits and accepts on this handle.
  if (listener_ != platform::kInvalidSocket) platform::CloseSocket(listener_);
}

bool TlsTestServer::Join() {
  // After the first join the thread is no longer joinable, so a test and the destructor can both
  // call this.
  if (thread_.joinable()) thread_.join();
  return handshakeDone_.load();
}

void TlsTestServer::Run(Options options, Session session) {
  if (listener_ == platform::kInvalidSocket) return;
  // Accept, looking at the stop flag now and then.
  for (;;) {
    if (stop_.load()) return;
    // Waits 50 ms at a time, which bounds how long the destructor waits for the stop flag to be
    // noticed.
    int ready = platform::WaitReadable(listener_, 0, 50000);
    if (ready < 0) return;
    if (ready > 0) break;
  }
  platform::SocketHandle connection = platform::Accept(listener_);
  if (connection == platform::kInvalidSocket) return;
  connection_.store(connection);

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (options.minVersion != 0 || options.maxVersion != 0) {
    // Old protocol versions need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_cipher_list(context, "ALL:@SECLEVEL=0");
  }
  if (options.minVersion != 0) SSL_CTX_set_min_proto_version(context, options.minVersion);
  if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(context, options.maxVersion);
  SSL_CTX_use_certificate_chain_file(context, options.certificatePath.c_str());
  SSL_CTX_use_PrivateKey_file(context, options.keyPath.c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, static_cast<int>(connection));
  if (SSL_accept(ssl) == 1) {
    handshakeDone_.store(true);
    if (session) session(ssl);
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(context);
  // Withdrawn before the close, so that the destructor does not pick up a handle that is already
  // closed.
  connection_.store(platform::kInvalidSocket);
  platform::ShutdownSocket(connection);
  platform::CloseSocket(connection);
}

bool TlsTestServer::Write(ssl_st* ssl, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    int result = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (result <= 0) return false;
    sent += static_cast<std::size_t>(result);
  }
  return true;
}

std::string TlsTestServer::Read(ssl_st* ssl, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    // One call returns at most the data of one TLS record, so longer counts take several rounds.
    int result = SSL_read(ssl, bytes.data() + done, static_cast<int>(count - done));
    if (result <= 0) break;
    done += static_cast<std::size_t>(result);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace mirrane::testing
