/*
 * Remembers the first and last blocks of a medium, keeps them in step with the writes sent, and
 * compares them with a medium read later; beside that, it hands requests the current session and
 * holds them back while there is none. A write is bracketed by BeginWrite and EndWrite, so that
 * one cut off in between stays listed as pending. The link goes back and forth between connected
 * and waiting until End, which is final. Record and link do not call each other: Return takes the
 * session it is given, so comparing the medium is up to its caller.
 */
#include "device/nbdkit-plugin/export_wait.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "protocol/wire.h"

namespace mirrane::device {
namespace {

// Wanted from each end of the medium; ReadMediumEdges rounds it up to whole blocks.
constexpr std::uint64_t kFingerprintBytes = 64 * 1024;
// Blocks of one read request while the fingerprint is read.
constexpr std::uint32_t kFingerprintRequestBytes = 64 * 1024;

// Reads `count` blocks from `first` into `out`, all of it by `deadline`; false when a read
// failed or did not end in time.
bool ReadBlocks(DeviceSession& session, std::uint16_t blockSize, std::uint64_t first,
                std::uint64_t count, WaitClock::time_point deadline,
                std::vector<std::uint8_t>* out) {
  // At least one block and no more than a request's count field holds.
  const std::uint64_t perRequest =
      std::clamp<std::uint64_t>(kFingerprintRequestBytes / blockSize, 1, 0xFFFF);
  // blockSize must not be 0, which ReadMediumEdges sees to. Blocks of 512 bytes give 128 a
  // request, blocks of 2048 give 32; 1-byte blocks would give 65536 and are cut to 65535.
  out->clear();
  while (count > 0) {
    const auto blocks = static_cast<std::uint16_t>(std::min<std::uint64_t>(count, perRequest));
    ReadReply reply;
    // The block number is tested before the cast, which would wrap it to a low block. A reply of
    // the wrong length counts as a failure too. After a failure `out` may hold part of the range.
    if (first > 0xFFFFFFFFu ||
        !session.ReadBy(static_cast<std::uint32_t>(first), blocks, &reply, deadline) ||
        reply.status != wire::kReadOk || reply.data.size() != std::size_t{blocks} * blockSize) {
      return false;
    }
    out->insert(out->end(), reply.data.begin(), reply.data.end());
    first += blocks;
    count -= blocks;
  }
  return true;
}

// Two edges without a medium differ at most in the virtual drive, as their other fields keep the
// defaults.
bool SameGeometry(const MediumEdges& a, const MediumEdges& b) {
  return a.virtualDrive == b.virtualDrive && a.noMedium == b.noMedium &&
         a.blockSize == b.blockSize && a.blockCount == b.blockCount && a.tailFirst == b.tailFirst;
}

bool SameContent(const MediumEdges& a, const MediumEdges& b) {
  return a.head == b.head && a.tail == b.tail;
}

}  // namespace

std::optional<MediumEdges> ReadMediumEdges(DeviceSession& session, const Announcement& announcement,
                                           WaitClock::time_point deadline) {
  MediumEdges edges;
  edges.virtualDrive = announcement.virtualDrive;
  edges.noMedium = announcement.noMedium() || announcement.blockSize == 0;
  if (edges.noMedium) return edges;
  edges.blockSize = announcement.blockSize;
  edges.blockCount = announcement.blockCount();
  // With 512-byte blocks an edge is 128 blocks, so on 2880 blocks the tail starts at 2752. A
  // medium of 100 blocks has an edge of 100 and a tail from 0: head and tail then both hold all of
  // it.
  const std::uint64_t edge =
      std::min(edges.blockCount, (kFingerprintBytes + edges.blockSize - 1) / edges.blockSize);
  edges.tailFirst = edges.blockCount - edge;
  if (!ReadBlocks(session, edges.blockSize, 0, edge, deadline, &edges.head) ||
      !ReadBlocks(session, edges.blockSize, edges.tailFirst, edge, deadline, &edges.tail)) {
    return std::nullopt;
  }
  return edges;
}

// Covers the content only, not the geometry, and shortens the digest to 8 bytes, 16 hex digits. It
// is meant for display: MediumRecord::Same compares the bytes themselves.
std::string Fingerprint(const MediumEdges& edges) {
  if (edges.noMedium) return "none";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  bool made = hash != nullptr && EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(hash, edges.head.data(), edges.head.size()) == 1 &&
              EVP_DigestUpdate(hash, edges.tail.data(), edges.tail.size()) == 1 &&
              EVP_DigestFinal_ex(hash, digest, &length) == 1;
  // Reached after a failed step as well; freeing a null context is allowed.
  EVP_MD_CTX_free(hash);
  if (!made) return "?";
  char hex[17];
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  }
  return hex;
}

// Pending writes belong to the former medium and go with it. nextMark_ runs on, so a late EndWrite
// with an old mark finds nothing and cannot hit a newer write.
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

