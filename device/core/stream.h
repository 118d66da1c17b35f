// The byte stream of one device connection: plain TCP, or TLS on the server side. A reader and
// a writer may use one stream at the same time; Stop wakes both.
#ifndef MIRRANE_DEVICE_STREAM_H_
#define MIRRANE_DEVICE_STREAM_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "device/core/device.h"
#include "platform/socket.h"

struct ssl_ctx_st;
struct ssl_st;

namespace mirrane::device {

class Stream {
 public:
  explicit Stream(platform::SocketHandle socket) : socket_(socket) {}
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Completes the connection (the TLS handshake); false with a reason when it fails.
  virtual bool Open(int timeoutMilliseconds, std::string* error) = 0;
  // Receives exactly `length` bytes; a negative time-out waits without limit. False on a close
  // by the peer, a failure, a time-out or a Stop.
  virtual bool ReadExact(void* buffer, std::size_t length, int timeoutMilliseconds) = 0;
  virtual bool WriteAll(const void* buffer, std::size_t length) = 0;

  // Makes every call in progress and every later one fail at once. Safe from any thread.
  void Stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // The reason of the last failure.
  std::string lastError() const;

 protected:
  using Clock = std::chrono::steady_clock;
  // Waits in short slices, so that Stop ends the wait wherever shutdown wakes nothing. False
  // (with the reason set) on a time-out, a Stop or a failed wait.
  bool WaitFor(bool writable, bool limited, Clock::time_point deadline);
  static Clock::time_point Deadline(int timeoutMilliseconds);
  void SetError(const std::string& error);

  platform::SocketHandle socket_;

 private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex errorLock_;
  std::string lastError_;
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
