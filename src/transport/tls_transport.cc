#include "transport/tls_transport.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/socket.h"
#include "platform/trust_roots.h"
#include "transport/socket_bio.h"
#include "transport/tls_fingerprint.h"

namespace mirrane {
namespace {

// How long a writer that the TLS library sends to the read side waits before it tries again:
// the reader may have consumed what it waited for.
constexpr std::int64_t kWriterReadWaitUs = 50000;

struct SharedTls {
  std::mutex lock;  // held while the context is made
  SSL_CTX* context = nullptr;
  platform::SystemTrustRoots roots;
};

SharedTls& Shared() {
  static SharedTls shared;
  return shared;
}

// Adds the system's roots to `store`.
void AddSystemRoots(X509_STORE* store, const platform::SystemTrustRoots& roots) {
  if (roots.useOpenSslDefaultPaths) X509_STORE_set_default_paths(store);
  for (const std::string& der : roots.derCertificates) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    if (certificate == nullptr) continue;
    X509_STORE_add_cert(store, certificate);  // a duplicate is refused harmlessly
    X509_free(certificate);
  }
  ERR_clear_error();
}

// The process-wide client context: any TLS version from 1.2 on, no renegotiation. The chain
// and host name are verified during the handshake, but the decision is taken afterwards (see
// CheckPeerCertificate), so that a pinned or explicitly allowed certificate can still pass and
// a rejected one is told apart from a failed handshake.
SSL_CTX* SharedContextInstance() {
  SharedTls& shared = Shared();
  // Made on first use under a lock rather than through std::call_once: memory running out while
  // the roots are loaded leaves the context to a later call, where an exception out of
  // call_once leaves its flag taken for ever with some thread libraries.
  std::lock_guard<std::mutex> hold(shared.lock);
  if (shared.context != nullptr) return shared.context;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_NO_LOAD_CONFIG,
                   nullptr);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            &SSL_CTX_free);
  if (!context) return nullptr;
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  shared.roots = platform::LoadSystemTrustRoots();
  AddSystemRoots(SSL_CTX_get_cert_store(context.get()), shared.roots);
  shared.context = context.release();
  return shared.context;
}

// True when the failed read call (SSL_read or SSL_peek) means that the peer has closed the
// connection: an orderly close or the end of the TCP stream without one.
bool IsEndOfStream(int error) {
  if (error == SSL_ERROR_ZERO_RETURN) return true;
  unsigned long reason = ERR_peek_error();
  if (error == SSL_ERROR_SYSCALL && reason == 0) return true;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
  if (error == SSL_ERROR_SSL && ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return true;
  }
#endif
  return false;
}

// The problem named by a chain verification result of the TLS library.
CertificateProblem ProblemOf(long verifyResult) {
  switch (verifyResult) {
    case X509_V_OK:
      return CertificateProblem::kNone;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CertificateProblem::kUnknownIssuer;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return CertificateProblem::kNameMismatch;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return CertificateProblem::kExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CertificateProblem::kNotYetValid;
    default:
      return CertificateProblem::kOther;
  }
}

// Records the verification result of the last handshake in `trust`.
void RecordProblem(TlsTrust* trust, CertificateProblem problem, const char* text) {
  trust->problem = problem;
  trust->problemText = problem == CertificateProblem::kNone || text == nullptr ? "" : text;
  trust->problemTextWide.assign(trust->problemText.begin(), trust->problemText.end());
}

}  // namespace

IOManagerSSL::IOManagerSSL() : trust_(&ownTrust_) {
  SharedContextInstance();
}

IOManagerSSL::IOManagerSSL(TlsTrust& trust) : trust_(&trust) {
  SharedContextInstance();
}

IOManagerSSL::~IOManagerSSL() {
  if (connected()) IOManagerSSL::Disconnect();
  FreeConnection();
}

const void* IOManagerSSL::SharedContext() {
  return SharedContextInstance();
}

void IOManagerSSL::FreeConnection() {
  std::lock_guard<std::mutex> hold(sslLock_);
  if (sslConnection_ != nullptr) {
    SSL_free(sslConnection_);
    sslConnection_ = nullptr;
  }
}

