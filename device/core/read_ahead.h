// Block reads of one virtual drive over its session, with read-ahead for sequential readers.
//
// Reads of several clients go out on the one session; a read whose start follows the end of a
// recent read (up to kStreams runs at once) continues a sequential run, and the next chunks of
// that run are requested ahead, so that the library's disk and the two network hops overlap.
// A random reader gets no read-ahead, and neither do clients that keep several reads in flight
// themselves (their next requests are already on the way: reading ahead would read twice).
// What is read ahead is bounded (kMaxChunks chunks of at
// most kMaxChunkBytes), tied to the announcement it was read under, and dropped by a write
// that overlaps it: a chunk is only served when no write to its blocks was sent after it.
#ifndef MIRRANE_DEVICE_READ_AHEAD_H_
#define MIRRANE_DEVICE_READ_AHEAD_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "device/core/device.h"

namespace mirrane::device {

class ReadAhead {
 public:
  static constexpr std::size_t kStreams = 4;
  static constexpr std::size_t kChunksAhead = 2;
  // A chunk holds up to this many of the reader's requests (and at most a request on the wire).
  static constexpr std::size_t kReadsPerChunk = 8;
  static constexpr std::size_t kMaxChunks = 8;
  static constexpr std::size_t kMaxChunkBytes = 4 * 1024 * 1024;
  // The largest single request on the wire: smaller requests keep both hops busy.
  static constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
  // A write goes out in pieces of at most this: the library writes one piece to its drive while
  // the next is still on its way.
  static constexpr std::size_t kMaxWritePieceBytes = 256 * 1024;

  explicit ReadAhead(std::shared_ptr<DeviceSession> session);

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

 private:
  struct Chunk {
    std::uint64_t first = 0;
    std::uint32_t count = 0;
    std::array<std::uint8_t, 12> medium{};
    std::shared_ptr<PendingRequest> request;
    std::uint64_t end() const { return first + count; }
  };

  // Reads straight into `buffer`, in pieces that all go out before the first is awaited.
  bool ReadDirect(std::uint16_t blockSize, std::uint64_t first, std::uint32_t count,
                  std::uint8_t* buffer);
  // Serves a read from the chunk `hit` (read from `hitFirst`) when it came, else directly.
  bool ReadFrom(const std::shared_ptr<PendingRequest>& hit, std::uint64_t hitFirst,
                const Announcement& drive, std::uint64_t first, std::uint32_t count,
                std::uint8_t* buffer);
  // Whether `first` continues a recent run; records the run's new end either way.
  bool ContinuesRunLocked(std::uint64_t first, std::uint64_t end);
  // Requests the chunks after `end` that are not yet requested, sized for a reader of `count`
  // blocks at a time; the caller holds lock_.
  void RequestAheadLocked(const Announcement& drive, std::uint64_t end, std::uint32_t count);
  void DropOverlappingLocked(std::uint64_t first, std::uint64_t end, std::uint64_t sentBefore);

  static constexpr std::uint64_t kNoRun = ~std::uint64_t{0};

  const std::shared_ptr<DeviceSession> session_;
  mutable std::mutex lock_;
  std::deque<Chunk> chunks_;
  std::array<std::uint64_t, kStreams> runEnds_;  // kNoRun where unused
  std::size_t nextRun_ = 0;
  int readsInProgress_ = 0;
  std::uint64_t requested_ = 0;
  std::uint64_t served_ = 0;
};

}  // namespace mirrane::device

#endif  // MIRRANE_DEVICE_READ_AHEAD_H_