// Copies the part of a write that falls into head or tail; `length` is in bytes. With 512-byte
// blocks and a head of 128, four blocks at 126 cover bytes 64512 to 66559, of which the first 1024
// go into the head. Both parts are patched, since they overlap on a small medium.
void MediumRecord::Apply(MediumEdges* edges, std::uint64_t first, const std::uint8_t* data,
                         std::size_t length) {
  const std::uint64_t size = edges->blockSize;
  const std::uint64_t begin = first * size;
  const std::uint64_t end = begin + length;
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
  // Done before the returns below, so the earlier attempt is gone even when this one gets no mark.
  if (replaced != 0) {
    std::erase_if(pending_, [&](const Pending& pending) { return pending.mark == replaced; });
  }
  if (!edges_ || edges_->noMedium) return 0;
  const std::uint64_t headEnd = edges_->head.size() / edges_->blockSize;
  // The write lies wholly between the edges. With a head of 128 blocks and a tail from 2752, eight
  // blocks at 128 are skipped, but eight at 2748 reach into the tail and are kept.
  if (first >= headEnd && first + blocks <= edges_->tailFirst) return 0;
  const std::size_t length = std::size_t{blocks} * edges_->blockSize;
  // The bytes are copied, so the entry does not depend on the caller's buffer. Marks start at 1,
  // which leaves 0 free for "not tracked".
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
  if (!edges_ || !SameGeometry(*edges_, returned)) return false;
  if (SameContent(*edges_, returned)) return true;
  if (pending_.empty()) return false;
  // The writes in flight at the loss may have reached the medium before it.
  MediumEdges written = *edges_;
  // All pending writes go onto a copy, in the order they began; the record itself stays as it was
  // whatever the answer.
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

LibraryLink::LibraryLink(std::shared_ptr<DeviceSession> session, ExportWaitSettings settings)
    : settings_(settings) {
  // The read-ahead is made first, while `session` still holds its pointer.
  binding_.readAhead = std::make_shared<ReadAhead>(session, settings_.readAhead);
  binding_.session = std::move(session);
}

// The usual case needs just the shared lock. That lock cannot be turned into an exclusive one, so
// it is released first, and the loop looks at the state afresh, then again after each wake-up.
std::optional<LibraryLink::Binding> LibraryLink::Acquire(WaitClock::time_point deadline) {
  {
    std::shared_lock<std::shared_mutex> read(lock_);
    if (state_ == State::kConnected && binding_.session->connected()) return binding_;
  }
  std::unique_lock<std::shared_mutex> hold(lock_);
  for (;;) {
    if (state_ == State::kEnded) return std::nullopt;
    if (state_ == State::kConnected) {
      if (binding_.session->connected()) return binding_;
      // Lost, and not reported yet: the wait starts here.
      state_ = State::kWaiting;
      waitEnds_ = WaitClock::now() + settings_.exportWait;
      changed_.notify_all();
    }
    // Whichever ends first counts: with an export wait of 60 s, a request arriving 50 s after the
    // loss waits 10 s at most, even if its own deadline is later. Running out of time leaves the
    // state alone; End is what makes it final.
    const WaitClock::time_point until = std::min(deadline, waitEnds_);
    if (WaitClock::now() >= until) return std::nullopt;
    changed_.wait_until(hold, until);
  }
}

void LibraryLink::Lost(const std::shared_ptr<DeviceSession>& session) {
  std::lock_guard<std::shared_mutex> hold(lock_);
  // A late report about a replaced session, or about a loss Acquire has already noticed, must not
  // start the wait again and push waitEnds_ back.
  if (binding_.session != session || state_ != State::kConnected) return;
  state_ = State::kWaiting;
  waitEnds_ = WaitClock::now() + settings_.exportWait;
  changed_.notify_all();
}

void LibraryLink::Return(std::shared_ptr<DeviceSession> session) {
  // Built before the lock is taken. Session and read-ahead are then replaced together, so no
  // request pairs the new session with old blocks; a request still holding the former binding
  // keeps both of its parts.
  Binding fresh;
  fresh.readAhead = std::make_shared<ReadAhead>(session, settings_.readAhead);
  fresh.session = std::move(session);
  std::lock_guard<std::shared_mutex> hold(lock_);
  if (state_ == State::kEnded) return;
  binding_ = std::move(fresh);
  state_ = State::kConnected;
  changed_.notify_all();
}

void LibraryLink::End() {
  // Copied out so that Close, which waits for the watcher, runs without lock_ and does not hold up
  // requests.
  std::shared_ptr<DeviceSession> session;
  {
    std::lock_guard<std::shared_mutex> hold(lock_);
    state_ = State::kEnded;
    session = binding_.session;
    changed_.notify_all();
  }
  // The session of an ended link serves nobody any more: it is closed (its watcher joined) now,
  // not whenever the last client of the export lets go of it, which may be never before the
  // device stops.
  if (session) session->Close();
}

void LibraryLink::ClearReadAhead() {
  // The copy keeps the read-ahead alive if Return replaces the binding before Clear runs.
  std::shared_ptr<ReadAhead> readAhead;
  {
    std::shared_lock<std::shared_mutex> hold(lock_);
    readAhead = binding_.readAhead;
  }
  readAhead->Clear();
}

LibraryLink::State LibraryLink::state() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return state_;
}

WaitClock::time_point LibraryLink::waitEnds() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return waitEnds_;
}

std::shared_ptr<DeviceSession> LibraryLink::session() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return binding_.session;
}

std::chrono::milliseconds LibraryLink::longestWait() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return longestWait_;
}

void LibraryLink::NoteWait(std::chrono::milliseconds waited) {
  std::lock_guard<std::shared_mutex> hold(lock_);
  longestWait_ = std::max(longestWait_, waited);
}

}  // namespace mirrane::device
