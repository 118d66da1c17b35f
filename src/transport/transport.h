// IOManager, the transport: the byte-stream connection of one context to its device. The protocol
// reads exact byte counts, peeks at the next byte, polls and writes whole buffers through the non-
// virtual operations; each transport supplies the primitives below them. Small reads go through a
// read-ahead buffer, so that the requests a device sends together are taken with one receive.
#ifndef MIRRANE_TRANSPORT_TRANSPORT_H_
#define MIRRANE_TRANSPORT_TRANSPORT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

#include "base/result_code.h"
#include "platform/thread.h"

namespace mirrane {

// How long connecting and the handshake together may take unless the host sets another limit.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30000};
// Within about how many seconds a device that went silent is taken for lost.
inline constexpr std::int32_t kDefaultDeadPeerSeconds = 30;

// Why the last Connect of a transport failed; kNone after one that connected, and before any.
// The values are the public MIRRANE_CONNECT_* codes.
enum class ConnectCause {
  kNone = 0,
  kRefused = 1,          // the host answered: nothing listens on the port
  kTimedOut = 2,         // no answer in time (an address that drops what is sent to it)
  kUnreachable = 3,      // no route to the host or its network
  kNameUnknown = 4,      // the name does not resolve
  kNameNotAnswered = 5,  // no name server answered in time
  kTls = 6,              // connected, but the TLS handshake or the certificate check failed
  kOther = 7,            // another failure (no socket, an option refused, a port out of range)
};

class IOManager {
 public:
  IOManager() = default;
  virtual ~IOManager() = default;
  IOManager(const IOManager&) = delete;
  IOManager& operator=(const IOManager&) = delete;

  virtual ResultCode Connect(const wchar_t* host, std::int32_t port) = 0;
  virtual ResultCode Disconnect() = 0;

  // Fills `buffer` with exactly `length` bytes. `waitSeconds` > 0 waits up to that long for
  // readability before every receive (code::kReadTimeout on a time-out); 0 or less blocks.
  ResultCode ReadExact(void* buffer, std::int32_t length, std::int32_t waitSeconds);
  // The same with the wait given in milliseconds; zero or less blocks.
  ResultCode ReadExactWithin(void* buffer, std::int32_t length, std::chrono::milliseconds wait);
  // Copies the next byte of the stream into `byte` without consuming it.
  ResultCode PeekByte(std::uint8_t* byte);
  // Sends all `length` bytes as one unbroken message (after any that WriteSoon holds).
  ResultCode WriteAll(const void* buffer, std::int32_t length);
  // The same for a reply to a request already received: its bytes may be held (up to
  // kHeldBytes in all) and go out together with later replies, with one send, at the latest
  // when this transport next goes to the connection for input, when another message is written
  // or at Flush. A failed send of held bytes is reported by the next operation that sends or
  // waits for input.
  ResultCode WriteSoon(const void* buffer, std::int32_t length);
  // Sends what WriteSoon holds.
  ResultCode Flush();
  // Whether WriteWithFile may be used: a plain socket on a system that sends files from the
  // kernel.
  virtual bool SendsFiles() const { return false; }
  // Sends `header`, then `length` bytes of the system file `file` from `offset`, as one
  // unbroken message, the file's bytes without passing through memory. The part past the end of
  // a file that has become shorter goes as zeros, as a read of the blocks would give it.
  ResultCode WriteWithFile(const void* header, std::int32_t headerLength, std::intptr_t file,
                           std::uint64_t offset, std::uint64_t length);
  // False only when nothing became readable within the time given; true at once while the
  // read-ahead holds bytes.
  bool Poll(std::int32_t seconds, std::int32_t microseconds);
  // Whether bytes already received wait in the read-ahead (a read of them needs no wait).
  bool HasBufferedBytes();
  // How many received bytes the read-ahead still holds (taken off the connection, not yet read).
  std::int32_t BufferedBytes() const { return aheadEnd_ - aheadStart_; }

  bool connected() const { return connected_.load(std::memory_order_acquire); }
  // The cause of the last Connect's failure (kNone once it connected). Written by Connect alone;
  // read by the thread that called it, or any other once it returned.
  ConnectCause lastConnectCause() const { return connectCause_.load(std::memory_order_acquire); }

