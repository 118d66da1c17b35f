// One connected library after a successful handshake (DeviceSession), and what its requests
// are made of: a request not yet answered (PendingRequest), the buffers its read replies go to
// (ReplyBufferPool), the reply to a read (ReadReply), and what the system measured on the
// connection (LinkReading).
//
// Thread rules: a DeviceSession takes requests from any number of threads at once (see the class
// comment for how they share the one connection); a PendingRequest belongs to the thread that sent
// it, and its fields may be read once Await returned. ReplyBufferPool is safe to use from any
// thread. ReadReply and LinkReading are plain values.
#ifndef MIRRANE_DEVICE_DEVICE_SESSION_H_
#define MIRRANE_DEVICE_DEVICE_SESSION_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "device/core/device_records.h"

namespace mirrane::device {

class Stream;

// The reply to a read request.
struct ReadReply {
  std::uint8_t status = 0;      // 0 success, 1 no memory, 2 failed or nothing asked for
  std::uint16_t count = 0;      // blocks that follow
  std::uint16_t blockSize = 0;  // 0 when the status is 1
  std::vector<std::uint8_t> data;
};

// The kind of reply a request waits for.
enum class ReplyKind : std::uint8_t { kRead, kWrite, kPong };

// Buffers of read replies that requests own, kept when a request is done with its buffer for a
// later request of about the same size: a steady run of read-ahead then allocates nothing, and
// the allocator does not take a buffer freed by another thread as a reason to keep memory.
class ReplyBufferPool {
 public:
  static constexpr std::size_t kKeptBuffers = 8;

  // A buffer of at least `capacity` bytes, of the size that Size(capacity) tells.
  std::unique_ptr<std::uint8_t[]> Take(std::size_t capacity);
  // Takes back a buffer that Take gave for `capacity`; frees it when enough are kept.
  void Give(std::unique_ptr<std::uint8_t[]> buffer, std::size_t capacity);
  // The size of the buffers given for `capacity`: the next power of two, at least 4 KiB.
  static std::size_t Size(std::size_t capacity);

 private:
  std::mutex lock_;
  std::vector<std::pair<std::size_t, std::unique_ptr<std::uint8_t[]>>> kept_;
};

// One request sent on a session and not yet answered. The library answers requests in the
// order they were sent, so every reply belongs to the oldest request still waiting. A read's
// payload is received straight into the request's buffer: the caller's (`target`), one the
// request owns, or, when neither was given, `read.data` sized to the reply.
class PendingRequest {
 public:
  // A buffer of its own, when one is needed, comes from `pool` when one is given.
  PendingRequest(ReplyKind expected, std::uint8_t* target, std::size_t capacity,
                 std::shared_ptr<ReplyBufferPool> pool = nullptr);
  ~PendingRequest();
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  // The reply's header (status, count, block size), and `data` when no buffer was given.
  ReadReply read;
  // Payload bytes received into the buffer (0 when the reply did not fit it).
  std::size_t delivered = 0;
  std::uint8_t writeByte = 0;  // byte 1 of a write reply
  // Position among the session's requests: a later request saw every earlier one's effect.
  std::uint64_t sequence = 0;

  // The buffer that a read's payload goes to (the caller's or the request's own).
  const std::uint8_t* bytes() const { return target_; }

 private:
  friend class DeviceSession;
  enum class State : std::uint8_t { kQueued, kReceiving, kAnswered, kFailed };

  ReplyKind expected_;
  State state_ = State::kQueued;
  std::unique_ptr<std::uint8_t[]> owned_;
  std::shared_ptr<ReplyBufferPool> pool_;  // where owned_ goes back to
  std::uint8_t* target_;
  std::size_t capacity_;
  bool abandoned_ = false;        // its waiter gave up: the payload is received and dropped
  bool awaited_ = false;          // a thread waits for it in Await
  std::uint16_t askedCount_ = 0;  // blocks a read asked for: a reply must carry as many
  bool ahead_ = false;            // read ahead: nobody may wait for it for a while
  // Its reply came, or its waiter may take its turn at receiving; waited on with the session's
  // state lock.
  std::condition_variable answered_;

  // ---- Progress of a reply arriving (read ahead), under the session's state lock ----
  // Payload bytes in the buffer so far, while the reply is received into it (kReceiving).
  std::size_t progress_ = 0;
  // Waiters in AwaitBytes, woken once progress_ reaches wanted_ (the least any of them wants;
  // 0 while none waits).
  int partWaiters_ = 0;
  std::size_t wanted_ = 0;
};

// What the system measured on a session's connection so far.
struct LinkReading {
  std::uint32_t roundTripMicroseconds = 0;  // smoothed
  std::uint64_t bytesReceived = 0;
};

// One connected library after a successful handshake. Requests may be sent from several
// threads at once; they travel in order on the one connection, several in flight.
//
// Sending: a message is queued with its place among the requests; the thread that finds
// nobody sending sends everything queued with one gathered write and no lock held, so that
// requests of many threads go out together. Receiving (leader and followers): one thread at a
// time reads the stream; a thread in Await reads replies in order until its own has come, and
// then hands the turn to the next waiter, so that a reply is mostly taken by the thread that
// waits for it. While nobody waits, a watching thread reads what comes (announcements, the end
// of the connection, replies nobody awaits).
class DeviceSession {
 public:
  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  const HandshakeRecord& handshake() const { return handshake_; }
  bool extendedLayout() const { return handshake_.extendedLayout; }

