/*
 * Moves blocks between a caller and an opened device, and learns how many blocks of what size that
 * device holds. A capacity query fills lastBlock_ and blockSize_, and the transfers depend on
 * both: while blockSize_ is 0 they are refused. ReadBlocks and WriteBlocks take the transfer hold,
 * run the shared checks and then call the kind's direct method, which ends in plain block
 * transfers, SCSI commands or positioned file access. A transfer that fails on a changed medium
 * leaves a mark that the next CheckMedium consumes.
 */
#include "drives/drive_kinds.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"

namespace mirrane {
namespace {

// READ(10) counts blocks in 16 bits.
constexpr std::uint32_t kMaxBlocksPerCommand = 0xFFFF;
// Applies to one command, so a long transfer that PassThrough splits gets this time anew for each
// piece.
constexpr std::uint32_t kPassThroughTimeoutSeconds = 10;

// The record every pass-through request of the drive classes starts from.
platform::SCSI_PASS_THROUGH_DIRECT NewPassThrough(std::uint8_t operation, std::uint8_t dataIn,
                                                  std::uint32_t length, void* buffer) {
  platform::SCSI_PASS_THROUGH_DIRECT request;
  // Clears the fields and CDB bytes that are not set below, so that no stack contents reach the
  // device as addressing or flags.
  std::memset(&request, 0, sizeof request);
  request.Length = sizeof request;
  // READ CAPACITY(10), READ(10) and WRITE(10) all have ten-byte CDBs; a command of another length
  // could not start from this record.
  request.CdbLength = 10;
  request.DataIn = dataIn;
  request.DataTransferLength = length;
  request.TimeOutValue = kPassThroughTimeoutSeconds;
  request.DataBuffer = buffer;
  request.Cdb[0] = operation;
  return request;
}

// Sends one request. The record goes in as input and comes back as output, so that the SCSI
// status and the length moved can be checked: a command that ended with any status but GOOD
// has not moved its data.
bool SendPassThrough(platform::BlockDevice& device, platform::SCSI_PASS_THROUGH_DIRECT& request) {
  // Kept before the call because the same record receives the output, which overwrites
  // DataTransferLength with the length moved. If 4096 bytes were asked for and 2048 came back, the
  // request counts as failed.
  const std::uint32_t expected = request.DataTransferLength;
  std::uint32_t returned = 0;
  if (!device.Control(platform::kIoctlScsiPassThroughDirect, &request, sizeof request, &request,
                      sizeof request, &returned)) {
    return false;
  }
  return request.ScsiStatus == 0 && request.DataTransferLength == expected;
}

}  // namespace

// Folds every failure of the kind's query into kNoMedium, so callers need to tell only two results
// apart.
ResultCode RedirectedDrive::UpdateCapacity() {
  return QueryCapacity() == code::kOk ? code::kOk : code::kNoMedium;
}

bool RedirectedDrive::Dismount() {
  std::uint32_t returned = 0;
  return device() != nullptr &&
         device()->Control(platform::kFsctlDismountVolume, nullptr, 0, nullptr, 0, &returned);
}

bool RedirectedDrive::LockVolume(bool unlock) {
  std::uint32_t returned = 0;
  return device() != nullptr &&
         device()->Control(unlock ? platform::kFsctlUnlockVolume : platform::kFsctlLockVolume,
                           nullptr, 0, nullptr, 0, &returned);
}

// Locking can fail with kLockFailed, while unlocking gives kOk even when the device refuses it.
// volumeLocked_ changes only when LockVolume succeeds, so after a refused unlock the next one
// dismounts again. For a hard disk that is not lockable, LockVolume gives false: a lock fails and
// an unlock does nothing.
ResultCode RedirectedDrive::Lock(LockMode mode) {
  if (device() == nullptr) return code::kDriveIoError;
  const bool unlock = mode == LockMode::kUnlock;
  // The dismount comes before the unlock, while the volume is still held, so that the system
  // mounts it afresh and drops what it had cached from before the blocks were written. Its result
  // is ignored: the unlock is tried either way.
  if (unlock && volumeLocked_) Dismount();
  if (LockVolume(unlock)) {
    volumeLocked_ = !unlock;
    return code::kOk;
  }
  return unlock ? code::kOk : code::kLockFailed;
}

// An empty transfer fits at any address, but only once the block size is known.
bool RedirectedDrive::TransferFits(std::uint32_t firstBlock, std::uint32_t count,
                                   bool write) const {
  if (blockSize_ == 0) return false;
  if (count == 0) return true;
  // The direct methods multiply count by blockSize_ in 32 bits, and this keeps that product from
  // wrapping. With 512-byte blocks, 8388607 blocks pass and 8388608 (exactly 4 GiB) are refused.
  if (std::uint64_t{count} * blockSize_ > 0xFFFFFFFFu) return false;
  if (firstBlock > lastBlock_) return false;
  // A read that starts inside the drive may run past its end (the part past the end of a
  // partition reads as zeros); a write must fit whole, so that no part of it is dropped.
  if (write && std::uint64_t{firstBlock} + count - 1 > lastBlock_) return false;
  return true;
}

// What every block transfer checks under the lock before it touches the device.
ResultCode RedirectedDrive::CheckTransfer(std::uint32_t firstBlock, std::uint32_t count,
                                          bool write) const {
  if (device() == nullptr) return code::kDriveIoError;
  if (mediumChanging()) return code::kMediumChanging;
  if (!TransferFits(firstBlock, count, write)) return code::kDriveIoError;
  return code::kOk;
}

ResultCode RedirectedDrive::ReadBlocks(std::uint32_t firstBlock, std::uint32_t count,
                                       void* buffer) {
  const Hold hold = HoldForTransfer();
  if (!hold.held()) return code::kDriveIoError;
  ResultCode result = CheckTransfer(firstBlock, count, false);
  if (result == code::kOk && !ReadBlocksDirect(firstBlock, count, buffer)) {
    // Noted while the hold is still in place, before another transfer can replace the device's
    // last error.
    NoteFailedTransfer();
    result = code::kDriveIoError;
  }
  return result;
}

ResultCode RedirectedDrive::WriteBlocks(std::uint32_t firstBlock, std::uint32_t count,
                                        const void* buffer) {
  const Hold hold = HoldForTransfer();
  if (!hold.held()) return code::kDriveIoError;
  ResultCode result = CheckTransfer(firstBlock, count, true);
  if (result == code::kOk && !WriteBlocksDirect(firstBlock, count, buffer)) {
    NoteFailedTransfer();
    result = code::kDriveIoError;
  }
  return result;
}

void RedirectedDrive::NoteFailedTransfer() {
  if (device() != nullptr && device()->LastError() == platform::kErrorMediaChanged) {
    mediumChangeMet_.store(true, std::memory_order_release);
  }
}

// Lets a caller take the blocks straight from the file behind the device instead of through a
// buffer. Null means that this range cannot be had that way, and `offset` is then left untouched.
// An empty range is refused here because CheckTransfer lets it pass.
std::shared_ptr<const platform::SystemFile> RedirectedDrive::SendableBlocks(
    std::uint32_t firstBlock, std::uint32_t count, std::uint64_t* offset) {
  const Hold hold = HoldForTransfer();
  if (!hold.held() || device() == nullptr || count == 0 ||
      CheckTransfer(firstBlock, count, false) != code::kOk) {
    return nullptr;
  }
  std::shared_ptr<const platform::SystemFile> file = device()->SendableFile();
  const std::uint64_t start = std::uint64_t{firstBlock} * blockSize_;
  if (!file || !file->Holds(start, std::uint64_t{count} * blockSize_)) return nullptr;
  *offset = start;
  return file;
}

// Combines three signals: the device's own check, the mark of a failed transfer and a medium
// change in progress. During a change, a ready device counts as inserted and one that is not ready
// as unchanged, so the expected gap is not reported as a removal. Outside a change, a failed check
// means removed unless the error itself says that the medium changed.
int RedirectedDrive::CheckMedium() {
  std::uint32_t returned = 0;
  bool present = false;
  std::uint32_t error = platform::kErrorInvalidHandle;
  if (device() != nullptr) {
    present =
        device()->Control(platform::kIoctlStorageCheckVerify, nullptr, 0, nullptr, 0, &returned);
    if (!present) error = device()->LastError();
  }
  const bool changing = mediumChanging();
  // The exchange stands first so that the mark is cleared even during a change; otherwise it would
  // be reported as a second insertion once the change is over.
  if (mediumChangeMet_.exchange(false, std::memory_order_acq_rel) && !changing) {
    return kMediumInserted;
  }
  if (present) return changing ? kMediumInserted : kMediumUnchanged;
  if (error == platform::kErrorMediaChanged) return kMediumInserted;
  return changing ? kMediumUnchanged : kMediumRemoved;
}

// Multiplies the geometry out to a block count: 80 cylinders of 2 tracks with 18 sectors make 2880
// blocks, so lastBlock_ is 2879. `useFileIoOut` may be null; it becomes true for a media type
// other than unknown, removable or fixed, which in the Windows list leaves the floppy formats.
ResultCode RedirectedDrive::QueryGeometry(bool* useFileIoOut) {
  platform::DISK_GEOMETRY geometry;
  std::memset(&geometry, 0, sizeof geometry);
  std::uint32_t returned = 0;
  if (device() == nullptr || !device()->Control(platform::kIoctlDiskGetDriveGeometry, nullptr, 0,
                                                &geometry, sizeof geometry, &returned)) {
    return code::kNoMedium;
  }
  const auto cylinders = static_cast<std::uint32_t>(geometry.Cylinders);
  lastBlock_ = cylinders * geometry.TracksPerCylinder * geometry.SectorsPerTrack - 1;
  blockSize_ = geometry.BytesPerSector;
  if (useFileIoOut) {
    *useFileIoOut = !(geometry.MediaType == platform::kMediaUnknown ||
                      geometry.MediaType == platform::kRemovableMedia ||
                      geometry.MediaType == platform::kFixedMedia);
  }
  return code::kOk;
}

ResultCode RedirectedDrive::ReadCapacity() {
  if (device() != nullptr && device()->OffersBlockTransfers()) {
    std::uint32_t blockSize = 0;
    std::uint64_t blocks = 0;
    // Zero blocks count as no medium; without this test, blocks - 1 would wrap to a huge last
    // address.
    if (!device()->BlockCapacity(&blockSize, &blocks) || blocks == 0) return code::kNoMedium;
    // Block addresses are 32 bits wide here, so a larger device is served only up to address
    // 0xFFFFFFFF.
    lastBlock_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks - 1, 0xFFFFFFFFu));
    blockSize_ = blockSize;
    return code::kOk;
  }
  std::uint8_t data[8] = {};
  platform::SCSI_PASS_THROUGH_DIRECT request =
      NewPassThrough(platform::kScsiReadCapacity10, platform::kScsiIoctlDataIn, sizeof data, data);
  std::uint32_t returned = 0;
  if (device() == nullptr ||
      !device()->Control(platform::kIoctlScsiPassThroughDirect, &request, sizeof request, &request,
                         sizeof request, &returned) ||
      request.ScsiStatus != 0) {
    return code::kNoMedium;
  }
  // The reply holds two big-endian numbers: the address of the last block, not the number of
  // blocks, and then the block size in bytes.
  lastBlock_ = base::GetBigEndian32(data);
  blockSize_ = base::GetBigEndian32(data + 4);
  return code::kOk;
}

