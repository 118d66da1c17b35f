/*
 * Copies an opened drive into an image file piece by piece, either file to file from a given
 * source or through the drive's ReadBlocks. Both ways put block b at b × blockSize, so the copy
 * can change from the first to the second between pieces. Blocks of zeros read through the drive
 * are skipped, which is why the target must start empty and gets its size only at the end.
 */
#include "drives/image_copy.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace mirrane {
namespace {

constexpr std::uint32_t kCopyChunkBytes = 1u << 20;

// Goes on after partial writes; a write that reports success without moving a byte fails, as it
// would otherwise repeat forever.
bool WriteWhole(platform::PositionedFile& file, std::uint64_t offset, const std::uint8_t* data,
                std::uint32_t length) {
  while (length > 0) {
    std::uint32_t done = 0;
    if (!file.WriteAt(offset, data, length, &done) || done == 0 || done > length) return false;
    offset += done;
    data += done;
    length -= done;
  }
  return true;
}

// If the first byte is 0 and every byte equals the one after it, all are 0, so one memcmp of the
// data against itself shifted by a byte is enough.
bool IsAllZero(const std::uint8_t* data, std::size_t length) {
  return length == 0 || (data[0] == 0 && std::memcmp(data, data + 1, length - 1) == 0);
}

// Writes the blocks of `data` that hold anything but zeros; the blocks of zeros are left to
// the file's end, set when the copy is complete, so that they take no space.
bool WriteNonZeroBlocks(platform::PositionedFile& file, std::uint64_t offset,
                        const std::uint8_t* data, std::uint32_t blocks, std::uint32_t blockSize) {
  // Alternates between skipping a run of zero blocks and writing the run after it in one go. For
  // blocks zero, data, data, zero, data it writes blocks 1 and 2 together and then block 4.
  std::uint32_t block = 0;
  while (block < blocks) {
    while (block < blocks && IsAllZero(data + std::size_t{block} * blockSize, blockSize)) ++block;
    const std::uint32_t first = block;
    while (block < blocks && !IsAllZero(data + std::size_t{block} * blockSize, blockSize)) ++block;
    if (block > first &&
        !WriteWhole(file, offset + std::uint64_t{first} * blockSize,
                    data + std::size_t{first} * blockSize, (block - first) * blockSize)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::uint32_t LastBlockToCopy(std::uint32_t lastBlock, std::int32_t blockLimit) {
  if (blockLimit == 0) return lastBlock;
  if (blockLimit < 0) return 0;
  // The sum is made in 64 bits because the largest limit plus 1 does not fit in 32 signed bits. A
  // limit of 10 on a drive whose last block is 99 gives 11.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(blockLimit) + 1, lastBlock));
}

std::uint32_t BlocksPerCopyRead(std::uint32_t blockSize) {
  return blockSize == 0 ? 1 : std::max<std::uint32_t>(1, kCopyChunkBytes / blockSize);
}

ResultCode CopyDriveToImage(RedirectedObject& drive, platform::PositionedFile& file,
                            std::int32_t blockLimit, std::uint32_t blocksPerRead,
                            const CopyProgress& progress, platform::PositionedFile* source) {
  const std::uint32_t blockSize = drive.blockSize();
  if (blockSize == 0 || blockSize > kMaxBlockSize) return code::kDriveIoError;
  blocksPerRead = std::max<std::uint32_t>(1, blocksPerRead);
  const std::uint32_t last = LastBlockToCopy(drive.lastBlock(), blockLimit);
  // 64 bits, since a last address of 0xFFFFFFFF makes 2^32 blocks.
  std::uint64_t total = std::uint64_t{last} + 1;
  // Keeps the buffer no larger than the whole copy.
  blocksPerRead = static_cast<std::uint32_t>(std::min<std::uint64_t>(blocksPerRead, total));
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow)
                                             std::uint8_t[std::size_t{blocksPerRead} * blockSize]);
  if (!buffer) return code::kDriveIoError;

  std::uint64_t block = 0;
  while (block < total) {
    const auto n =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(blocksPerRead, total - block));
    if (source != nullptr) {
      if (file.CopyRangeFrom(*source, block * blockSize, std::uint64_t{n} * blockSize)) {
        block += n;
        if (progress && !progress(block * blockSize, total * blockSize)) {
          return code::kCopyCancelled;
        }
        continue;
      }
      source = nullptr;  // from here on through the drive
    }
    ResultCode result = drive.ReadBlocks(static_cast<std::uint32_t>(block), n, buffer.get());
    std::uint32_t good = result == code::kOk ? n : 0;
    // One bad block fails the whole piece, so its blocks are read again singly from the start. If
    // all of them succeed this time, the copy goes on as usual. A piece of one block is not tried
    // again.
    if (result != code::kOk && n > 1) {
      // Find the last block that can be read, one block at a time.
      good = 0;
      while (good < n) {
        result = drive.ReadBlocks(static_cast<std::uint32_t>(block + good), 1,
                                  buffer.get() + std::size_t{good} * blockSize);
        if (result != code::kOk) break;
        ++good;
      }
    }
    if (good > 0 && !WriteNonZeroBlocks(file, block * blockSize, buffer.get(), good, blockSize)) {
      return code::kDriveIoError;
    }
    if (good < n) {
      if (block + good == 0) return result;
      // If the piece from block 512 fails at block 600, good is 88 and the image ends up 600
      // blocks long; blocks after the bad one are not tried.
      total = block + good;  // the image ends with the last block that could be read
      break;
    }
    block += n;
    if (progress && !progress(block * blockSize, total * blockSize)) return code::kCopyCancelled;
  }
  // Gives skipped zero blocks at the end their place in the file; without it the image would stop
  // at the last block written.
  return file.SetSize(total * blockSize) ? code::kOk : code::kDriveIoError;
}

}  // namespace mirrane
