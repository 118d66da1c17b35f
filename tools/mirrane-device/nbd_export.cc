/*
 * Splits a byte range into a partial first block, a run of whole blocks and a partial last block.
 * Read copies the wanted part of a partial block out of a scratch buffer, and Write sends partial
 * blocks through Patch. ReadWhole and WriteWhole cut runs into requests the backend can take. The
 * public calls that reach the backend lock the mutex; the private helpers do not, and expect it to
 * be held. Backend errno values become NBD errors on the way out.
 */
#include "tools/mirrane-device/nbd_export.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "tools/mirrane-device/nbd_protocol.h"

namespace mirrane::device {

// Errno values without a case of their own are reported as a general I/O error. Zero must stay
// zero, since callers take any other value as failure.
uint32_t NbdErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return 0;
    case EPERM:
    case EROFS:
    case EACCES:
      return nbd::kEperm;
    case ENOMEM:
      return nbd::kEnomem;
    case EINVAL:
      return nbd::kEinval;
    case ENOSPC:
      return nbd::kEnospc;
    case ESHUTDOWN:
      return nbd::kEshutdown;
    default:
      return nbd::kEio;
  }
}

NbdExport::NbdExport(std::string name, std::string description,
                     std::shared_ptr<BlockBackend> backend)
    : name_(std::move(name)), description_(std::move(description)), backend_(std::move(backend)) {}

NbdExport::Geometry NbdExport::Describe() const {
  std::lock_guard<std::mutex> hold(mutex_);
  Geometry geometry;
  geometry.present = backend_->present();
  geometry.blockSize = backend_->blockSize();
  geometry.readOnly = backend_->readOnly();
  // Without a medium the size stays 0, whatever block count the backend reports.
  if (geometry.present && geometry.blockSize > 0) {
    geometry.size = backend_->blockCount() * geometry.blockSize;
  }
  // Replaced only after the size was worked out, so callers get a usable block size while the size
  // stays 0.
  if (geometry.blockSize == 0) geometry.blockSize = 512;
  return geometry;
}

uint32_t NbdExport::ReadWhole(uint64_t first, uint64_t count, uint32_t blockSize, uint8_t* out) {
  // A backend limit of 0 would make `now` 0 and the loop endless, hence at least one block per
  // request.
  const uint32_t most = std::max<uint32_t>(1, backend_->maxBlocksPerRequest());
  while (count > 0) {
    uint32_t now = static_cast<uint32_t>(std::min<uint64_t>(count, most));
    if (uint32_t error = NbdErrorFromErrno(backend_->ReadBlocks(first, now, out))) return error;
    first += now;
    count -= now;
    out += static_cast<size_t>(now) * blockSize;
  }
  return 0;
}

// Stops at the first error. Chunks written before it stay written, so a failed write may have
// changed part of its range.
uint32_t NbdExport::WriteWhole(uint64_t first, uint64_t count, uint32_t blockSize,
                               const uint8_t* data) {
  const uint32_t most = std::max<uint32_t>(1, backend_->maxBlocksPerRequest());
  while (count > 0) {
    uint32_t now = static_cast<uint32_t>(std::min<uint64_t>(count, most));
    if (uint32_t error = NbdErrorFromErrno(backend_->WriteBlocks(first, now, data))) return error;
    first += now;
    count -= now;
    data += static_cast<size_t>(now) * blockSize;
  }
  return 0;
}

// Replaces `length` bytes from position `at` inside one block and keeps the rest. Callers make
// sure that at + length does not pass the block's end.
uint32_t NbdExport::Patch(uint64_t block, uint32_t blockSize, uint32_t at, uint32_t length,
                          const uint8_t* data) {
  std::vector<uint8_t> scratch(blockSize);
  if (uint32_t error = ReadWhole(block, 1, blockSize, scratch.data())) return error;
  std::copy(data, data + length, scratch.begin() + at);
  return WriteWhole(block, 1, blockSize, scratch.data());
}

uint32_t NbdExport::Read(uint64_t offset, uint32_t length, uint8_t* out) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!backend_->present()) return nbd::kEio;
  const uint32_t blockSize = backend_->blockSize();
  const uint64_t size = backend_->blockCount() * blockSize;
  // Comparing with size - offset avoids a sum that could overflow. With size 4096 and offset 4000,
  // a length of 100 exceeds the 96 left and is refused.
  if (blockSize == 0 || offset > size || length > size - offset) return nbd::kEinval;
  if (length == 0) return 0;

  // With 512-byte blocks, offset 500 and length 1100 give 12 bytes from block 0, two whole blocks,
  // and 64 bytes from block 3.
  uint64_t block = offset / blockSize;
  uint32_t head = static_cast<uint32_t>(offset % blockSize);
  if (head != 0) {
    // The first block is only partly wanted.
    std::vector<uint8_t> scratch(blockSize);
    if (uint32_t error = ReadWhole(block, 1, blockSize, scratch.data())) return error;
    // The minimum covers a range that ends inside its first block: offset 100 and length 50 take
    // 50 bytes, and nothing is left for the steps below.
    uint32_t take = std::min(length, blockSize - head);
    std::copy_n(scratch.begin() + head, take, out);
    out += take;
    length -= take;
    ++block;
  }
  uint64_t whole = length / blockSize;
  if (whole > 0) {
    if (uint32_t error = ReadWhole(block, whole, blockSize, out)) return error;
    out += whole * blockSize;
    length -= static_cast<uint32_t>(whole * blockSize);
    block += whole;
  }
  if (length > 0) {
    std::vector<uint8_t> scratch(blockSize);
    if (uint32_t error = ReadWhole(block, 1, blockSize, scratch.data())) return error;
    std::copy_n(scratch.begin(), length, out);
  }
  return 0;
}

uint32_t NbdExport::Write(uint64_t offset, uint32_t length, const uint8_t* data) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!backend_->present()) return nbd::kEio;
  if (backend_->readOnly()) return nbd::kEperm;
  const uint32_t blockSize = backend_->blockSize();
  const uint64_t size = backend_->blockCount() * blockSize;
  // A write past the end reports no space, where Read reports an invalid argument.
  if (blockSize == 0 || offset > size || length > size - offset) return nbd::kEnospc;
  if (length == 0) return 0;

  uint64_t block = offset / blockSize;
  uint32_t head = static_cast<uint32_t>(offset % blockSize);
  if (head != 0) {
    uint32_t take = std::min(length, blockSize - head);
    if (uint32_t error = Patch(block, blockSize, head, take, data)) return error;
    data += take;
    length -= take;
    ++block;
  }
  uint64_t whole = length / blockSize;
  if (whole > 0) {
    if (uint32_t error = WriteWhole(block, whole, blockSize, data)) return error;
    data += whole * blockSize;
    length -= static_cast<uint32_t>(whole * blockSize);
    block += whole;
  }
  // The tail starts at the beginning of its block, hence position 0.
  if (length > 0) return Patch(block, blockSize, 0, length, data);
  return 0;
}

uint32_t NbdExport::Flush() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!backend_->present()) return nbd::kEio;
  return NbdErrorFromErrno(backend_->Flush());
}

}  // namespace mirrane::device