  // Ends every wait of this transport at `deadline` (connecting included) until it is cleared:
  // a wait that reaches it times out as it would with its own limit. One deadline spans the
  // connect and the handshake of a context. Set and cleared by the thread that connects.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);
  void ClearDeadline();
  // Within about how many seconds of silence the connection counts as lost (TCP keepalive and
  // a limit on unacknowledged data); 0 keeps the system's defaults. Set before Connect.
  void SetDeadPeerSeconds(std::int32_t seconds) { deadPeerSeconds_ = seconds; }
  std::int32_t deadPeerSeconds() const { return deadPeerSeconds_; }
  // Whether the connection asks the system for the BBR congestion control (where it offers
  // it; a refusal keeps the system's choice, quietly). Set before Connect.
  void SetAskForBbr(bool ask) { askForBbr_ = ask; }
  bool askForBbr() const { return askForBbr_; }
  // The congestion control the connection uses ("bbr", "cubic"); empty where the system tells
  // none or nothing is connected.
  virtual std::string CongestionControl() const { return std::string(); }

  // Wakes every thread blocked in this transport so that its operation fails at once; used to
  // stop a worker stuck inside a message the device left unfinished. Safe from any thread.
  virtual void Interrupt() = 0;

 protected:
  // Blocks until at least one byte has arrived; 0 at the end of the stream, negative on failure.
  virtual std::int32_t Receive(void* buffer, std::int32_t length) = 0;
  virtual std::int32_t Send(const void* buffer, std::int32_t length) = 0;
  // Sends up to `length` bytes of `file` from `offset` (blocking until some are sent): the
  // count sent, negative on failure. Only called where SendsFiles() holds.
  virtual std::int64_t SendFilePart(std::intptr_t file, std::uint64_t offset,
                                    std::uint64_t length) {
    (void)file, (void)offset, (void)length;
    return -1;
  }
  // code::kOk readable, code::kReadTimeout time-out, code::kPollError failure.
  virtual ResultCode WaitReadable(std::int32_t seconds, std::int32_t microseconds) = 0;

  void set_connected(bool value) { connected_.store(value, std::memory_order_release); }
  void set_connect_cause(ConnectCause cause) {
    connectCause_.store(cause, std::memory_order_release);
  }
  // The time left before the deadline in microseconds, 0 once it has passed; -1 without one.
  std::int64_t MicrosecondsToDeadline() const;
  // `microseconds` (negative: no limit) shortened to the time left before the deadline.
  std::int64_t LimitedByDeadline(std::int64_t microseconds) const;
  // Drops what the read-ahead holds; a transport calls it when it connects anew.
  void DiscardBuffered();

 private:
  // One receive into the empty read-ahead: the count received, 0 at the end of the stream,
  // negative on failure (as Receive).
  std::int32_t FillReadAhead();
  // Copies up to `length` buffered bytes to `buffer`; the count copied.
  std::int32_t TakeBuffered(std::uint8_t* buffer, std::int32_t length);
  // Sends all `length` bytes; the caller holds writeLock_.
  ResultCode SendAll(const std::uint8_t* bytes, std::int32_t length);
  // Sends `length` zero bytes; the caller holds writeLock_.
  ResultCode SendZeros(std::uint64_t length);
  // Sends the held bytes (a failure is kept and returned until the transport connects anew);
  // the caller holds writeLock_.
  ResultCode FlushLocked();

  // Reads shorter than this are received through the read-ahead; longer ones go straight to
  // the caller's buffer.
  static constexpr std::int32_t kReadAheadBytes = 4096;
  std::uint8_t readAhead_[kReadAheadBytes];
  std::int32_t aheadStart_ = 0;
  std::int32_t aheadEnd_ = 0;

  platform::RecursiveLock readLock_;
  platform::RecursiveLock writeLock_;

  // Replies held by WriteSoon, under writeLock_.
  static constexpr std::int32_t kHeldBytes = 64 * 1024;
  std::unique_ptr<std::uint8_t[]> held_;
  std::int32_t heldLength_ = 0;
  ResultCode heldFailure_ = code::kOk;
  std::atomic<bool> connected_{false};
  std::atomic<ConnectCause> connectCause_{ConnectCause::kNone};
  // steady_clock ticks of the deadline; kNoDeadline while none is set.
  static constexpr std::chrono::steady_clock::rep kNoDeadline =
      std::numeric_limits<std::chrono::steady_clock::rep>::max();
  std::atomic<std::chrono::steady_clock::rep> deadline_{kNoDeadline};
  std::int32_t deadPeerSeconds_ = kDefaultDeadPeerSeconds;
  bool askForBbr_ = true;
};

}  // namespace mirrane

#endif  // MIRRANE_TRANSPORT_TRANSPORT_H_
