// The image copy (CopyDriveToImage): the blocks of an opened drive, from block 0 on, into a file.
#ifndef MIRRANE_DRIVES_IMAGE_COPY_H_
#define MIRRANE_DRIVES_IMAGE_COPY_H_

#include <cstdint>
#include <functional>

#include "base/result_code.h"
#include "drives/opened_drive.h"
#include "platform/block_device_image.h"

namespace mirrane {

// The address of the last block that a copy with `blockLimit` takes: lastBlock for 0, the
// smaller of limit + 1 and lastBlock for a positive limit, block 0 for a negative one.
std::uint32_t LastBlockToCopy(std::uint32_t lastBlock, std::int32_t blockLimit);

// Told after each piece of a copy the bytes copied so far and the bytes the copy takes in all;
// false cancels the copy.
using CopyProgress = std::function<bool(std::uint64_t copied, std::uint64_t total)>;

// Copies blocks 0 to LastBlockToCopy of the opened `drive` into the empty `file`,
// `blocksPerRead` blocks per ReadBlocks. Blocks of zeros are not written: the file's end is
// set after the last block, so they read as zeros and a sparse source gives a sparse copy. A
// read that fails at block 0 gives its result; a read that fails later ends the image with the
// last block that could be read and gives code::kOk. A failed write gives code::kDriveIoError;
// a copy that `progress` cancels gives code::kCopyCancelled.
// `source`, when given, is the image file that the drive serves (block b at b × blockSize):
// its blocks are then copied file to file inside the system where it can (holes stay holes),
// and through the drive from the first piece where it cannot.
ResultCode CopyDriveToImage(RedirectedObject& drive, platform::PositionedFile& file,
                            std::int32_t blockLimit, std::uint32_t blocksPerRead,
                            const CopyProgress& progress = nullptr,
                            platform::PositionedFile* source = nullptr);

// How many blocks the fast copy moves per read: about 1 MiB, at least one block.
std::uint32_t BlocksPerCopyRead(std::uint32_t blockSize);

}  // namespace mirrane

#endif  // MIRRANE_DRIVES_IMAGE_COPY_H_
