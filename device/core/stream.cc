/*
 * Carries bytes between the device and the library over one socket, in the clear or through TLS.
 * The base class does the buffering, deadlines, waiting and stopping, while the two derived
 * classes only move bytes and report when the socket would block. A read empties the receive
 * buffer first, then receives, and waits only when nothing came. Open must succeed before any
 * traffic. One thread may read while another writes, but two writers at once would mix their
 * parts. Stop may come from a further thread and makes the others return false.
 */
#include "device/core/stream.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "transport/socket_bio.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace mirrane::device {
namespace {

// The longest single wait, so that a Stop is seen soon even where shutdown wakes nothing.
constexpr int kWaitSliceMilliseconds = 20;
// Largest piece handed to one send or TLS write.
constexpr std::size_t kWriteChunk = 1 << 20;
// OpenSSL's buffer of received TLS records when it reads ahead.
constexpr std::size_t kTlsReadBufferBytes = 256 * 1024;

// Reports the oldest entry of OpenSSL's error queue, which is nearest to the cause, and discards
// the rest so that a later failure does not show a stale one. The queue belongs to the calling
// thread, so this must run on the thread whose call failed.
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

// The socket and TLS calls take an int length. A longer request is cut here, and the caller's loop
// comes back for the rest.
int ChunkOf(std::size_t left) {
  return static_cast<int>(std::min<std::size_t>(left, INT_MAX / 2));
}

// A non-blocking socket: every receive and send returns at once, and the stream waits (in
// slices, so that a Stop is seen) only when the socket has nothing or takes nothing.
class PlainStream : public Stream {
 public:
  using Stream::Stream;

  // The timeout goes unused, since a plain connection has no handshake to wait for.
  bool Open(int, std::string* error) override {
    if (platform::SetNonBlocking(socket_, true)) return true;
    *error = "cannot make the socket non-blocking";
    return false;
  }

  bool WriteParts(const SendPart* parts, std::size_t count) override {
    // A copy, because a partial send moves the start of a part and the caller's array is const.
    std::vector<SendPart> left(parts, parts + count);
    std::size_t first = 0;
    while (first < left.size()) {
      if (stopped()) return false;
      const long long sent =
          platform::SendGather(socket_, left.data() + first, static_cast<int>(left.size() - first));
      if (sent < 0) {
        if (platform::LastErrorWouldBlock()) {
          // Writes have no deadline: a library that takes nothing holds the writer here until Stop
          // or a failed wait.
          if (!WaitFor(true, false, Clock::time_point{})) return false;
          continue;
        }
        SetError("send failed");
        return false;
      }
      // Skips what went out; a part sent in part starts where the send stopped.
      auto done = static_cast<std::size_t>(sent);
      while (first < left.size() && done >= left[first].length) done -= left[first++].length;
      // With parts of 100 and 500 bytes and 250 sent, the first is skipped and the second goes on
      // from byte 150 with 350 left. When everything went out, `done` is 0 and `first` is past the
      // end, so `left[first]` is not touched.
      if (done > 0) {
        left[first].data = static_cast<const char*>(left[first].data) + done;
        left[first].length -= done;
      }
    }
    return true;
  }

