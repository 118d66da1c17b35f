// The byte stream of one device connection: plain TCP, or TLS on the server side. A reader and
// a writer may use one stream at the same time; Stop wakes both.
#ifndef MIRRANE_DEVICE_STREAM_H_
#define MIRRANE_DEVICE_STREAM_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "device/core/device_config.h"
#include "platform/socket.h"

struct ssl_ctx_st;
struct ssl_st;

namespace mirrane::device {

// One piece of a message to send: a header, or data that the caller keeps valid until sent.
using SendPart = platform::SendBuffer;

// Received bytes are taken through a buffer: one receive takes every message that has arrived,
// and the socket is waited on only when the buffer and the socket are both empty. One thread
// at a time may read, and one at a time may write; the two may be at work together.
class Stream {
 public:
  explicit Stream(platform::SocketHandle socket);
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Completes the connection (the TLS handshake); false with a reason when it fails.
  virtual bool Open(int timeoutMilliseconds, std::string* error) = 0;
  // Receives exactly `length` bytes; a negative time-out waits without limit. False on a close
  // by the peer, a failure, a time-out or a Stop.
  bool ReadExact(void* buffer, std::size_t length, int timeoutMilliseconds);
  // Whether a read would find bytes at once (buffered, or readable on the socket).
  bool HasInput();
  // Waits up to `milliseconds` for something to read, without reading; false on a time-out,
  // a Stop or a failure. Safe while another thread reads.
  bool WaitForInput(int milliseconds);
  bool WriteAll(const void* buffer, std::size_t length);
  // Sends every byte of every part, in order, with as few system calls as the stream allows.
  virtual bool WriteParts(const SendPart* parts, std::size_t count) = 0;

  // ---- Partial reads and the idle wait ----
  // Receives between 1 and `length` bytes (what the buffer holds, else what one receive brings),
  // `*received` their count; fails as ReadExact does.
  bool ReadSome(void* buffer, std::size_t length, int timeoutMilliseconds, std::size_t* received);
  // Whether bytes already taken off the socket wait in this stream (its buffer, TLS records);
  // the reading thread's alone.
  bool HasBufferedInput();
  // Waits without a time limit until the socket is readable, Wake is called or the stream is
  // stopped, without reading; false on a Stop or a failed wait. Where the system offers no way to
  // wake a wait (Windows), it looks again every 20 ms. One thread at a time; safe while another
  // thread reads.
  bool WaitForInputOrWake();
  // Ends the wait of WaitForInputOrWake, or the next one when none is in progress. Any thread.
  void Wake();

  // ---- The congestion model ----
  // Starts the congestion control's model of the path afresh, as on a new connection, where the
  // algorithm keeps one that a sparse flow leads astray (bbr: it paces a burst at what it learnt
  // from earlier small, app-limited ones, and stays below the path for many round trips); the
  // algorithm stays the same. False where nothing was done. Callers take turns (the sending
  // side's lock).
  bool RestartCongestionModel();

  // Makes every call in progress and every later one fail at once. Safe from any thread.
  void Stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // The reason of the last failure.
  std::string lastError() const;
  // Whether the last ReadExact failed only because its time ran out.
  bool readTimedOut() const { return readTimedOut_; }
  // What the system measured on the connection (round trip, bytes received).
  bool PathInfo(platform::TcpPathInfo* info) const {
    return platform::GetTcpPathInfo(socket_, info);
  }

 protected:
  using Clock = std::chrono::steady_clock;
  // What one receive got.
  enum class Got { kBytes, kWantRead, kWantWrite, kFailed };
  // One receive of at most `length` bytes into `buffer` without blocking: kBytes with the count
  // in `*received`, kWantRead/kWantWrite when it has to wait, kFailed (the reason set) on a
  // close or a failure.
  virtual Got ReceiveSome(void* buffer, std::size_t length, std::size_t* received) = 0;
  // Whether bytes already taken off the socket wait below this stream (decrypted TLS records).
  virtual bool HasPendingInput() { return false; }
  // Waits in short slices, so that Stop ends the wait wherever shutdown wakes nothing. False
  // (with the reason set) on a time-out, a Stop or a failed wait.
  bool WaitFor(bool writable, bool limited, Clock::time_point deadline);
  static Clock::time_point Deadline(int timeoutMilliseconds);
  void SetError(const std::string& error);

  platform::SocketHandle socket_;

 private:
  // Reads of kDirectBytes or more go straight to the caller's buffer once the buffered bytes are
  // taken; shorter ones fill the buffer first.
  static constexpr std::size_t kBufferBytes = 64 * 1024;
  static constexpr std::size_t kDirectBytes = 16 * 1024;
  // Receives into the empty buffer; false on a failure, a time-out or a Stop.
  bool Fill(bool limited, Clock::time_point deadline);
  bool ReceiveInto(std::uint8_t* buffer, std::size_t length, bool limited,
                   Clock::time_point deadline, std::size_t* received);

  std::atomic<bool> stopped_{false};
  bool readTimedOut_ = false;  // the reader's alone
  mutable std::mutex errorLock_;
  std::string lastError_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t bufferStart_ = 0;
  std::size_t bufferEnd_ = 0;

  // What wakes WaitForInputOrWake: a pipe whose read end it polls beside the socket (-1 where
  // there is none).
  int wakeRead_ = -1;
  int wakeWrite_ = -1;

  // The socket's congestion control algorithm, once asked (RestartCongestionModel's alone).
  std::string congestion_;
  bool congestionKnown_ = false;
};

// A certificate and key loaded into a server-side TLS context.
class TlsServerContext {
 public:
  static std::shared_ptr<TlsServerContext> Create(const TlsIdentity& identity, std::string* error);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  ssl_ctx_st* get() const { return context_; }

 private:
  explicit TlsServerContext(ssl_ctx_st* context) : context_(context) {}
  ssl_ctx_st* context_;
};

// A stream over an accepted socket; TLS when `tls` is set. Takes the socket.
std::unique_ptr<Stream> MakeStream(platform::SocketHandle socket,
                                   std::shared_ptr<TlsServerContext> tls);

}  // namespace mirrane::device

#endif  // MIRRANE_DEVICE_STREAM_H_