// Needs the blockSize_ that QueryGeometry has just set, and replaces only lastBlock_. A partition
// of 1048576 bytes with 512-byte blocks has 2048 blocks, so lastBlock_ becomes 2047.
ResultCode RedirectedDrive::QueryPartitionLength() {
  platform::PARTITION_INFORMATION partition;
  std::memset(&partition, 0, sizeof partition);
  std::uint32_t returned = 0;
  if (device() == nullptr || blockSize_ == 0 ||
      !device()->Control(platform::kIoctlDiskGetPartitionInfo, nullptr, 0, &partition,
                         sizeof partition, &returned)) {
    return code::kNoMedium;
  }
  const auto length = static_cast<std::uint64_t>(partition.PartitionLength);
  lastBlock_ = static_cast<std::uint32_t>(length / blockSize_) - 1;
  return code::kOk;
}

// Splits the range into commands that respect both the device's byte limit and the 16-bit count.
// With a limit of 65536 bytes and 512-byte blocks, 300 blocks go out as 128, 128 and 44. The first
// failed command ends the transfer, and the pieces before it have already been moved.
bool RedirectedDrive::PassThrough(std::uint8_t operation, std::uint32_t firstBlock,
                                  std::uint32_t count, std::uint8_t* buffer) {
  if (count == 0) return true;
  if (device() == nullptr || blockSize_ == 0) return false;
  // A CDB addresses blocks in 32 bits: a range that runs past the last address would go on at
  // block 0 and bring back the first blocks of the device as if they were its last.
  if (std::uint64_t{firstBlock} + count > 0x100000000ull) return false;
  const std::uint32_t perCommand =
      std::min(device()->MaxPassThroughBytes() / blockSize_, kMaxBlocksPerCommand);
  // A block larger than the device's limit gives 0 here, and the loop below would never advance.
  if (perCommand == 0) return false;
  const std::uint8_t direction = operation == platform::kScsiWrite10 ? platform::kScsiIoctlDataOut
                                                                     : platform::kScsiIoctlDataIn;
  std::uint32_t address = firstBlock;
  std::uint32_t remaining = count;
  while (remaining > 0) {
    const std::uint32_t n = std::min(perCommand, remaining);
    platform::SCSI_PASS_THROUGH_DIRECT request =
        NewPassThrough(operation, direction, n * blockSize_, buffer);
    // Bytes 2 to 5 of the CDB take the address and bytes 7 and 8 the count, both big-endian: 300
    // blocks are stored as 0x01 0x2C.
    base::PutBigEndian32(request.Cdb + 2, address);
    request.Cdb[7] = static_cast<std::uint8_t>(n >> 8);
    request.Cdb[8] = static_cast<std::uint8_t>(n);
    if (!SendPassThrough(*device(), request)) return false;
    address += n;
    buffer += std::size_t{n} * blockSize_;
    remaining -= n;
  }
  return true;
}

