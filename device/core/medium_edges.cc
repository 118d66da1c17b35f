/*
 * Reads the first and last blocks of a medium and compares or digests them. ReadMediumEdges works
 * out where the edges lie from the announcement, then fills both through ReadBlocks under one
 * shared deadline. An absent medium is a valid result with empty edges, whereas a failed read
 * gives nullopt, so callers can tell the two apart.
 */
#include "device/core/medium_edges.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "protocol/wire.h"

namespace mirrane::device {
namespace {

// For each edge, rounded up to whole blocks.
constexpr std::uint64_t kFingerprintBytes = 64 * 1024;
// Blocks of one read request while the fingerprint is read.
constexpr std::uint32_t kFingerprintRequestBytes = 64 * 1024;

// Reads `count` blocks from `first` into `out`, all of it by `deadline`; false when a read
// failed or did not end in time.
bool ReadBlocks(DeviceSession& session, std::uint16_t blockSize, std::uint64_t first,
                std::uint64_t count, std::chrono::steady_clock::time_point deadline,
                std::vector<std::uint8_t>* out) {
  // At least one block and no more than a request's count field holds.
  const std::uint64_t perRequest =
      std::clamp<std::uint64_t>(kFingerprintRequestBytes / blockSize, 1, 0xFFFF);
  out->clear();
  while (count > 0) {
    // Blocks of 512 bytes go 128 to a request. Blocks of 1 byte would give 65536, which the clamp
    // cuts to 65535, so the cast to 16 bits loses nothing.
    const auto blocks = static_cast<std::uint16_t>(std::min<std::uint64_t>(count, perRequest));
    ReadReply reply;
    // The range is checked before the cast, or block 0x100000000 would be read as block 0. The
    // reply must have the exact length, since a short one would shift all bytes after it.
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

}  // namespace

bool SameGeometry(const MediumEdges& a, const MediumEdges& b) {
  return a.virtualDrive == b.virtualDrive && a.noMedium == b.noMedium &&
         a.blockSize == b.blockSize && a.blockCount == b.blockCount && a.tailFirst == b.tailFirst;
}

bool SameContent(const MediumEdges& a, const MediumEdges& b) {
  return a.head == b.head && a.tail == b.tail;
}

std::optional<MediumEdges> ReadMediumEdges(DeviceSession& session, const Announcement& announcement,
                                           std::chrono::steady_clock::time_point deadline) {
  MediumEdges edges;
  edges.virtualDrive = announcement.virtualDrive;
  // A block size of 0 counts as no medium, which also keeps the divisions below from dividing by
  // zero.
  edges.noMedium = announcement.noMedium() || announcement.blockSize == 0;
  if (edges.noMedium) return edges;
  edges.blockSize = announcement.blockSize;
  edges.blockCount = announcement.blockCount();
  // For 1000 blocks of 512 bytes the edge is 128 blocks and the tail starts at block 872. With
  // only 100 blocks the edge is all 100, tailFirst is 0, and head and tail both hold the whole
  // medium. A count of 0 gives empty edges without a request.
  const std::uint64_t edge =
      std::min(edges.blockCount, (kFingerprintBytes + edges.blockSize - 1) / edges.blockSize);
  edges.tailFirst = edges.blockCount - edge;
  if (!ReadBlocks(session, edges.blockSize, 0, edge, deadline, &edges.head) ||
      !ReadBlocks(session, edges.blockSize, edges.tailFirst, edge, deadline, &edges.tail)) {
    return std::nullopt;
  }
  return edges;
}

std::string Fingerprint(const MediumEdges& edges) {
  if (edges.noMedium) return "none";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  // The chain stops at the first step that fails; the context is freed either way, and freeing
  // null does nothing.
  bool made = hash != nullptr && EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(hash, edges.head.data(), edges.head.size()) == 1 &&
              EVP_DigestUpdate(hash, edges.tail.data(), edges.tail.size()) == 1 &&
              EVP_DigestFinal_ex(hash, digest, &length) == 1;
  EVP_MD_CTX_free(hash);
  if (!made) return "?";
  // Holds the first 8 digest bytes as 16 digits and a null. Each snprintf writes its own null,
  // which the next pair overwrites.
  char hex[17];
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  }
  return hex;
}

}  // namespace mirrane::device
