/*
 * Keeps the known edges of the medium in step with the writes sent to it, so that a returning
 * medium can be compared with them. BeginWrite notes a write that touches an edge and gives out a
 * mark; EndWrite takes the mark back and applies the data if it was written. Set and Clear drop
 * the pending writes while nextMark_ runs on, so an EndWrite that comes late finds nothing to
 * apply.
 */
#include "device/core/medium_record.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace mirrane::device {

void MediumRecord::Set(MediumEdges edges) {
  std::lock_guard<std::mutex> hold(lock_);
  edges_ = std::move(edges);
  pending_.clear();
}

void MediumRecord::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  edges_.reset();
  pending_.clear();
}

bool MediumRecord::known() const {
  std::lock_guard<std::mutex> hold(lock_);
  return edges_.has_value();
}

void MediumRecord::Apply(MediumEdges* edges, std::uint64_t first, const std::uint8_t* data,
                         std::size_t length) {
  const std::uint64_t size = edges->blockSize;
  const std::uint64_t begin = first * size;
  const std::uint64_t end = begin + length;
  // Copies the overlap of the write and one edge, in byte offsets on the medium. With blocks of
  // 512 bytes, 8 blocks from block 126 cover bytes 64512 to 68608; a head of 65536 bytes takes the
  // first 1024 of them. Without the early return, to - from would wrap around.
  auto patch = [&](std::vector<std::uint8_t>& part, std::uint64_t partBegin) {
    const std::uint64_t partEnd = partBegin + part.size();
    const std::uint64_t from = std::max(begin, partBegin);
    const std::uint64_t to = std::min(end, partEnd);
    if (from >= to) return;
    std::memcpy(part.data() + (from - partBegin), data + (from - begin), to - from);
  };
  patch(edges->head, 0);
  patch(edges->tail, edges->tailFirst * size);
}

std::uint64_t MediumRecord::BeginWrite(std::uint64_t first, std::uint32_t blocks,
                                       const std::uint8_t* data, std::uint64_t replaced) {
  std::lock_guard<std::mutex> hold(lock_);
  if (replaced != 0) {
    // Done before the returns below, so the replaced entry goes even if the new write is not
    // noted.
    std::erase_if(pending_, [&](const Pending& pending) { return pending.mark == replaced; });
  }
  // Mark 0 means nothing was noted, and EndWrite ignores it.
  if (!edges_ || edges_->noMedium) return 0;
  const std::uint64_t headEnd = edges_->head.size() / edges_->blockSize;
  // Skips writes wholly between the edges. With a head of 128 blocks and a tail from 872, blocks
  // 128 to 135 are skipped, but 4 blocks from 870 are kept, as they reach 874.
  if (first >= headEnd && first + blocks <= edges_->tailFirst) return 0;
  const std::size_t length = std::size_t{blocks} * edges_->blockSize;
  // The data is copied, so the entry does not depend on the caller's buffer.
  pending_.push_back({nextMark_, first, std::vector<std::uint8_t>(data, data + length)});
  return nextMark_++;
}

void MediumRecord::EndWrite(std::uint64_t mark, bool written) {
  if (mark == 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->mark != mark) continue;
    if (written && edges_) Apply(&*edges_, it->first, it->data.data(), it->data.size());
    pending_.erase(it);
    return;
  }
}

bool MediumRecord::Same(const MediumEdges& returned) const {
  std::lock_guard<std::mutex> hold(lock_);
  // Without a record nothing counts as the same medium.
  if (!edges_ || !SameGeometry(*edges_, returned)) return false;
  if (SameContent(*edges_, returned)) return true;
  if (pending_.empty()) return false;
  // The writes in flight at the loss may have reached the medium before it.
  MediumEdges written = *edges_;
  // Applied to a copy in the order the writes began, so that where two overlap the later bytes
  // stand.
  for (const Pending& pending : pending_) {
    Apply(&written, pending.first, pending.data.data(), pending.data.size());
  }
  return SameContent(written, returned);
}

std::string MediumRecord::Describe() const {
  std::lock_guard<std::mutex> hold(lock_);
  if (!edges_) return "not known";
  if (edges_->noMedium) return "no medium";
  return std::to_string(edges_->blockCount) + " blocks of " + std::to_string(edges_->blockSize) +
         " bytes, content " + Fingerprint(*edges_);
}

}  // namespace mirrane::device