  // Reads `count` blocks from `firstBlock`. False when the stream failed, the reply did not come
  // in time or was not a read reply; `reply` then holds nothing useful.
  bool Read(std::uint32_t firstBlock, std::uint16_t count, ReadReply* reply);
  // Writes `length` bytes (whole blocks of the drive's announced block size) from `firstBlock`;
  // `*written` tells whether the library wrote them (reply byte 1).
  bool Write(std::uint32_t firstBlock, const void* data, std::size_t length, bool* written);
  // A write request as it stands: `count` blocks of `blockSize` bytes, followed by exactly
  // count × blockSize bytes of `data`. `*replyByte` receives byte 1 of the reply.
  bool WriteRaw(std::uint32_t firstBlock, std::uint16_t count, std::uint16_t blockSize,
                const void* data, std::uint8_t* replyByte);
  // Sends 0x04 and waits for 0x05.
  bool Ping();

  // Sends a read request and returns without waiting. The payload goes to `target` (at most
  // `capacity` bytes, which must stay valid until Await returns), to a buffer of `capacity`
  // bytes that the request owns when `target` is null, or to `read.data` when both are empty.
  // Null when the session takes no more requests.
  std::shared_ptr<PendingRequest> SendRead(std::uint32_t firstBlock, std::uint16_t count,
                                           std::uint8_t* target, std::size_t capacity);
  // The same for a read that nobody waits for yet (read ahead), its payload in a buffer of
  // `capacity` bytes that the request owns: while no thread waits, the watching thread receives
  // its reply as it comes, so that its reader later finds it received.
  std::shared_ptr<PendingRequest> SendReadAhead(std::uint32_t firstBlock, std::uint16_t count,
                                                std::size_t capacity);
  // Sends a write request (the data is sent before this returns) without waiting for the reply.
  std::shared_ptr<PendingRequest> SendWrite(std::uint32_t firstBlock, std::uint16_t count,
                                            std::uint16_t blockSize, const void* data);
  // Waits for the reply of a request sent on this session: true when it came in time and was
  // of the kind asked for. Once this returns, nothing more is written into its buffer. A reply
  // that does not come in time ends the session: its connection is closed, and every request
  // still waiting fails. The wait ends at the session's reply time-out, or at `deadline` when
  // that comes first.
  bool Await(PendingRequest& request);
  bool Await(PendingRequest& request, std::chrono::steady_clock::time_point deadline);
  // Waits until the first `bytes` of a read reply's payload are in the request's buffer
  // (`bytes()`), while its end may still be arriving: true once they are, for a successful
  // reply that fits the buffer; false when the request failed, or its reply carries fewer bytes
  // or did not fit. Bytes after the first `bytes` may still be written into the buffer after this
  // returns, until the session lets go of the request. This thread does not receive: the reply
  // is received by the watching thread or a thread in Await. In time as Await.
  bool AwaitBytes(PendingRequest& request, std::size_t bytes);
  // Read, with every reply of the way bounded by `deadline` (see Await).
  bool ReadBy(std::uint32_t firstBlock, std::uint16_t count, ReadReply* reply,
              std::chrono::steady_clock::time_point deadline);

  // Sends 0x05, which the library takes without an answer.
  bool SendPong();
  // Sends 0x03 and the reason; the library ends its service.
  bool Quit(std::uint8_t reason = 0);
  // Sends bytes as they stand (for devices that misbehave).
  bool SendRaw(std::string_view bytes);

  // The next announcement received after the handshake's; false when none comes in time. Of
  // those not yet taken, only the latest 1024 are kept.
  bool WaitForAnnouncement(int timeoutMilliseconds, Announcement* announcement);
  // The latest announcement of each virtual drive, the handshake's included.
  std::map<std::uint8_t, Announcement> Drives() const;
  std::optional<Announcement> Drive(std::uint8_t virtualDrive) const;

  // What the system measured on the connection; false where it tells nothing.
  bool ReadLink(LinkReading* reading) const;

  // True until the library closes the connection or the stream fails.
  bool connected() const;
  // Waits until the library closes the connection; true when it did.
  bool WaitForClose(int timeoutMilliseconds);
  // What went wrong, when something did.
  std::string error() const;
  // Ends the session and closes the connection.
  void Close();

 private:
  friend class DeviceServer;
  using Clock = std::chrono::steady_clock;

  // What one turn at receiving came to.
  enum class Received { kMessage, kNothing, kTimedOut, kEnded };
  // A message waiting to be sent: its header (the fixed part of a request, at most 16 bytes),
  // copied, and data that its sender keeps valid until it is sent.
  struct Outgoing {
    std::array<std::uint8_t, 16> header{};
    std::size_t headerLength = 0;
    const void* data = nullptr;
    std::size_t dataLength = 0;
  };