// Callers have already checked device(). With lastBlock_ 99, a read of 4 blocks from block 98 with
// `zerosPastEnd` asks the device for 2 and clears the other 2. Without it the full count goes to
// the device, and the memset covers nothing.
bool RedirectedDrive::BlockRead(std::uint32_t firstBlock, std::uint32_t count, void* buffer,
                                bool zerosPastEnd) {
  if (count == 0) return true;
  if (blockSize_ == 0 || firstBlock > lastBlock_) return false;
  std::uint32_t inDrive = count;
  if (zerosPastEnd) {
    inDrive = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(count, std::uint64_t{lastBlock_} - firstBlock + 1));
  }
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  if (!device()->ReadBlocks(std::uint64_t{firstBlock} * blockSize_, bytes, inDrive * blockSize_)) {
    return false;
  }
  std::memset(bytes + std::size_t{inDrive} * blockSize_, 0,
              std::size_t{count - inDrive} * blockSize_);
  return true;
}

bool RedirectedDrive::BlockWrite(std::uint32_t firstBlock, std::uint32_t count,
                                 const void* buffer) {
  if (count == 0) return true;
  if (blockSize_ == 0) return false;
  return device()->WriteBlocks(std::uint64_t{firstBlock} * blockSize_, buffer, count * blockSize_);
}

