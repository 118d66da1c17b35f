// IOManagerSSL, the secure transport: TLS (1.2 or later) over the TCP connection of
// IOManagerNetwork, with the device's certificate verified or pinned as the context's trust
// settings say.
#ifndef MIRRANE_TRANSPORT_TLS_TRANSPORT_H_
#define MIRRANE_TRANSPORT_TLS_TRANSPORT_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "transport/tcp_transport.h"
#include "transport/tls_trust.h"

struct ssl_st;

namespace mirrane {

class IOManagerSSL : public IOManagerNetwork {
 public:
  // Trusts the system's roots only.
  IOManagerSSL();
  // Reads the settings of `trust` when connecting and stores the offered certificate's
  // fingerprint in it; `trust` must outlive the transport (it is the context's).
  explicit IOManagerSSL(TlsTrust& trust);
  ~IOManagerSSL() override;

  // TCP connect, then the TLS client handshake and the check of the device's certificate:
  // -3010 when the handshake fails, -3016 when the certificate can neither be verified nor
  // matches the pin (unless unverified devices are allowed).
  ResultCode Connect(const wchar_t* host, std::int32_t port) override;
  // TLS shutdown (its result ignored), then the TCP disconnect; -3009 when not connected.
  ResultCode Disconnect() override;
  // Records are encrypted in this process: a file's bytes pass through memory.
  bool SendsFiles() const override { return false; }

  // Limits the TLS handshake (default 30 seconds), so that a peer that accepts the TCP
  // connection and then says nothing cannot hold the connecting thread for ever.
  void set_handshake_timeout_milliseconds(std::int64_t value) { handshakeTimeoutMs_ = value; }

  // The process-wide TLS context shared by every secure transport (created on first use).
  static const void* SharedContext();

 protected:
  std::int32_t Receive(void* buffer, std::int32_t length) override;
  // The records of one call are collected by the socket BIO and sent together once the whole
  // buffer is written.
  std::int32_t Send(const void* buffer, std::int32_t length) override;
  // 0 at once while the TLS library holds decrypted bytes; otherwise waits for a record that
  // carries data.
  ResultCode WaitReadable(std::int32_t seconds, std::int32_t microseconds) override;

 private:
  ResultCode Handshake(const std::string& host);
  ResultCode CheckPeerCertificate();
  void FreeConnection();
  // Sends what the socket BIO has collected, waiting while the socket is full; false when the
  // connection fails.
  bool FlushWrites();

  TlsTrust ownTrust_;
  TlsTrust* trust_;
  std::int64_t handshakeTimeoutMs_ = 30000;
  // Held around each call into the TLS library (never across a wait), because one SSL object
  // must not be used by two threads at once while a reader and a writer share it.
  std::mutex sslLock_;
  ssl_st* sslConnection_ = nullptr;
};

}  // namespace mirrane

#endif  // MIRRANE_TRANSPORT_TLS_TRANSPORT_H_
