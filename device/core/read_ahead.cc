/*
 * Serves a drive's reads and writes over the session, and requests blocks ahead of readers that go
 * through the medium in order. A read is first looked for in the chunks already requested; if they
 * cover it, it is copied from them, and otherwise it is sent directly in pieces. It also starts or
 * extends a run, whose window decides how far ahead to request. One lock guards chunks, runs,
 * counters and the link meter: members ending in Locked need it held, while replies are awaited
 * without it. Bytes held ahead are charged to the drive and, where set, to a budget given in the
 * settings.
 */
#include "device/core/read_ahead.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/wire.h"

namespace mirrane::device {
namespace {

// Blocks of one request on the wire of at most `bytes`.
std::uint32_t PieceBlocks(std::uint16_t blockSize,
                          std::size_t bytes = ReadAhead::kMaxRequestBytes) {
  // At least 1, so that the loops that cut a request into pieces get on even when one block is
  // larger than `bytes`; at most 0xFFFF, since the count is sent as 16 bits. Read and Write refuse
  // a block size of 0 before this division.
  const std::size_t blocks = bytes / blockSize;
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(blocks, 1, 0xFFFF));
}

bool ReadAnswered(const PendingRequest& request, std::uint32_t count, std::uint16_t blockSize) {
  // A reply with fewer blocks or bytes than asked for counts as failed, even when its status is
  // good.
  return request.read.status == wire::kReadOk && request.read.count == count &&
         request.delivered == std::size_t{count} * blockSize;
}

double Seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

ReadAhead::ReadAhead(std::shared_ptr<DeviceSession> session, ReadAheadSettings settings)
    : session_(std::move(session)), settings_(std::move(settings)) {}

ReadAhead::~ReadAhead() {
  Clear();
}

// Cuts the read into pieces whose bytes go straight to their place in `buffer`: with 128 blocks to
// a piece, 300 blocks go out as 128, 128 and 44. When a send fails, the pieces sent before it stay
// in `pieces`, and the caller still has to await them.
bool ReadAhead::SendDirect(std::uint16_t blockSize, std::uint64_t first, std::uint32_t count,
                           std::uint8_t* buffer, std::vector<Piece>* pieces) {
  const std::uint32_t piece = PieceBlocks(blockSize);
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t blocks = std::min(piece, count - done);
    const std::size_t bytes = std::size_t{blocks} * blockSize;
    auto request = session_->SendRead(static_cast<std::uint32_t>(first + done),
                                      static_cast<std::uint16_t>(blocks),
                                      buffer + std::size_t{done} * blockSize, bytes);
    if (!request) return false;
    pieces->push_back({first + done, blocks, std::move(request)});
    done += blocks;
  }
  return true;
}

bool ReadAhead::AwaitDirect(std::uint16_t blockSize, std::vector<Piece>& pieces,
                            Clock::time_point sent) {
  bool ok = true;
  for (Piece& piece : pieces) {
    // Await stands first, so that each piece is awaited even after one has failed: a piece still
    // under way has the reader's buffer as its target.
    ok = session_->Await(*piece.request) && ReadAnswered(*piece.request, piece.count, blockSize) &&
         ok;
  }
  if (ok && pieces.size() == 1) {
    // A small read's round trip bounds the link's (where the system tells none).
    std::lock_guard<std::mutex> hold(lock_);
    meter_.Answered(Seconds(Clock::now() - sent));
  }
  return ok;
}

bool ReadAhead::ServeFromChunks(std::vector<Piece>& hits, std::uint16_t blockSize,
                                std::uint64_t first, std::uint32_t count, std::uint8_t* buffer) {
  const std::uint64_t end = first + count;
  for (Piece& hit : hits) {
    // The part of the read that lies in this chunk. For a read of blocks 100 to 107, a chunk of 96
    // to 103 gives `from` 100 and `to` 104: it waits for the chunk's first 8 blocks and copies the
    // last 4 of them to the start of `buffer`. A chunk from 104 on then fills the rest.
    const std::uint64_t from = std::max(first, hit.first);
    const std::uint64_t to = std::min(end, hit.first + hit.count);
    PendingRequest& request = *hit.request;
    // Served as soon as the reader's bytes have come, while the rest of the chunk may still be
    // on its way.
    if (!session_->AwaitBytes(request, std::size_t(to - hit.first) * blockSize) ||
        request.bytes() == nullptr) {
      return false;
    }
    std::memcpy(buffer + std::size_t(from - first) * blockSize,
                request.bytes() + std::size_t(from - hit.first) * blockSize,
                std::size_t(to - from) * blockSize);
  }
  return true;
}