 protected:
  Got ReceiveSome(void* buffer, std::size_t length, std::size_t* received) override {
    const int got = platform::Receive(socket_, buffer, ChunkOf(length));
    if (got > 0) {
      *received = static_cast<std::size_t>(got);
      return Got::kBytes;
    }
    // Zero means the end of the stream only because no caller asks for zero bytes.
    if (got == 0) {
      SetError("connection closed by the library");
      return Got::kFailed;
    }
    if (platform::LastErrorWouldBlock()) return Got::kWantRead;
    SetError("receive failed");
    return Got::kFailed;
  }
};

// TLS over a non-blocking socket. Every call into the TLS library happens under `sslLock_`,
// never across a wait, so that the reading thread and a writing thread can share it.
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
      // Until SSL_set_bio takes the BIO over, it has to be freed here; BIO_free accepts null.
      // `ssl_` is left to the destructor.
      BIO_free(bio);
      *error = OpenSslError("cannot set up the TLS connection");
      return false;
    }
    SSL_set_bio(ssl_, bio, bio);
    // The device takes the server's side of the handshake, although it is the library that answers
    // its requests.
    SSL_set_accept_state(ssl_);
    const Clock::time_point deadline = Deadline(timeoutMilliseconds);
    for (;;) {
      int result;
      int reason;
      {
        std::lock_guard<std::mutex> hold(sslLock_);
        // SSL_get_error also looks at this thread's error queue, so a leftover entry could turn a
        // plain "want read" into a failure. The queue is therefore emptied before each TLS call,
        // and the reason is fetched before the lock is released.
        ERR_clear_error();
        result = SSL_do_handshake(ssl_);
        reason = SSL_get_error(ssl_, result);
      }
      if (result == 1) return true;
      // One deadline covers the whole handshake, however many round trips it takes; a negative
      // timeout waits without limit.
      if (!WaitAfter(reason, timeoutMilliseconds >= 0, deadline)) {
        *error = lastError().empty() ? OpenSslError("TLS handshake failed") : lastError();
        return false;
      }
    }
  }

  bool WriteParts(const SendPart* parts, std::size_t count) override {
    // Small parts are gathered so that a run of short messages makes one record, not one each.
    for (std::size_t i = 0; i < count; ++i) {
      if (parts[i].length < kGatherBytes) {
        // After 10 KiB gathered, a part of 8 KiB would pass 16 KiB, so the 10 KiB go out first and
        // the 8 KiB start the next batch.
        if (pending_.size() + parts[i].length > kGatherBytes && !Flush()) return false;
        const auto* bytes = static_cast<const char*>(parts[i].data);
        pending_.insert(pending_.end(), bytes, bytes + parts[i].length);
        continue;
      }
      // What was gathered precedes this part in the stream, so it must be flushed before the large
      // part is written directly.
      if (!Flush() || !Write(parts[i].data, parts[i].length)) return false;
    }
    return Flush();
  }

 protected:
  Got ReceiveSome(void* buffer, std::size_t length, std::size_t* received) override {
    if (stopped()) {
      SetError("stopped");
      return Got::kFailed;
    }
    int result;
    int reason;
    {
      std::lock_guard<std::mutex> hold(sslLock_);
      ERR_clear_error();
      result = SSL_read(ssl_, buffer, ChunkOf(length));
      reason = SSL_get_error(ssl_, result);
    }
    if (result > 0) {
      *received = static_cast<std::size_t>(result);
      return Got::kBytes;
    }
    switch (reason) {
      case SSL_ERROR_WANT_READ:
        return Got::kWantRead;
      case SSL_ERROR_WANT_WRITE:
        return Got::kWantWrite;
      case SSL_ERROR_ZERO_RETURN:
        SetError("connection closed by the library");
        return Got::kFailed;
      default:
        SetError(OpenSslError("TLS failure"));
        return Got::kFailed;
    }
  }

  bool HasPendingInput() override {
    std::lock_guard<std::mutex> hold(sslLock_);
    // Bytes that OpenSSL has already taken off the socket no longer make it readable, so a wait on
    // the socket alone would miss them. SSL_has_pending also counts records not yet processed,
    // even incomplete ones: true does not promise that a read gets bytes at once.
    return SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) == 1;
  }

 private:
  // The most plaintext one TLS record can hold.
  static constexpr std::size_t kGatherBytes = 16 * 1024;

  bool Flush() {
    if (pending_.empty()) return true;
    const bool ok = Write(pending_.data(), pending_.size());
    // Emptied after a failure too, so the gathered bytes are not sent again by a later write.
    pending_.clear();
    return ok;
  }

  bool Write(const void* buffer, std::size_t length) {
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
        // After a "want" result OpenSSL expects the same write again. `done` and `chunk` come out
        // the same on the next turn, and the buffer is left alone until this returns.
        result = SSL_write(ssl_, bytes + done, chunk);
        reason = SSL_get_error(ssl_, result);
      }
      if (result > 0) {
        done += static_cast<std::size_t>(result);
        continue;
      }
      // A write that waits for incoming records leaves them to the reading thread.
      if (!WaitAfter(reason, false, Clock::time_point{})) return false;
    }
    return true;
  }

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
  std::vector<char> pending_;  // small parts of the write in progress (the writer's alone)
};

}  // namespace