bool RedirectedDrive::PassThroughRead(std::uint32_t firstBlock, std::uint32_t count, void* buffer) {
  if (device() != nullptr && device()->OffersBlockTransfers()) {
    return BlockRead(firstBlock, count, buffer, false);
  }
  return PassThrough(platform::kScsiRead10, firstBlock, count, static_cast<std::uint8_t*>(buffer));
}

bool RedirectedDrive::PassThroughWrite(std::uint32_t firstBlock, std::uint32_t count,
                                       const void* buffer) {
  if (device() != nullptr && device()->OffersBlockTransfers()) {
    return BlockWrite(firstBlock, count, buffer);
  }
  // The data only leaves the buffer.
  return PassThrough(platform::kScsiWrite10, firstBlock, count,
                     static_cast<std::uint8_t*>(const_cast<void*>(buffer)));
}

// Reads piece by piece, since ReadAt may move less than was asked, and turns whatever lies past
// the end of the device into zeros.
bool RedirectedDrive::FileRead(std::uint32_t firstBlock, std::uint32_t count, void* buffer) {
  if (device() == nullptr) return false;
  if (device()->OffersBlockTransfers()) return BlockRead(firstBlock, count, buffer, true);
  const std::uint64_t start = std::uint64_t{firstBlock} * blockSize_;
  std::uint32_t remaining = count * blockSize_;
  auto* position = static_cast<std::uint8_t*>(buffer);
  std::uint64_t offset = start;
  while (remaining > 0) {
    std::uint32_t done = 0;
    if (!device()->ReadAt(offset, position, remaining, &done) || done > remaining) return false;
    if (done == 0) {
      // Nothing moved for the last block or less means the end has been reached.
      if (remaining <= blockSize_) {
        std::memset(position, 0, remaining);
        return true;
      }
      // Nothing moved for a longer request does not prove the end, because the request may have
      // run across it. One block at the same offset decides: if it brings data, the loop goes on
      // behind it, and if not, the rest is zeros.
      if (!device()->ReadAt(offset, position, blockSize_, &done) || done > blockSize_) {
        return false;
      }
      if (done == 0) {
        std::memset(position, 0, remaining);
        return true;
      }
    }
    offset += done;
    position += done;
    remaining -= done;
  }
  return true;
}