ResultCode IOManagerSSL::Connect(const wchar_t* host, std::int32_t port) {
  trust_->offeredSha256.clear();
  trust_->offeredSha256Wide.clear();
  RecordProblem(trust_, CertificateProblem::kNone, nullptr);
  FreeConnection();
  std::string narrowHost;
  ResultCode result = ConnectSocket(host, port, &narrowHost);
  if (result != code::kOk) return result;
  result = Handshake(narrowHost);
  if (result == code::kOk) result = CheckPeerCertificate();
  if (result != code::kOk) {
    FreeConnection();
    CloseSocketNow();
    set_connect_cause(ConnectCause::kTls);
    return result;
  }
  set_connected(true);
  return code::kOk;
}

ResultCode IOManagerSSL::Handshake(const std::string& host) {
  SSL_CTX* context = SharedContextInstance();
  if (context == nullptr) return code::kSslNotAvailable;
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) return code::kSslNotAvailable;
  {
    std::lock_guard<std::mutex> hold(sslLock_);
    sslConnection_ = ssl;
  }
  BIO* bio = NewSocketBio(socketHandle(), BioWrites::kCollected);
  if (bio == nullptr) return code::kSslNotAvailable;
  SSL_set_bio(ssl, bio, bio);  // the connection owns the BIO from here on

  // The certificate must name the host that was connected to: a numeric host by the address
  // actually connected to (also when the IPv4 text was written in another of inet_addr's forms,
  // or the IPv6 text with brackets or a zone), a name by that name.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  platform::IpAddress address;
  if (platform::ParseIpAddress(host, &address)) {
    if (X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), address.bytes.data(), address.size()) != 1) {
      return code::kSslNotAvailable;
    }
  } else {
    if (SSL_set1_host(ssl, host.c_str()) != 1) return code::kSslNotAvailable;
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }

  // Extra trusted CAs of this context: a store of its own with the system's roots and the CA
  // file's certificates, as they were read when the file was set.
  if (!trust_->caCertificates.empty()) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return code::kSslNotAvailable;
    AddSystemRoots(store, Shared().roots);
    AddPemCertificates(store, trust_->caCertificates);
    SSL_set0_verify_cert_store(ssl, store);
  }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(handshakeTimeoutMs_);
  for (;;) {
    int result;
    int error;
    {
      std::lock_guard<std::mutex> hold(sslLock_);
      ERR_clear_error();
      result = SSL_connect(ssl);
      error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
      ERR_clear_error();
    }
    if (result == 1) return FlushWrites() ? code::kOk : code::kSslNotAvailable;
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
      return code::kSslNotAvailable;
    std::int64_t left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return code::kSslNotAvailable;
    if (WaitForSocket(error == SSL_ERROR_WANT_WRITE, left) != Wait::kReady) {
      return code::kSslNotAvailable;
    }
  }
}

ResultCode IOManagerSSL::CheckPeerCertificate() {
  std::lock_guard<std::mutex> hold(sslLock_);
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  X509* certificate = SSL_get1_peer_certificate(sslConnection_);
#else
  X509* certificate = SSL_get_peer_certificate(sslConnection_);
#endif
  if (certificate == nullptr) {
    RecordProblem(trust_, CertificateProblem::kNoCertificate, "no certificate offered");
    return code::kCertificateNotVerified;
  }
  // Freed also when memory runs out while the fingerprint is written.
  const std::unique_ptr<X509, decltype(&X509_free)> held(certificate, &X509_free);
  std::string fingerprint = CertificateFingerprint(certificate);
  trust_->offeredSha256 = fingerprint;
  trust_->offeredSha256Wide.assign(fingerprint.begin(), fingerprint.end());

  const long verified = SSL_get_verify_result(sslConnection_);
  RecordProblem(trust_, ProblemOf(verified), X509_verify_cert_error_string(verified));
  if (!trust_->pinnedSha256.empty()) {
    // A pin names the one certificate to accept: another one is refused even when its chain
    // verifies (against the CA file or the system's roots).
    if (trust_->pinnedSha256 == fingerprint) return code::kOk;
    if (verified == X509_V_OK) {
      RecordProblem(trust_, CertificateProblem::kOther, "not the pinned certificate");
    }
    return code::kCertificateNotVerified;
  }
  if (verified == X509_V_OK) return code::kOk;
  if (trust_->allowUnverified) return code::kOk;
  return code::kCertificateNotVerified;
}

ResultCode IOManagerSSL::Disconnect() {
  if (!connected()) return code::kNotConnected;
  {
    std::lock_guard<std::mutex> hold(sslLock_);
    if (sslConnection_ != nullptr) {
      // One attempt, never waited for: a device that has gone does not make this fail.
      SSL_shutdown(sslConnection_);
      BIO_flush(SSL_get_wbio(sslConnection_));
      ERR_clear_error();
      SSL_free(sslConnection_);
      sslConnection_ = nullptr;
    }
  }
  return IOManagerNetwork::Disconnect();
}