std::vector<ReadAhead::Piece> ReadAhead::CoveringLocked(const Announcement& drive,
                                                        std::uint64_t first,
                                                        std::uint64_t end) const {
  std::vector<Piece> covering;
  for (std::uint64_t next = first; next < end;) {
    const auto found = std::find_if(chunks_.begin(), chunks_.end(), [&](const Chunk& chunk) {
      return chunk.medium == drive.bytes && chunk.first <= next && next < chunk.end();
    });
    // All or nothing: one gap sends the whole read to the device. Chunks still on their way count
    // as covering, but those of another medium do not.
    if (found == chunks_.end()) return {};
    covering.push_back({found->first, found->count, found->request, found->run});
    next = found->end();
  }
  return covering;
}

// Finds the run that this read continues, or starts one and returns null. A single read at a
// random place therefore causes no read-ahead; that begins with the second read in a row, such as
// 0 to 7 and then 8 to 15. A run with id 0 is a free slot.
ReadAhead::Run* ReadAhead::ContinueRunLocked(std::uint64_t first, std::uint64_t end,
                                             std::size_t requestBytes, std::uint64_t hitRun) {
  Run* run = nullptr;
  for (Run& each : runs_) {
    // A read served from a run's chunks belongs to that run, even when it overtook an earlier
    // read of the same client (several in flight).
    if (each.id != 0 && (each.end == first || (hitRun != 0 && each.id == hitRun))) {
      run = &each;
      break;
    }
  }
  if (run == nullptr) {
    Run* slot = nullptr;
    for (Run& each : runs_) {
      if (each.id == 0) slot = &each;
    }
    if (slot == nullptr) {
      // All slots are taken: they are reused in turn, and the old run's chunks go with it, since
      // its reader is no longer followed.
      slot = &runs_[nextRun_];
      nextRun_ = (nextRun_ + 1) % runs_.size();
      DropRunLocked(slot->id);
    }
    *slot = Run{++runIds_, first, end, std::nullopt};
    return nullptr;
  }
  // A read that was overtaken may end before the run does, and must not move it back.
  run->end = std::max(run->end, end);
  // A later read of the same client that came first started a run of its own: they are one.
  for (Run& other : runs_) {
    if (other.id != 0 && &other != run && other.begin == run->end) {
      // Say a run ends at 8 and the read of 16 to 23 overtakes that of 8 to 15. It starts a run of
      // its own; when 8 to 15 arrives, the first run reaches 16, meets the other's begin and now
      // ends at 24.
      run->end = other.end;
      for (Chunk& chunk : chunks_) {
        // Without the new id, DropRunLocked would not find these chunks when the joined run is
        // dropped.
        if (chunk.run == other.id) chunk.run = run->id;
      }
      other = Run{};
    }
  }
  if (!run->window) run->window.emplace(requestBytes, settings_.driveBytes, meter_.estimate());
  return run;
}

void ReadAhead::RequestAheadLocked(const Announcement& drive, Run& run, std::size_t requestBytes) {
  if (settings_.driveBytes == 0 || !run.window) return;
  const std::uint16_t blockSize = drive.blockSize;
  const std::uint64_t total = drive.blockCount();
  const LinkEstimate link = meter_.estimate();
  const std::uint64_t windowBlocks =
      std::max<std::uint64_t>(run.window->bytes() / blockSize, requestBytes / blockSize);
  const std::uint32_t chunkBlocks = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      run.window->ChunkBytes(link) / blockSize, 1, PieceBlocks(blockSize)));
  const std::uint64_t limit = std::min(total, run.end + windowBlocks);
  // Walks from the run's end to the window's, skipping what is already requested. With the run at
  // 1000, a window of 256 blocks and chunks of 128, a chunk at 1000 moves `next` to 1128; if
  // another starts at 1200, the new one is cut to 72 blocks. The last chunk may pass the window
  // but not the medium's end.
  for (std::uint64_t next = run.end; next < limit;) {
    const auto covering = std::find_if(chunks_.begin(), chunks_.end(), [&](const Chunk& chunk) {
      return chunk.medium == drive.bytes && chunk.first <= next && next < chunk.end();
    });
    if (covering != chunks_.end()) {
      next = covering->end();
      continue;
    }
    std::uint64_t count = std::min<std::uint64_t>(chunkBlocks, total - next);
    // Up to the next chunk already requested, not into it.
    for (const Chunk& chunk : chunks_) {
      if (chunk.medium == drive.bytes && next < chunk.first && chunk.first < next + count) {
        count = chunk.first - next;
      }
    }
    const std::size_t bytes = static_cast<std::size_t>(count) * blockSize;
    if (chunks_.size() >= kMaxChunks || held_ + bytes > settings_.driveBytes) return;
    // Asked last, because Take reserves the bytes: a refusal by the limits above leaves nothing to
    // give back.
    if (settings_.device && !settings_.device->Take(bytes)) return;
    Chunk chunk;
    chunk.first = next;
    chunk.count = static_cast<std::uint32_t>(count);
    chunk.medium = drive.bytes;
    chunk.run = run.id;
    chunk.bytes = bytes;
    chunk.request = session_->SendReadAhead(static_cast<std::uint32_t>(chunk.first),
                                            static_cast<std::uint16_t>(chunk.count), bytes);
    if (!chunk.request) {
      if (settings_.device) settings_.device->Give(bytes);
      return;
    }
    ++requested_;
    held_ += bytes;
    next = chunk.end();
    chunks_.push_back(std::move(chunk));
  }
}