  DeviceSession(std::unique_ptr<Stream> stream, HandshakeRecord handshake, int replyTimeout);
  void WatchLoop();
  // Receives one message; `deadline` (when `limited`) bounds the wait for it. kTimedOut only
  // when nothing of a message was taken; kEnded when the connection is done for.
  Received ReceiveMessage(bool limited, Clock::time_point deadline);
  // Receives the rest of a reply, every byte of it by `deadline` when `limited`. False when
  // the stream failed or the reply is not one the request can take (the session then failed).
  bool ReceiveReply(ReplyKind kind, const std::uint8_t* header, bool limited,
                    Clock::time_point deadline);
  // Receives a read-ahead reply's payload into `destination`, publishing its progress as it
  // comes (PendingRequest::progress_, AwaitBytes).
  bool ReceiveWithProgress(PendingRequest& request, std::uint8_t* destination, std::size_t length,
                           bool limited, Clock::time_point deadline);
  // Why a successful read reply cannot answer `request`, or empty when it can; the caller
  // holds stateLock_.
  std::string WrongReadReplyLocked(const PendingRequest& request, const ReadReply& reply) const;
  // Sends the read request of `count` blocks from `firstBlock` for `request`.
  std::shared_ptr<PendingRequest> SendReadRequest(std::shared_ptr<PendingRequest> request,
                                                  std::uint32_t firstBlock, std::uint16_t count);
  // Queues a request's message in its place among the requests and sees it sent.
  std::shared_ptr<PendingRequest> Send(std::shared_ptr<PendingRequest> request,
                                       std::string_view header, const void* data,
                                       std::size_t dataLength);
  // Queues a message (the caller holds stateLock_) and sends the queue when nobody else does.
  // With `waitUntilSent` (its data is the caller's), returns once the message has gone out.
  // False when sending failed.
  bool SendLocked(std::unique_lock<std::mutex>& hold, std::string_view header, const void* data,
                  std::size_t dataLength, bool waitUntilSent);
  // The connection is done for: no more receiving, every request left fails.
  void EndLocked();
  // Lets the waiter of the newest request whose reply has not come take its turn at receiving.
  void PromoteLocked();
  // Wakes the watcher once nobody receives or waits in Await any more.
  void WakeWatcherLocked();
  // Records the failure and fails every request still queued; the caller holds stateLock_.
  void FailLocked(const std::string& why);
  void Fail(const std::string& why);

  std::unique_ptr<Stream> stream_;
  HandshakeRecord handshake_;
  int replyTimeoutMilliseconds_;
  const std::shared_ptr<ReplyBufferPool> buffers_ = std::make_shared<ReplyBufferPool>();

  mutable std::mutex stateLock_;
  std::condition_variable stateChanged_;  // announcements and the end of the connection
  std::deque<std::shared_ptr<PendingRequest>> inFlight_;
  std::uint64_t sent_ = 0;
  std::deque<Announcement> announcements_;
  // The largest block size announced on the session so far: no read reply carries larger
  // blocks (a reply may still answer a read sent before a medium change).
  std::uint16_t largestBlockSize_ = 0;
  // Written under stateLock_, read without it by every request (connected()).
  std::atomic<bool> open_{true};  // somebody still receives: the connection stands
  bool inStep_ = true;            // every reply so far matched its request
  std::string error_;

  // Sending.
  std::vector<Outgoing> outgoing_;
  bool sending_ = false;
  std::uint64_t queuedMessages_ = 0;  // messages queued so far
  std::uint64_t sentMessages_ = 0;    // of which handed to the stream
  bool sendFailed_ = false;
  int waitingUntilSent_ = 0;
  std::condition_variable sentChanged_;

  // Receiving.
  bool receiving_ = false;      // a thread has its turn at reading the stream
  int awaiting_ = 0;            // threads in Await
  std::uint64_t received_ = 0;  // messages received so far
  std::condition_variable watcherWake_;
  std::mutex closeLock_;  // held while the watcher is joined
  std::thread watcher_;

  // ---- The watcher's waits ----
  // It waits on watcherWake_ while another thread receives or waits in Await, and on the socket
  // (Stream::WaitForInputOrWake, without the turn) while nobody does.
  bool watcherParked_ = false;  // waits on watcherWake_
  bool watchingInput_ = false;  // waits on the socket
  // The last thread to leave its turn at receiving left bytes in the stream's buffer, which the
  // socket's readiness does not tell.
  bool inputLeft_ = false;

  // The latest announcement of each drive: read by every request, written by an announcement,
  // so under a lock of its own rather than stateLock_.
  mutable std::shared_mutex drivesLock_;
  std::map<std::uint8_t, Announcement> drives_;
};

}  // namespace mirrane::device

#endif  // MIRRANE_DEVICE_DEVICE_SESSION_H_
