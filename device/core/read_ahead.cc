#include "device/core/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace mirrane::device {
namespace {

// Blocks of one request on the wire of at most `bytes`.
std::uint32_t PieceBlocks(std::uint16_t blockSize,
                          std::size_t bytes = ReadAhead::kMaxRequestBytes) {
  const std::size_t blocks = bytes / blockSize;
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(blocks, 1, 0xFFFF));
}

bool ReadAnswered(const PendingRequest& request, std::uint32_t count, std::uint16_t blockSize) {
  return request.read.status == 0 && request.read.count == count &&
         request.delivered == std::size_t{count} * blockSize;
}

}  // namespace

ReadAhead::ReadAhead(std::shared_ptr<DeviceSession> session) : session_(std::move(session)) {
  runEnds_.fill(kNoRun);
}

bool ReadAhead::ReadDirect(std::uint16_t blockSize, std::uint64_t first, std::uint32_t count,
                           std::uint8_t* buffer) {
  const std::uint32_t piece = PieceBlocks(blockSize);
  std::vector<std::pair<std::uint32_t, std::shared_ptr<PendingRequest>>> pieces;
  bool sent = true;
  for (std::uint32_t done = 0; done < count && sent;) {
    const std::uint32_t blocks = std::min(piece, count - done);
    const std::size_t bytes = std::size_t{blocks} * blockSize;
    auto request = session_->SendRead(static_cast<std::uint32_t>(first + done),
                                      static_cast<std::uint16_t>(blocks),
                                      buffer + std::size_t{done} * blockSize, bytes);
    sent = request != nullptr;
    if (sent) pieces.emplace_back(blocks, std::move(request));
    done += blocks;
  }
  // Every piece is awaited, failed or not: none may write into the buffer after this returns.
  bool ok = sent;
  for (auto& [blocks, request] : pieces) {
    ok = session_->Await(*request) && ReadAnswered(*request, blocks, blockSize) && ok;
  }
  return ok;
}

bool ReadAhead::ContinuesRunLocked(std::uint64_t first, std::uint64_t end) {
  for (std::uint64_t& runEnd : runEnds_) {
    if (runEnd == first) {
      runEnd = end;
      return true;
    }
  }
  runEnds_[nextRun_] = end;
  nextRun_ = (nextRun_ + 1) % runEnds_.size();
  return false;
}

void ReadAhead::RequestAheadLocked(const Announcement& drive, std::uint64_t end,
                                   std::uint32_t count) {
  const std::uint16_t blockSize = drive.blockSize;
  const std::uint64_t total = drive.blockCount();
  // Chunks of several of the reader's requests: each chunk costs both hops one request, so a
  // reader of small pieces is served from few of them.
  const std::uint32_t chunkBlocks = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      std::uint64_t{count} * kReadsPerChunk, 1,
      std::min<std::uint64_t>(PieceBlocks(blockSize), kMaxChunkBytes / blockSize)));
  std::uint64_t next = end;
  for (std::size_t ahead = 0; ahead < kChunksAhead && next < total; ++ahead) {
    const auto covering = std::find_if(chunks_.begin(), chunks_.end(), [&](const Chunk& chunk) {
      return chunk.medium == drive.bytes && chunk.first <= next && next < chunk.end();
    });
    if (covering != chunks_.end()) {
      next = covering->end();
      continue;
    }
    Chunk chunk;
    chunk.first = next;
    chunk.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunkBlocks, total - next));
    chunk.medium = drive.bytes;
    chunk.request = session_->SendReadAhead(static_cast<std::uint32_t>(chunk.first),
                                            static_cast<std::uint16_t>(chunk.count),
                                            std::size_t{chunk.count} * blockSize);
    if (!chunk.request) return;
    ++requested_;
    next = chunk.end();
    if (chunks_.size() == kMaxChunks) chunks_.pop_front();
    chunks_.push_back(std::move(chunk));
  }
}

void ReadAhead::DropOverlappingLocked(std::uint64_t first, std::uint64_t end,
                                      std::uint64_t sentBefore) {
  chunks_.erase(std::remove_if(chunks_.begin(), chunks_.end(),
                               [&](const Chunk& chunk) {
                                 return chunk.first < end && first < chunk.end() &&
                                        chunk.request->sequence < sentBefore;
                               }),
                chunks_.end());
}

bool ReadAhead::Read(const Announcement& drive, std::uint64_t first, std::uint32_t count,
                     std::uint8_t* buffer) {
  const std::uint16_t blockSize = drive.blockSize;
  if (blockSize == 0 || count == 0) return false;
  const std::uint64_t end = first + count;
  std::shared_ptr<PendingRequest> hit;
  std::uint64_t hitFirst = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++readsInProgress_;
    // Only a reader that waits for each read before the next is worth reading ahead for.
    const bool alone = readsInProgress_ == 1;
    const auto found = std::find_if(chunks_.begin(), chunks_.end(), [&](const Chunk& chunk) {
      return chunk.medium == drive.bytes && chunk.first <= first && end <= chunk.end();
    });
    if (found != chunks_.end()) {
      hit = found->request;
      hitFirst = found->first;
      // A chunk read to its end is done with.
      if (end == found->end()) chunks_.erase(found);
      ContinuesRunLocked(first, end);
      if (alone) RequestAheadLocked(drive, end, count);
    } else if (ContinuesRunLocked(first, end) && alone) {
      RequestAheadLocked(drive, end, count);
    }
  }
  const bool ok = ReadFrom(hit, hitFirst, drive, first, count, buffer);
  std::lock_guard<std::mutex> hold(lock_);
  --readsInProgress_;
  return ok;
}

bool ReadAhead::ReadFrom(const std::shared_ptr<PendingRequest>& hit, std::uint64_t hitFirst,
                         const Announcement& drive, std::uint64_t first, std::uint32_t count,
                         std::uint8_t* buffer) {
  const std::uint16_t blockSize = drive.blockSize;
  const std::uint64_t end = first + count;
  if (hit) {
    if (session_->Await(*hit) && hit->read.status == 0 && hit->bytes() != nullptr &&
        hit->delivered >= std::size_t(end - hitFirst) * blockSize) {
      std::memcpy(buffer, hit->bytes() + std::size_t(first - hitFirst) * blockSize,
                  std::size_t{count} * blockSize);
      std::lock_guard<std::mutex> hold(lock_);
      ++served_;
      return true;
    }
    // A read-ahead that failed is not the reader's failure: it asks again.
  }
  return ReadDirect(blockSize, first, count, buffer);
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
    ok = session_->Await(*request) && ok;
    if (*replyByte == 1) *replyByte = request->writeByte;
  }
  return ok;
}

void ReadAhead::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  chunks_.clear();
  runEnds_.fill(kNoRun);
}

std::uint64_t ReadAhead::chunksRequested() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requested_;
}

int ReadAhead::readsInProgress() const {
  std::lock_guard<std::mutex> hold(lock_);
  return readsInProgress_;
}

std::uint64_t ReadAhead::chunksServed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return served_;
}

}  // namespace mirrane::device
