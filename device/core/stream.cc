#include "device/core/stream.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>

#include "transport/socket_bio.h"

namespace mirrane::device {
namespace {

// The longest single wait, so that a Stop is seen soon even where shutdown wakes nothing.
constexpr int kWaitSliceMilliseconds = 20;
// Largest piece handed to one send or TLS write.
constexpr std::size_t kWriteChunk = 1 << 20;

std::string OpenSslError(const char* what) {
  std::string text = what;
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

int ChunkOf(std::size_t left) {
  return static_cast<int>(std::min<std::size_t>(left, INT_MAX / 2));
}

class PlainStream : public Stream {
 public:
  using Stream::Stream;

  bool Open(int, std::string*) override { return true; }

  bool ReadExact(void* buffer, std::size_t length, int timeoutMilliseconds) override {
    auto* bytes = static_cast<char*>(buffer);
    const bool limited = timeoutMilliseconds >= 0;
    const Clock::time_point deadline = Deadline(timeoutMilliseconds);
    std::size_t done = 0;
    while (done < length) {
      if (!WaitFor(false, limited, deadline)) return false;
      const int received = platform::Receive(socket_, bytes + done, ChunkOf(length - done));
      if (received == 0) {
        SetError("connection closed by the library");
        return false;
      }
      if (received < 0) {
        SetError("receive failed");
        return false;
      }
      done += static_cast<std::size_t>(received);
    }
    return true;
  }

  bool WriteAll(const void* buffer, std::size_t length) override {
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
      if (stopped()) return false;
      const int sent =
          platform::Send(socket_, bytes + done, ChunkOf(std::min(length - done, kWriteChunk)));
      if (sent <= 0) {
        SetError("send failed");
        return false;
      }
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }
};

// TLS over a non-blocking socket. Every call into the TLS library happens under `sslLock_`,
// never across a wait, so that the receiving thread and a requesting thread can share it.
class TlsStream : public Stream {
 public:
  TlsStream(platform::SocketHandle socket, std::shared_ptr<TlsServerContext> context)
      : Stream(socket), context_(std::move(context)) {}

  ~TlsStream() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  bool Open(int timeoutMilliseconds, std::string* error) override {
    // The socket BIO of the transport sends without raising SIGPIPE when the library has gone.
    ssl_ = SSL_new(context_->get());
    BIO* bio = ssl_ != nullptr ? NewSocketBio(socket_) : nullptr;
    if (bio == nullptr || !platform::SetNonBlocking(socket_, true)) {
      BIO_free(bio);
      *error = OpenSslError("cannot set up the TLS connection");
      return false;
    }
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
    const Clock::time_point deadline = Deadline(timeoutMilliseconds);
    for (;;) {
      int result;
      int reason;
      {
        std::lock_guard<std::mutex> hold(sslLock_);
        ERR_clear_error();
        result = SSL_do_handshake(ssl_);
        reason = SSL_get_error(ssl_, result);
      }
      if (result == 1) return true;
      if (!WaitAfter(reason, timeoutMilliseconds >= 0, deadline)) {
        *error = lastError().empty() ? OpenSslError("TLS handshake failed") : lastError();
        return false;
      }
    }
  }

  bool ReadExact(void* buffer, std::size_t length, int timeoutMilliseconds) override {
    auto* bytes = static_cast<char*>(buffer);
    const bool limited = timeoutMilliseconds >= 0;
    const Clock::time_point deadline = Deadline(timeoutMilliseconds);
    std::size_t done = 0;
    while (done < length) {
      if (stopped()) return false;
      int result;
      int reason;
      {
        std::lock_guard<std::mutex> hold(sslLock_);
        ERR_clear_error();
        result = SSL_read(ssl_, bytes + done, ChunkOf(length - done));
        reason = SSL_get_error(ssl_, result);
      }
      if (result > 0) {
        done += static_cast<std::size_t>(result);
        continue;
      }
      if (!WaitAfter(reason, limited, deadline)) return false;
    }
    return true;
  }

  bool WriteAll(const void* buffer, std::size_t length) override {
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
      if (stopped()) return false;
      const int chunk = ChunkOf(std::min(length - done, kWriteChunk));
      int result;
      int reason;
      {
        std::lock_guard<std::mutex> hold(sslLock_);
        ERR_clear_error();
        result = SSL_write(ssl_, bytes + done, chunk);
        reason = SSL_get_error(ssl_, result);
      }
      if (result > 0) {
        done += static_cast<std::size_t>(result);
        continue;
      }
      // A write that waits for incoming records leaves them to the receiving thread.
      if (!WaitAfter(reason, false, Clock::time_point{})) return false;
    }
    return true;
  }

 private:
  // Waits as the TLS library asks; false when the call failed for good.
  bool WaitAfter(int reason, bool limited, Clock::time_point deadline) {
    switch (reason) {
      case SSL_ERROR_WANT_READ:
        return WaitFor(false, limited, deadline);
      case SSL_ERROR_WANT_WRITE:
        return WaitFor(true, limited, deadline);
      case SSL_ERROR_ZERO_RETURN:
        SetError("connection closed by the library");
        return false;
      default:
        SetError(OpenSslError("TLS failure"));
        return false;
    }
  }

  std::shared_ptr<TlsServerContext> context_;
  std::mutex sslLock_;
  ssl_st* ssl_ = nullptr;
};

}  // namespace

Stream::~Stream() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
}