bool RedirectedDrive::FileWrite(std::uint32_t firstBlock, std::uint32_t count, const void* buffer) {
  if (device() == nullptr) return false;
  if (device()->OffersBlockTransfers()) return BlockWrite(firstBlock, count, buffer);
  std::uint64_t offset = std::uint64_t{firstBlock} * blockSize_;
  std::uint32_t remaining = count * blockSize_;
  const auto* position = static_cast<const std::uint8_t*>(buffer);
  while (remaining > 0) {
    std::uint32_t done = 0;
    if (!device()->WriteAt(offset, position, remaining, &done) || done > remaining) return false;
    // A write that reports success without moving a byte would never end.
    if (done == 0) return false;
    offset += done;
    position += done;
    remaining -= done;
  }
  return true;
}

// The geometry query comes first because it chooses the transfer method. With file access its
// capacity stands; otherwise ReadCapacity replaces both the last block and the block size.
ResultCode RedirectedRemovableDrive::QueryCapacity() {
  const ResultCode result = QueryGeometry(&useFileIo_);
  if (result != code::kOk) return result;
  if (useFileIo_) return code::kOk;
  return ReadCapacity();
}

// The geometry serves for the block size; its block count is then replaced by one taken from the
// partition's length.
ResultCode RedirectedHardDrivePartition::QueryCapacity() {
  const ResultCode result = QueryGeometry(nullptr);
  if (result != code::kOk) return result;
  return QueryPartitionLength();
}

}  // namespace mirrane
