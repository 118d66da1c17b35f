// Block reads of one virtual drive over its session, with read-ahead for sequential readers.
//
// Reads of several clients go out on the one session; a read whose start follows the end of a
// recent read (up to kStreams runs at once) continues a sequential run, and the next chunks of
// that run are requested ahead, so that the library's disk and the two network hops overlap.
// How much is ahead follows the link (read_ahead_window.h): it grows while the run goes on, to
// about twice what the library's connection holds in flight, and goes when the run stops. A
// client that keeps several reads in flight is read ahead of the furthest of them. The reader's
// own request always goes out before the chunks it causes to be read ahead. A random reader
// gets no read-ahead. What is read ahead is bounded (per drive and per device, see
// ReadAheadSettings), tied to the announcement it was read under, and dropped by a write that
// overlaps it: a chunk is only served when no write to its blocks was sent after it.
#ifndef MIRRANE_DEVICE_READ_AHEAD_H_
#define MIRRANE_DEVICE_READ_AHEAD_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "device/core/device_records.h"
#include "device/core/device_session.h"
#include "device/core/read_ahead_window.h"

namespace mirrane::device {

class ReadAhead {
 public:
  static constexpr std::size_t kStreams = 4;
  static constexpr std::size_t kMaxChunks = 128;
  // The largest single request on the wire: smaller requests keep both hops busy.
  static constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
  // A write goes out in pieces of at most this: the library writes one piece to its drive while
  // the next is still on its way.
  static constexpr std::size_t kMaxWritePieceBytes = 256 * 1024;

  explicit ReadAhead(std::shared_ptr<DeviceSession> session, ReadAheadSettings settings = {});
  ~ReadAhead();

  // Reads `count` blocks from `first` of the medium that `drive` announces into `buffer`
  // (count × blockSize bytes); false when any part of it failed.
  bool Read(const Announcement& drive, std::uint64_t first, std::uint32_t count,
            std::uint8_t* buffer);
  // Writes `count` blocks from `first`; `*replyByte` is byte 1 of the last reply (1: written).
  // False when the session failed. Read-ahead that overlaps the blocks is dropped.
  bool Write(const Announcement& drive, std::uint64_t first, std::uint32_t count,
             const std::uint8_t* data, std::uint8_t* replyByte);
  // Drops everything read ahead (the medium changed).
  void Clear();

  // Chunks requested ahead so far, for tests and the log.
  std::uint64_t chunksRequested() const;
  std::uint64_t chunksServed() const;
  int readsInProgress() const;
  // Bytes held ahead now (requested and not yet served or dropped).
  std::size_t bytesAhead() const;
  // The largest window a run has reached so far.
  std::size_t largestWindow() const;
  LinkEstimate link() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    std::uint64_t first = 0;
    std::uint32_t count = 0;
    std::array<std::uint8_t, 12> medium{};
    std::uint64_t run = 0;  // the run it was read ahead for
    std::size_t bytes = 0;  // taken from the budgets
    std::shared_ptr<PendingRequest> request;
    std::uint64_t end() const { return first + count; }
  };
  struct Run {
    std::uint64_t id = 0;  // 0: the slot is free
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::optional<RunWindow> window;
  };
  struct Piece {
    std::uint64_t first = 0;  // of the chunk, or of the piece read for the reader
    std::uint32_t count = 0;
    std::shared_ptr<PendingRequest> request;
    std::uint64_t run = 0;  // of a chunk: the run it was read ahead for
  };

  // Sends the reader's own requests for `count` blocks from `first`, in pieces, into `buffer`.
  bool SendDirect(std::uint16_t blockSize, std::uint64_t first, std::uint32_t count,
                  std::uint8_t* buffer, std::vector<Piece>* pieces);
  // Awaits every piece (failed or not: none may write into the buffer after this returns).
  bool AwaitDirect(std::uint16_t blockSize, std::vector<Piece>& pieces, Clock::time_point sent);
  // Copies the read from the chunks that cover it, once the bytes it needs of each have come
  // (the rest of a chunk may still be arriving); false when one failed.
  bool ServeFromChunks(std::vector<Piece>& hits, std::uint16_t blockSize, std::uint64_t first,
                       std::uint32_t count, std::uint8_t* buffer);
  // The chunks that together cover [first, end) of the medium, in order; empty when they do not.
  std::vector<Piece> CoveringLocked(const Announcement& drive, std::uint64_t first,
                                    std::uint64_t end) const;
  // The run that [first, end) continues (its end moved to `end`; `hitRun` is the run of the
  // chunks that serve it, 0 when none do), or null after recording the read as the start of a
  // new run in place of the oldest.
  Run* ContinueRunLocked(std::uint64_t first, std::uint64_t end, std::size_t requestBytes,
                         std::uint64_t hitRun);
  // Requests the chunks of `run` after its end that are not yet requested, up to its window.
  void RequestAheadLocked(const Announcement& drive, Run& run, std::size_t requestBytes);
  void EraseChunkLocked(std::deque<Chunk>::iterator chunk);
  void DropRunLocked(std::uint64_t run);
  void DropOverlappingLocked(std::uint64_t first, std::uint64_t end, std::uint64_t sentBefore);
  void ReadLinkLocked();
  // A run's window changed: the largest so far, and the log when it doubled or halved.
  void NoteWindowLocked(const RunWindow& window);

  const std::shared_ptr<DeviceSession> session_;
  const ReadAheadSettings settings_;
  mutable std::mutex lock_;
  std::deque<Chunk> chunks_;
  std::array<Run, kStreams> runs_;
  std::size_t nextRun_ = 0;
  std::uint64_t runIds_ = 0;
  std::size_t held_ = 0;
  int readsInProgress_ = 0;
  std::uint64_t requested_ = 0;
  std::uint64_t served_ = 0;
  std::size_t largestWindow_ = 0;
  std::size_t loggedWindow_ = 0;
  LinkMeter meter_;
  const Clock::time_point born_ = Clock::now();
};

}  // namespace mirrane::device

#endif  // MIRRANE_DEVICE_READ_AHEAD_H_