void Stream::Stop() {
  stopped_.store(true, std::memory_order_release);
  platform::ShutdownSocket(socket_);
}

std::string Stream::lastError() const {
  std::lock_guard<std::mutex> hold(errorLock_);
  return lastError_;
}

void Stream::SetError(const std::string& error) {
  std::lock_guard<std::mutex> hold(errorLock_);
  lastError_ = error;
}

Stream::Clock::time_point Stream::Deadline(int timeoutMilliseconds) {
  return Clock::now() + std::chrono::milliseconds(std::max(timeoutMilliseconds, 0));
}

bool Stream::WaitFor(bool writable, bool limited, Clock::time_point deadline) {
  for (;;) {
    if (stopped()) {
      SetError("stopped");
      return false;
    }
    int slice = kWaitSliceMilliseconds;
    if (limited) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        SetError("time-out waiting for the library");
        return false;
      }
      slice = static_cast<int>(std::min<long long>(left, slice));
    }
    const int micro = slice * 1000;
    const int ready = writable ? platform::WaitWritable(socket_, 0, micro)
                               : platform::WaitReadable(socket_, 0, micro);
    if (ready > 0 && !stopped()) return true;
    if (ready < 0) {
      SetError("wait failed");
      return false;
    }
  }
}

std::shared_ptr<TlsServerContext> TlsServerContext::Create(const TlsIdentity& identity,
                                                           std::string* error) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    *error = OpenSslError("cannot create the TLS context");
    return nullptr;
  }
  std::shared_ptr<TlsServerContext> result(new TlsServerContext(context));
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);

  bool certificateLoaded;
  if (!identity.certificatePem.empty()) {
    BIO* bio = BIO_new_mem_buf(identity.certificatePem.data(),
                               static_cast<int>(identity.certificatePem.size()));
    X509* leaf = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    certificateLoaded = leaf != nullptr && SSL_CTX_use_certificate(context, leaf) == 1;
    X509_free(leaf);
    // Whatever follows the leaf is its chain.
    while (certificateLoaded) {
      X509* next = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (next == nullptr) break;
      if (SSL_CTX_add_extra_chain_cert(context, next) != 1) {
        X509_free(next);
        certificateLoaded = false;
      }
    }
    if (certificateLoaded) ERR_clear_error();  // the end of the PEM text
    BIO_free(bio);
  } else {
    certificateLoaded =
        SSL_CTX_use_certificate_chain_file(context, identity.certificateFile.c_str()) == 1;
  }
  if (!certificateLoaded) {
    *error = OpenSslError("cannot load the certificate");
    return nullptr;
  }

  bool keyLoaded;
  if (!identity.privateKeyPem.empty()) {
    BIO* bio = BIO_new_mem_buf(identity.privateKeyPem.data(),
                               static_cast<int>(identity.privateKeyPem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    keyLoaded = key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1;
    EVP_PKEY_free(key);
    BIO_free(bio);
  } else {
    keyLoaded = SSL_CTX_use_PrivateKey_file(context, identity.privateKeyFile.c_str(),
                                            SSL_FILETYPE_PEM) == 1;
  }
  if (!keyLoaded || SSL_CTX_check_private_key(context) != 1) {
    *error = OpenSslError("cannot load the private key");
    return nullptr;
  }
  return result;
}

TlsServerContext::~TlsServerContext() {
  SSL_CTX_free(context_);
}

std::unique_ptr<Stream> MakeStream(platform::SocketHandle socket,
                                   std::shared_ptr<TlsServerContext> tls) {
  if (tls) return std::make_unique<TlsStream>(socket, std::move(tls));
  return std::make_unique<PlainStream>(socket);
}

}  // namespace mirrane::device