// Whoever removes a chunk must lower `held_` and give its bytes back, or the budget shrinks for
// good. Readers that found the chunk earlier keep its request through their own piece.
void ReadAhead::EraseChunkLocked(std::deque<Chunk>::iterator chunk) {
  held_ -= chunk->bytes;
  if (settings_.device) settings_.device->Give(chunk->bytes);
  chunks_.erase(chunk);
}

void ReadAhead::DropRunLocked(std::uint64_t run) {
  if (run == 0) return;
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    if (it->run == run) {
      held_ -= it->bytes;
      if (settings_.device) settings_.device->Give(it->bytes);
      it = chunks_.erase(it);
    } else {
      ++it;
    }
  }
}

void ReadAhead::DropOverlappingLocked(std::uint64_t first, std::uint64_t end,
                                      std::uint64_t sentBefore) {
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    // Both ranges exclude their end. If the last piece of a write has sequence 40, an overlapping
    // chunk with 38 is dropped and one with 41 stays.
    if (it->first < end && first < it->end() && it->request->sequence < sentBefore) {
      held_ -= it->bytes;
      if (settings_.device) settings_.device->Give(it->bytes);
      it = chunks_.erase(it);
    } else {
      ++it;
    }
  }
}

void ReadAhead::ReadLinkLocked() {
  LinkReading reading;
  const double now = Seconds(Clock::now() - born_);
  if (session_->ReadLink(&reading)) {
    meter_.Read(now, reading.bytesReceived, reading.roundTripMicroseconds / 1e6);
  }
}

void ReadAhead::NoteWindowLocked(const RunWindow& window) {
  const std::size_t bytes = window.bytes();
  largestWindow_ = std::max(largestWindow_, bytes);
  // Logs the first window and then only a doubling or halving: after 1 MiB, 1.5 MiB is passed
  // over, while 2 MiB or 512 KiB is told.
  if (loggedWindow_ != 0 && bytes < 2 * loggedWindow_ && 2 * bytes > loggedWindow_) return;
  loggedWindow_ = bytes;
  if (!settings_.onWindowChange) return;
  const LinkEstimate link = meter_.estimate();
  char text[160];
  std::snprintf(text, sizeof(text),
                "read-ahead of a sequential run: %s (round trip %.1f ms, %.1f MiB/s)",
                ByteText(static_cast<double>(bytes)).c_str(), link.roundTripSeconds * 1000,
                link.bytesPerSecond / (1024 * 1024));
  // Called with the lock held, so the callback must not call members of this object that take it.
  settings_.onWindowChange(text);
}