// The pipe lets Wake and Stop end a wait that has no time limit. Both ends are non-blocking:
// draining stops at an empty pipe, and Wake does not hang on a full one.
Stream::Stream(platform::SocketHandle socket) : socket_(socket) {
#if !defined(_WIN32)
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = ends[0];
    wakeWrite_ = ends[1];
  }
#endif
}

// The stream owns the socket and closes it here, not in Stop, so no other thread may still be
// inside a call. A TlsStream has freed its TLS state by this point.
Stream::~Stream() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
#if !defined(_WIN32)
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
#endif
}

// The deadline covers the whole call, not each receive. With 40 bytes buffered and 100 wanted, 40
// are copied and the other 60 come from the next receive; whatever that brings beyond them stays
// buffered for later reads. After false, the bytes already copied are gone from the stream, so the
// call cannot simply be repeated.
bool Stream::ReadExact(void* buffer, std::size_t length, int timeoutMilliseconds) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  const bool limited = timeoutMilliseconds >= 0;
  const Clock::time_point deadline = Deadline(timeoutMilliseconds);
  readTimedOut_ = false;
  for (;;) {
    const std::size_t taken = std::min(length, bufferEnd_ - bufferStart_);
    if (taken > 0) {
      std::memcpy(bytes, buffer_.get() + bufferStart_, taken);
      bufferStart_ += taken;
      bytes += taken;
      length -= taken;
    }
    if (length == 0) return true;
    // The buffer is empty here. A long read goes straight to its destination.
    if (length >= kDirectBytes) {
      std::size_t received = 0;
      if (!ReceiveInto(bytes, length, limited, deadline, &received)) return false;
      bytes += received;
      length -= received;
      continue;
    }
    if (!Fill(limited, deadline)) return false;
  }
}

// Overwrites the buffer from its start, so it may only be called when the buffer is empty. A
// failure leaves both positions as they were, which still means empty. The buffer is allocated on
// first use.
bool Stream::Fill(bool limited, Clock::time_point deadline) {
  if (!buffer_) buffer_.reset(new std::uint8_t[kBufferBytes]);
  std::size_t received = 0;
  if (!ReceiveInto(buffer_.get(), kBufferBytes, limited, deadline, &received)) return false;
  bufferStart_ = 0;
  bufferEnd_ = received;
  return true;
}

// Tries to receive before it waits, so data that is already there is delivered even with a timeout
// of 0. Success means at least one byte, often fewer than `length`.
bool Stream::ReceiveInto(std::uint8_t* buffer, std::size_t length, bool limited,
                         Clock::time_point deadline, std::size_t* received) {
  for (;;) {
    if (stopped()) {
      SetError("stopped");
      return false;
    }
    const Got got = ReceiveSome(buffer, length, received);
    switch (got) {
      case Got::kBytes:
        return true;
      case Got::kWantRead:
      case Got::kWantWrite:
        if (!WaitFor(got == Got::kWantWrite, limited, deadline)) {
          // Lets the caller tell a passed deadline from a Stop.
          readTimedOut_ = limited && !stopped() && Clock::now() >= deadline;
          return false;
        }
        break;
      case Got::kFailed:
        return false;
    }
  }
}

bool Stream::HasInput() {
  if (bufferEnd_ > bufferStart_ || HasPendingInput()) return true;
  return platform::WaitReadable(socket_, 0, 0) > 0;
}

// Looks at the socket only; bytes already held in the buffer or by the TLS library do not end this
// wait.
bool Stream::WaitForInput(int milliseconds) {
  if (stopped()) return false;
  return platform::WaitReadable(socket_, 0, milliseconds * 1000) > 0 && !stopped();
}