std::int32_t IOManagerSSL::Receive(void* buffer, std::int32_t length) {
  if (length <= 0) return 0;
  for (;;) {
    int result;
    int error;
    bool closed = false;
    {
      std::lock_guard<std::mutex> hold(sslLock_);
      if (sslConnection_ == nullptr) return -1;
      ERR_clear_error();
      result = SSL_read(sslConnection_, buffer, length);
      error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(sslConnection_, result);
      if (result <= 0) closed = IsEndOfStream(error);
      ERR_clear_error();
    }
    if (result > 0) return result;
    if (closed) return 0;
    if (error == SSL_ERROR_WANT_READ) {
      if (WaitForSocket(false, -1) != Wait::kReady) return -1;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      if (WaitForSocket(true, -1) != Wait::kReady) return -1;
    } else {
      return -1;
    }
  }
}

// Returns once the whole buffer is written (as SSL_write does on a blocking socket), or with
// what was written before a failure.
std::int32_t IOManagerSSL::Send(const void* buffer, std::int32_t length) {
  if (length <= 0) return 0;
  const auto* bytes = static_cast<const char*>(buffer);
  std::int32_t done = 0;
  while (done < length) {
    int result;
    int error;
    {
      std::lock_guard<std::mutex> hold(sslLock_);
      if (sslConnection_ == nullptr) break;
      ERR_clear_error();
      result = SSL_write(sslConnection_, bytes + done, length - done);
      error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(sslConnection_, result);
      ERR_clear_error();
    }
    if (result > 0) {
      done += result;
      continue;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
      if (WaitForSocket(true, -1) == Wait::kReady) continue;
    } else if (error == SSL_ERROR_WANT_READ) {
      // The reader may take what this waits for; look again after a short while.
      Wait waited = WaitForSocket(false, kWriterReadWaitUs);
      if (waited == Wait::kReady || waited == Wait::kTimeout) continue;
    } else if (error == SSL_ERROR_ZERO_RETURN && done == 0) {
      return 0;
    }
    break;
  }
  // What is written is sent before the call returns; what was not sent counts as not written.
  if (done > 0 && !FlushWrites()) return -1;
  return done > 0 ? done : -1;
}

bool IOManagerSSL::FlushWrites() {
  for (;;) {
    int result;
    bool retry;
    {
      std::lock_guard<std::mutex> hold(sslLock_);
      if (sslConnection_ == nullptr) return false;
      BIO* bio = SSL_get_wbio(sslConnection_);
      result = BIO_flush(bio);
      retry = result <= 0 && BIO_should_retry(bio);
    }
    if (result > 0) return true;
    if (!retry || WaitForSocket(true, -1) != Wait::kReady) return false;
  }
}

ResultCode IOManagerSSL::WaitReadable(std::int32_t seconds, std::int32_t microseconds) {
  using Clock = std::chrono::steady_clock;
  const std::int64_t total =
      static_cast<std::int64_t>(std::max(seconds, 0)) * 1000000 + std::max(microseconds, 0);
  const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(total);
  for (;;) {
    {
      // Bytes already decrypted inside the TLS library are invisible to a wait on the socket.
      std::lock_guard<std::mutex> hold(sslLock_);
      if (sslConnection_ == nullptr) return code::kPollError;
      if (SSL_pending(sslConnection_) > 0) return code::kOk;
    }
    std::int64_t left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    switch (WaitForSocket(false, left < 0 ? 0 : left)) {
      case Wait::kReady:
        break;
      case Wait::kInterrupted:
        return code::kOk;  // the next read reports the shut-down connection
      case Wait::kTimeout:
        return code::kReadTimeout;
      case Wait::kFailed:
        return code::kPollError;
    }
    // The socket holds bytes, but they may be a record without data (a session ticket, for
    // example); process it so that a caller told "readable" finds data, a close or an error.
    unsigned char byte;
    int result;
    int error;
    {
      std::lock_guard<std::mutex> hold(sslLock_);
      if (sslConnection_ == nullptr) return code::kPollError;
      ERR_clear_error();
      result = SSL_peek(sslConnection_, &byte, 1);
      error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(sslConnection_, result);
      ERR_clear_error();
    }
    if (result > 0 || error != SSL_ERROR_WANT_READ) return code::kOk;
    if (Clock::now() >= deadline) return code::kReadTimeout;
  }
}

}  // namespace mirrane