bool ReadAhead::Read(const Announcement& drive, std::uint64_t first, std::uint32_t count,
                     std::uint8_t* buffer) {
  const std::uint16_t blockSize = drive.blockSize;
  if (blockSize == 0 || count == 0) return false;
  const std::uint64_t end = first + count;
  const std::size_t requestBytes = std::size_t{count} * blockSize;
  std::vector<Piece> hits;
  std::uint64_t runId = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++readsInProgress_;
    ReadLinkLocked();
    hits = CoveringLocked(drive, first, end);
    // Chunks read to their end are done with.
    for (const Piece& hit : hits) {
      // A chunk that reaches past this read stays for the next one.
      if (hit.first + hit.count > end) continue;
      const auto done = std::find_if(chunks_.begin(), chunks_.end(), [&](const Chunk& chunk) {
        return chunk.request == hit.request;
      });
      if (done != chunks_.end()) EraseChunkLocked(done);
    }
    Run* run = ContinueRunLocked(first, end, requestBytes, hits.empty() ? 0 : hits.back().run);
    if (run != nullptr) {
      // The id is kept, not the pointer: once the lock is released, the slot may be given to
      // another run.
      runId = run->id;
      if (!hits.empty() && run->window->Consumed(requestBytes, meter_.estimate())) {
        NoteWindowLocked(*run->window);
      }
      if (run->window->bytes() > largestWindow_) NoteWindowLocked(*run->window);
    }
  }
  // The reader's own request goes out before anything it causes to be read ahead.
  std::vector<Piece> direct;
  const Clock::time_point sent = Clock::now();
  bool sentDirect = hits.empty() ? SendDirect(blockSize, first, count, buffer, &direct) : true;
  if (runId != 0 && sentDirect) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto run =
        std::find_if(runs_.begin(), runs_.end(), [&](const Run& each) { return each.id == runId; });
    if (run != runs_.end()) RequestAheadLocked(drive, *run, requestBytes);
  }
  bool ok = false;
  if (!hits.empty()) {
    ok = ServeFromChunks(hits, blockSize, first, count, buffer);
    if (ok) {
      std::lock_guard<std::mutex> hold(lock_);
      ++served_;
    } else {
      // A read-ahead that failed is not the reader's failure: it asks again, and the chunks go.
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Chunks that this read finished are already gone from the list; this finds those that
        // were kept for a later read.
        for (const Piece& hit : hits) {
          const auto failed = std::find_if(chunks_.begin(), chunks_.end(), [&](const Chunk& c) {
            return c.request == hit.request;
          });
          if (failed != chunks_.end()) EraseChunkLocked(failed);
        }
      }
      sentDirect = SendDirect(blockSize, first, count, buffer, &direct);
    }
  }
  // AwaitDirect runs before `sentDirect` is looked at, so pieces that did go out are awaited even
  // when a later one could not be sent.
  if (!ok) ok = AwaitDirect(blockSize, direct, sent) && sentDirect;
  std::lock_guard<std::mutex> hold(lock_);
  --readsInProgress_;
  return ok;
}

bool ReadAhead::Write(const Announcement& drive, std::uint64_t first, std::uint32_t count,
                      const std::uint8_t* data, std::uint8_t* replyByte) {
  const std::uint16_t blockSize = drive.blockSize;
  if (blockSize == 0 || count == 0) return false;
  const std::uint32_t piece = PieceBlocks(blockSize, kMaxWritePieceBytes);
  std::vector<std::shared_ptr<PendingRequest>> pieces;
  bool sent = true;
  for (std::uint32_t done = 0; done < count && sent;) {
    const std::uint32_t blocks = std::min(piece, count - done);
    auto request = session_->SendWrite(static_cast<std::uint32_t>(first + done),
                                       static_cast<std::uint16_t>(blocks), blockSize,
                                       data + std::size_t{done} * blockSize);
    sent = request != nullptr;
    if (sent) pieces.push_back(std::move(request));
    done += blocks;
  }
  if (!pieces.empty()) {
    // Read ahead before the last piece went out may hold the old bytes; read later, the new.
    std::lock_guard<std::mutex> hold(lock_);
    DropOverlappingLocked(first, first + count, pieces.back()->sequence);
  }
  bool ok = sent;
  *replyByte = 1;
  for (auto& request : pieces) {
    // Pieces sent before a failed send are awaited too, and one failure does not end the loop.
    ok = session_->Await(*request) && ok;
    // Keeps the first byte other than 1: replies of 1, 0 and 1 give 0. After a failed send it can
    // still be 1, so the return value must be checked as well.
    if (*replyByte == 1) *replyByte = request->writeByte;
  }
  return ok;
}

// Gives the whole charge back at once and forgets the runs. A Read between its two locked parts
// then no longer finds its run id and requests nothing ahead.
void ReadAhead::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  if (settings_.device) settings_.device->Give(held_);
  held_ = 0;
  chunks_.clear();
  runs_.fill(Run{});
}

std::uint64_t ReadAhead::chunksRequested() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requested_;
}

int ReadAhead::readsInProgress() const {
  std::lock_guard<std::mutex> hold(lock_);
  return readsInProgress_;
}

// Counts reads, not chunks: a read served from three chunks adds one.
std::uint64_t ReadAhead::chunksServed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return served_;
}

std::size_t ReadAhead::bytesAhead() const {
  std::lock_guard<std::mutex> hold(lock_);
  return held_;
}

std::size_t ReadAhead::largestWindow() const {
  std::lock_guard<std::mutex> hold(lock_);
  return largestWindow_;
}

LinkEstimate ReadAhead::link() const {
  std::lock_guard<std::mutex> hold(lock_);
  return meter_.estimate();
}

}  // namespace mirrane::device