bool Stream::ReadSome(void* buffer, std::size_t length, int timeoutMilliseconds,
                      std::size_t* received) {
  readTimedOut_ = false;
  *received = 0;
  // Without this, a receive of zero bytes would return 0 and be taken for a closed connection.
  if (length == 0) return true;
  // Buffered bytes are handed over at once, without asking the socket for more: with 300 buffered
  // and 1000 wanted, the caller gets 300.
  const std::size_t taken = std::min(length, bufferEnd_ - bufferStart_);
  if (taken > 0) {
    std::memcpy(buffer, buffer_.get() + bufferStart_, taken);
    bufferStart_ += taken;
    *received = taken;
    return true;
  }
  return ReceiveInto(static_cast<std::uint8_t*>(buffer), length, timeoutMilliseconds >= 0,
                     Deadline(timeoutMilliseconds), received);
}

bool Stream::HasBufferedInput() {
  return bufferEnd_ > bufferStart_ || HasPendingInput();
}

// Sleeps without a limit until the socket is readable or Wake is called; true does not say which.
// Poll cannot see bytes already buffered, so HasBufferedInput has to be asked first. A Wake sent
// before the poll is not lost, since its byte stays in the pipe.
bool Stream::WaitForInputOrWake() {
#if !defined(_WIN32)
  if (wakeRead_ >= 0) {
    for (;;) {
      if (stopped()) return false;
      pollfd waits[2] = {{static_cast<int>(socket_), POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      const int ready = ::poll(waits, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      if (waits[1].revents != 0) {
        char drained[64];
        // Takes out every byte, so that several Wakes end one wait and the next poll can sleep
        // again.
        while (::read(wakeRead_, drained, sizeof(drained)) > 0) {
        }
      }
      return !stopped();
    }
  }
#endif
  // With no pipe, the wait is one 20 ms slice, and false may then just mean that nothing came.
  return WaitForInput(kWaitSliceMilliseconds);
}

void Stream::Wake() {
#if !defined(_WIN32)
  if (wakeWrite_ >= 0) {
    const char one = 1;
    // A full pipe wakes the wait already.
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &one, 1);
  }
#endif
}

bool Stream::RestartCongestionModel() {
  // The system is asked once per stream; later calls rely on the remembered name.
  if (!congestionKnown_) {
    congestion_ = platform::GetCongestionControl(socket_);
    congestionKnown_ = true;
  }
  if (congestion_ != "bbr") return false;
  // Choosing another algorithm and the same again sets the model up anew (choosing the same one
  // alone keeps it). Reno is always there; should the way back be refused, the socket keeps reno
  // and this is not tried again.
  if (!platform::SetCongestionControl(socket_, "reno")) return false;
  if (platform::SetCongestionControl(socket_, congestion_.c_str())) return true;
  congestion_ = "reno";
  return false;
}

bool Stream::WriteAll(const void* buffer, std::size_t length) {
  const SendPart part{buffer, length};
  return WriteParts(&part, 1);
}

// The flag is set before anything is woken, so that a thread roused by the shutdown or the pipe
// finds it set and does not wait again. The socket stays open, which keeps its number from being
// reused under threads still using it.
void Stream::Stop() {
  stopped_.store(true, std::memory_order_release);
  platform::ShutdownSocket(socket_);
  Wake();
}

std::string Stream::lastError() const {
  std::lock_guard<std::mutex> hold(errorLock_);
  return lastError_;
}

// The reading and the writing thread may both fail; the later message replaces the earlier one.
void Stream::SetError(const std::string& error) {
  std::lock_guard<std::mutex> hold(errorLock_);
  lastError_ = error;
}

Stream::Clock::time_point Stream::Deadline(int timeoutMilliseconds) {
  // A negative timeout gives the present moment, which is harmless because callers then pass
  // `limited` as false.
  return Clock::now() + std::chrono::milliseconds(std::max(timeoutMilliseconds, 0));
}

// Waits in slices: 50 ms left become 20, 20 and 10, with the stop flag checked before each.
bool Stream::WaitFor(bool writable, bool limited, Clock::time_point deadline) {
  for (;;) {
    if (stopped()) {
      SetError("stopped");
      return false;
    }
    int slice = kWaitSliceMilliseconds;
    if (limited) {
      // Rounded up: a wait ends as timed out only once the deadline has passed.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        SetError("time-out waiting for the library");
        return false;
      }
      slice = static_cast<int>(std::min<long long>(left, slice));
    }
    const int micro = slice * 1000;
    const int ready = writable ? platform::WaitWritable(socket_, 0, micro)
                               : platform::WaitReadable(socket_, 0, micro);
    // If Stop made the socket ready, the loop goes round once more and reports "stopped".
    if (ready > 0 && !stopped()) return true;
    if (ready < 0) {
      SetError("wait failed");
      return false;
    }
  }
}

// Builds the context that TLS streams share. PEM text given in the identity takes precedence over
// the file names, separately for certificate and key. The certificate is loaded first, because
// OpenSSL compares the key with it.
std::shared_ptr<TlsServerContext> TlsServerContext::Create(const TlsIdentity& identity,
                                                           std::string* error) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    *error = OpenSslError("cannot create the TLS context");
    return nullptr;
  }
  // Owns the context from here on, so every early return below frees it.
  std::shared_ptr<TlsServerContext> result(new TlsServerContext(context));
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Records are taken off the socket several at a time instead of a header and a body each
  // (two receives per 16 KiB of a read reply). What is read ahead counts as pending input.
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, kTlsReadBufferBytes);

  bool certificateLoaded;
  if (!identity.certificatePem.empty()) {
    BIO* bio = BIO_new_mem_buf(identity.certificatePem.data(),
                               static_cast<int>(identity.certificatePem.size()));
    X509* leaf = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    certificateLoaded = leaf != nullptr && SSL_CTX_use_certificate(context, leaf) == 1;
    // SSL_CTX_use_certificate took its own reference, so this one is released either way. A chain
    // certificate differs: the context takes it over on success, and it is freed here only when
    // adding it failed.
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
  // Peeked, not taken, so that the entry is still there for the message about an unreadable key.
  const unsigned long failure = ERR_peek_last_error();
  // A mismatch shows in two ways: the key loads but fails the check, or loading is itself refused
  // because the certificate in place does not fit.
  const bool mismatch = (keyLoaded && SSL_CTX_check_private_key(context) != 1) ||
                        (!keyLoaded && ERR_GET_LIB(failure) == ERR_LIB_X509 &&
                         ERR_GET_REASON(failure) == X509_R_KEY_VALUES_MISMATCH);
  if (mismatch) {
    ERR_clear_error();
    *error = identity.privateKeyFile.empty()
                 ? std::string("the TLS key does not match the certificate")
                 : "the TLS key " + identity.privateKeyFile + " does not match the certificate " +
                       (identity.certificateFile.empty() ? std::string("given")
                                                         : identity.certificateFile);
    *error += ": give the key that was made with the certificate";
    return nullptr;
  }
  if (!keyLoaded) {
    *error = OpenSslError(
        ("cannot load the private key" +
         (identity.privateKeyFile.empty() ? std::string() : " " + identity.privateKeyFile))
            .c_str());
    return nullptr;
  }
  return result;
}

TlsServerContext::~TlsServerContext() {
  SSL_CTX_free(context_);
}

// A null `tls` gives a plain stream. Either kind takes over the socket, and Open has to be called
// before the first read or write, since the TLS state does not exist until then.
std::unique_ptr<Stream> MakeStream(platform::SocketHandle socket,
                                   std::shared_ptr<TlsServerContext> tls) {
  if (tls) return std::make_unique<TlsStream>(socket, std::move(tls));
  return std::make_unique<PlainStream>(socket);
}

}  // namespace mirrane::device
