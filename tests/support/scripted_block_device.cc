/*
 * Plays a disk from memory: it answers device controls, SCSI commands, plain reads and writes and
 * whole-block transfers out of one byte vector, and fails them where a test asked for it. Open
 * gives out a Handle, which keeps its own path and last error and forwards the work to the
 * ScriptedBlockDevice, so that object must outlive its handles. Opens, closes, controls and
 * transfers that reach the device are logged whether they succeed or not, and tests filter copies
 * of that log. One mutex guards the settings, the medium and the log; a test's own handler runs
 * outside it.
 */
#include "tests/support/scripted_block_device.h"

#include <algorithm>
#include <cstring>

namespace mirrane::testing {
namespace {

// The first byte weighs most: 00 00 01 02 gives 258. Each byte is widened before the shift, so
// that a high bit in p[0] does not land in the sign of an int.
std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

// Bytes 2 to 5 hold the block address in the ten-byte read and write commands; for other
// operations the value has no such meaning.
std::uint32_t ScriptedBlockDevice::Command::cdbAddress() const {
  return BigEndian32(cdb.data() + 2);
}
// Bytes 7 and 8 hold the number of blocks in the ten-byte read and write commands, high byte
// first: 01 00 means 256.
std::uint32_t ScriptedBlockDevice::Command::cdbCount() const {
  return (std::uint32_t{cdb[7]} << 8) | cdb[8];
}

// One opened device as the library sees it. It borrows its owner and holds no medium data. The
// last error is written on failures and is not reset by a success, so it means something only
// after a call that returned false.
class ScriptedBlockDevice::Handle final : public platform::BlockDevice {
 public:
  Handle(ScriptedBlockDevice* owner, std::wstring path) : owner_(owner), path_(std::move(path)) {}
  ~Handle() override {
    // A handle dropped without Close is still logged as closed and leaves the count of open
    // devices.
    if (open_) Close();
  }

  bool Control(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
               std::uint32_t outputSize, std::uint32_t* bytesReturned) override {
    // The caller may pass no place for the count, while the owner writes through the pointer it
    // gets; the local variable serves both and starts at 0 for failures.
    std::uint32_t returned = 0;
    if (!open_) return Fail(platform::kErrorInvalidHandle);
    const bool ok =
        owner_->Control(path_, code, input, inputSize, output, outputSize, &returned, &lastError_);
    if (bytesReturned) *bytesReturned = returned;
    return ok;
  }
  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size,
              std::uint32_t* bytesRead) override {
    *bytesRead = 0;
    if (!open_) return Fail(platform::kErrorInvalidHandle);
    return owner_->ReadAt(path_, offset, buffer, size, bytesRead, &lastError_);
  }
  bool WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t size,
               std::uint32_t* bytesWritten) override {
    *bytesWritten = 0;
    if (!open_) return Fail(platform::kErrorInvalidHandle);
    return owner_->WriteAt(path_, offset, buffer, size, bytesWritten, &lastError_);
  }
  bool Close() override {
    // A second Close fails here, so the owner hears of each handle's end just once.
    if (!open_) return Fail(platform::kErrorInvalidHandle);
    open_ = false;
    owner_->Closed(path_);
    return true;
  }
  std::uint32_t LastError() const override { return lastError_; }
  std::uint32_t MaxPassThroughBytes() const override { return owner_->maxPassThroughBytes(); }
  bool OffersBlockTransfers() const override { return owner_->offersBlockTransfers(); }
  bool BlockCapacity(std::uint32_t* blockSize, std::uint64_t* blocks) override {
    // A closed handle and a device without block transfers give the same error here, unlike ReadAt
    // and WriteAt, which report a closed handle as kErrorInvalidHandle.
    if (!open_ || !OffersBlockTransfers()) return Fail(platform::kErrorInvalidFunction);
    return owner_->BlockCapacity(blockSize, blocks, &lastError_);
  }
  bool ReadBlocks(std::uint64_t offset, void* buffer, std::uint32_t length) override {
    if (!open_ || !OffersBlockTransfers()) return Fail(platform::kErrorInvalidFunction);
    return owner_->BlockTransfer(path_, false, offset, buffer, length, &lastError_);
  }
  bool WriteBlocks(std::uint64_t offset, const void* buffer, std::uint32_t length) override {
    if (!open_ || !OffersBlockTransfers()) return Fail(platform::kErrorInvalidFunction);
    // BlockTransfer takes one pointer for both directions; with `write` true it only reads from
    // the buffer, so the caller's data stays unchanged.
    return owner_->BlockTransfer(path_, true, offset, const_cast<void*>(buffer), length,
                                 &lastError_);
  }

 private:
  bool Fail(std::uint32_t error) {
    lastError_ = error;
    return false;
  }

  ScriptedBlockDevice* owner_;
  std::wstring path_;
  bool open_ = true;
  std::uint32_t lastError_ = 0;
};

// Bytes and block size change under one lock, so that no request computes offsets in the new
// medium with the old block size.
void ScriptedBlockDevice::SetMedium(std::vector<std::uint8_t> bytes, std::uint32_t blockSize) {
  std::lock_guard<std::mutex> hold(mutex_);
  medium_ = std::move(bytes);
  blockSize_ = blockSize;
}

// Makes data from a wrong place visible. The first term alone repeats every 256 bytes, so each
// 512-byte block would look the same; the second tells these blocks apart, and the third tells
// apart stretches of 128 KiB. Offset 0 gives 0, offset 512 gives 13 (3584 + 13, low byte) and
// offset 131072 gives 1.
std::uint8_t ScriptedBlockDevice::PatternByte(std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset * 7 + (offset >> 9) * 13 + (offset >> 17)) & 0xFF);
}

void ScriptedBlockDevice::SetPatternMedium(std::uint32_t blocks, std::uint32_t blockSize) {
  // The block count is widened first, so that where std::size_t has 64 bits a medium of 4 GiB or
  // more does not wrap to a small size.
  std::vector<std::uint8_t> bytes(std::size_t{blocks} * blockSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = PatternByte(i);
  // SetMedium takes the mutex itself, so it must not be held here; std::mutex cannot be locked
  // twice by one thread.
  SetMedium(std::move(bytes), blockSize);
}

std::vector<std::uint8_t> ScriptedBlockDevice::Medium() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return medium_;
}

// These eight bytes are returned as they are in place of the values computed from the medium, even
// when there is no medium, so a test can report a capacity that does not match it.
void ScriptedBlockDevice::SetReadCapacityData(std::array<std::uint8_t, 8> data) {
  std::lock_guard<std::mutex> hold(mutex_);
  capacityData_ = data;
}

// While no geometry is set, the geometry request fails with kErrorInvalidFunction. The values are
// not compared with the medium, so the two may disagree.
void ScriptedBlockDevice::SetGeometry(std::uint32_t mediaType, std::int64_t cylinders,
                                      std::uint32_t tracks, std::uint32_t sectors,
                                      std::uint32_t bytesPerSector) {
  std::lock_guard<std::mutex> hold(mutex_);
  platform::DISK_GEOMETRY geometry{};
  geometry.Cylinders = cylinders;
  geometry.MediaType = mediaType;
  geometry.TracksPerCylinder = tracks;
  geometry.SectorsPerTrack = sectors;
  geometry.BytesPerSector = bytesPerSector;
  geometry_ = geometry;
}

void ScriptedBlockDevice::SetPartitionLength(std::int64_t length) {
  std::lock_guard<std::mutex> hold(mutex_);
  partitionLength_ = length;
}

// Applies to each later Open, not just the next; handles that are already open go on working.
void ScriptedBlockDevice::FailOpen(std::uint32_t lastError) {
  std::lock_guard<std::mutex> hold(mutex_);
  openFailure_ = lastError;
}

// The failure takes precedence over a handler and over the built-in answer for the same code, and
// lasts until ClearFailure removes it.
void ScriptedBlockDevice::FailControl(std::uint32_t code, std::uint32_t lastError) {
  std::lock_guard<std::mutex> hold(mutex_);
  controlFailures_[code] = lastError;
}

void ScriptedBlockDevice::ClearFailure(std::uint32_t code) {
  std::lock_guard<std::mutex> hold(mutex_);
  controlFailures_.erase(code);
}

// Fails a single SCSI operation, while FailControl with the pass-through code fails all of them.
// The request is refused before any data moves.
void ScriptedBlockDevice::FailScsi(std::uint8_t operation, std::uint32_t lastError) {
  std::lock_guard<std::mutex> hold(mutex_);
  scsiFailures_[operation] = lastError;
}

// The status is placed in requests that otherwise succeed: the control returns true and the data
// has moved, so only a caller that looks at ScsiStatus notices.
void ScriptedBlockDevice::SetScsiStatus(std::uint8_t status) {
  std::lock_guard<std::mutex> hold(mutex_);
  scsiStatus_ = status;
}

// `number` is compared with the running count of transfers, which does not restart here. Only that
// one transfer fails, so a retry gets the next number and goes through.
void ScriptedBlockDevice::FailTransfer(int number, std::uint32_t lastError) {
  std::lock_guard<std::mutex> hold(mutex_);
  failTransferNumber_ = number;
  failTransferError_ = lastError;
}

// Shortens plain reads and writes, which then succeed with a smaller count; SCSI and whole-block
// transfers are not affected.
void ScriptedBlockDevice::LimitTransfers(std::uint32_t maxBytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  transferLimit_ = maxBytes;
}

// Plain writes then succeed with a count of 0 and leave the medium as it was, which tests how a
// caller's write loop deals with no progress.
void ScriptedBlockDevice::SetZeroByteWrites(bool zero) {
  std::lock_guard<std::mutex> hold(mutex_);
  zeroByteWrites_ = zero;
}

void ScriptedBlockDevice::SetMaxPassThroughBytes(std::uint32_t bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  maxPassThrough_ = bytes;
}

std::uint32_t ScriptedBlockDevice::maxPassThroughBytes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return maxPassThrough_;
}

void ScriptedBlockDevice::OfferBlockTransfers(bool offer) {
  std::lock_guard<std::mutex> hold(mutex_);
  offersBlockTransfers_ = offer;
}

bool ScriptedBlockDevice::offersBlockTransfers() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return offersBlockTransfers_;
}

// The handler takes the place of the built-in answer for `code`, and a second one replaces the
// first. A failure set with FailControl still wins over it.
void ScriptedBlockDevice::SetHandler(std::uint32_t code, Handler handler) {
  std::lock_guard<std::mutex> hold(mutex_);
  handlers_[code] = std::move(handler);
}

std::vector<ScriptedBlockDevice::Command> ScriptedBlockDevice::Log() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return log_;
}

void ScriptedBlockDevice::ClearLog() {
  std::lock_guard<std::mutex> hold(mutex_);
  log_.clear();
}

std::vector<ScriptedBlockDevice::Command> ScriptedBlockDevice::Controls(std::uint32_t code) const {
  std::vector<Command> result;
  // Log() locks and returns a copy, so the filtering runs without the mutex while other threads
  // may go on adding commands.
  for (const Command& command : Log()) {
    if (command.type == Command::Type::kControl && command.code == code) result.push_back(command);
  }
  return result;
}

std::vector<ScriptedBlockDevice::Command> ScriptedBlockDevice::ScsiCommands(
    std::uint8_t operation) const {
  std::vector<Command> result;
  for (const Command& command : Controls(platform::kIoctlScsiPassThroughDirect)) {
    if (command.cdb[0] == operation) result.push_back(command);
  }
  return result;
}

std::vector<ScriptedBlockDevice::Command> ScriptedBlockDevice::OfType(Command::Type type) const {
  std::vector<Command> result;
  for (const Command& command : Log()) {
    if (command.type == type) result.push_back(command);
  }
  return result;
}

// Open raises the count and Closed lowers it, so a value above 0 at the end of a test tells of a
// handle that was not closed.
int ScriptedBlockDevice::openDevices() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return openDevices_;
}

std::unique_ptr<platform::BlockDevice> ScriptedBlockDevice::Open(const std::wstring& path,
                                                                 std::uint32_t access,
                                                                 std::uint32_t share,
                                                                 std::uint32_t* lastError) {
  std::lock_guard<std::mutex> hold(mutex_);
  Command command;
  command.type = Command::Type::kOpen;
  command.path = path;
  command.access = access;
  command.share = share;
  command.succeeded = !openFailure_;
  // Logged before the refusal, so that a failed attempt shows up too, with the access and share
  // modes that were asked for.
  log_.push_back(command);
  if (openFailure_) {
    if (lastError) *lastError = *openFailure_;
    return nullptr;
  }
  ++openDevices_;
  return std::make_unique<Handle>(this, path);
}

// Called by a Handle without the mutex held, as the lock is taken here.
void ScriptedBlockDevice::Closed(const std::wstring& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  Command command;
  command.type = Command::Type::kClose;
  command.path = path;
  command.succeeded = true;
  log_.push_back(command);
  --openDevices_;
}

// Called with mutex_ held, once for each transfer. The count moves on whether or not the transfer
// fails: at 2 with failTransferNumber_ 2 this one fails, and the next is number 3 and passes.
bool ScriptedBlockDevice::TransferFails(std::uint32_t* lastError) {
  const int number = transfers_++;
  if (number == failTransferNumber_) {
    *lastError = failTransferError_;
    return true;
  }
  return false;
}

// Works in stages: it copies the request's details for the log, picks a failure, a handler or the
// built-in answer under the lock, runs the handler unlocked, and logs the command with its outcome
// last.
bool ScriptedBlockDevice::Control(const std::wstring& path, std::uint32_t code, const void* input,
                                  std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                                  std::uint32_t* bytesReturned, std::uint32_t* lastError) {
  Command command;
  command.type = Command::Type::kControl;
  command.path = path;
  command.code = code;
  command.inputSize = inputSize;
  command.outputSize = outputSize;
  platform::SCSI_PASS_THROUGH_DIRECT request{};
  // Only an input that holds the whole structure is decoded. A shorter one is logged without SCSI
  // details, and the built-in answer refuses it as an invalid parameter.
  const bool passThrough = code == platform::kIoctlScsiPassThroughDirect && input != nullptr &&
                           inputSize >= sizeof request;
  if (passThrough) {
    std::memcpy(&request, input, sizeof request);
    std::copy(request.Cdb, request.Cdb + 16, command.cdb.begin());
    command.cdbLength = request.CdbLength;
    command.dataIn = request.DataIn;
    command.transferLength = request.DataTransferLength;
    command.timeout = request.TimeOutValue;
    command.recordLength = request.Length;
  }

  Handler handler;
  bool ok = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto failure = controlFailures_.find(code);
    auto custom = handlers_.find(code);
    if (failure != controlFailures_.end()) {
      *lastError = failure->second;
    } else if (custom != handlers_.end()) {
      // Copied out, so that it can run after the lock is released: a handler may then call this
      // device's own methods, which would otherwise wait for a mutex that its thread already
      // holds. Commands that it causes are logged before this one.
      handler = custom->second;
    } else {
      switch (code) {
        case platform::kIoctlScsiPassThroughDirect:
          if (!passThrough) {
            *lastError = platform::kErrorInvalidParameter;
            break;
          }
          ok = PassThrough(request, lastError);
          // The structure goes back even when the command failed, so the caller can read
          // ScsiStatus from it. The data itself does not travel here; PassThrough moves it through
          // the DataBuffer pointer.
          if (output != nullptr && outputSize >= sizeof request) {
            std::memcpy(output, &request, sizeof request);
            *bytesReturned = sizeof request;
          }
          break;
        case platform::kIoctlDiskGetDriveGeometry:
          if (!geometry_) {
            *lastError = platform::kErrorInvalidFunction;
          } else if (output == nullptr || outputSize < sizeof(platform::DISK_GEOMETRY)) {
            *lastError = platform::kErrorInsufficientBuffer;
          } else {
            std::memcpy(output, &*geometry_, sizeof(platform::DISK_GEOMETRY));
            *bytesReturned = sizeof(platform::DISK_GEOMETRY);
            ok = true;
          }
          break;
        case platform::kIoctlDiskGetPartitionInfo:
          if (!partitionLength_) {
            *lastError = platform::kErrorInvalidFunction;
          } else if (output == nullptr || outputSize < sizeof(platform::PARTITION_INFORMATION)) {
            *lastError = platform::kErrorInsufficientBuffer;
          } else {
            platform::PARTITION_INFORMATION partition{};
            partition.PartitionLength = *partitionLength_;
            partition.RecognizedPartition = 1;
            std::memcpy(output, &partition, sizeof partition);
            *bytesReturned = sizeof partition;
            ok = true;
          }
          break;
        // These succeed without keeping any state: an unlock needs no earlier lock, and a locked
        // volume still takes transfers. A test checks their order in the log.
        case platform::kIoctlStorageCheckVerify:
        case platform::kFsctlLockVolume:
        case platform::kFsctlUnlockVolume:
        case platform::kFsctlDismountVolume:
          ok = true;
          break;
        default:
          *lastError = platform::kErrorInvalidFunction;
          break;
      }
    }
  }
  if (handler) {
    ok = handler(path, input, inputSize, output, outputSize, bytesReturned, lastError);
  }
  command.succeeded = ok;
  std::lock_guard<std::mutex> hold(mutex_);
  log_.push_back(command);
  return ok;
}

// Called with mutex_ held.
bool ScriptedBlockDevice::PassThrough(platform::SCSI_PASS_THROUGH_DIRECT& request,
                                      std::uint32_t* lastError) {
  // The first byte of the command names the operation; a failure set for it comes before any check
  // of the request.
  const std::uint8_t operation = request.Cdb[0];
  auto failure = scsiFailures_.find(operation);
  if (failure != scsiFailures_.end()) {
    *lastError = failure->second;
    return false;
  }
  switch (operation) {
    case platform::kScsiTestUnitReady:
      break;
    case platform::kScsiReadCapacity10: {
      if (request.DataBuffer == nullptr || request.DataTransferLength < 8) {
        *lastError = platform::kErrorInvalidParameter;
        return false;
      }
      std::array<std::uint8_t, 8> data{};
      if (capacityData_) {
        data = *capacityData_;
      } else if (!medium_.empty() && blockSize_ != 0) {
        // The answer names the last block, not the number of blocks: 1474560 bytes in blocks of
        // 512 are 2880 blocks, so the last is 2879.
        const auto last = static_cast<std::uint32_t>(medium_.size() / blockSize_ - 1);
        const std::uint32_t values[2] = {last, blockSize_};
        for (int v = 0; v < 2; ++v) {
          for (int i = 0; i < 4; ++i) {
            // Both values go out with the highest byte first: 2879 and 512 become 00 00 0B 3F 00
            // 00 02 00.
            data[v * 4 + i] = static_cast<std::uint8_t>(values[v] >> (24 - 8 * i));
          }
        }
      } else {
        *lastError = platform::kErrorNotReady;
        return false;
      }
      std::memcpy(request.DataBuffer, data.data(), 8);
      break;
    }
    case platform::kScsiRead10:
    case platform::kScsiWrite10: {
      // Held in 64 bits, since a 32-bit block address times the block size passes 4 GiB easily.
      const std::uint64_t address = BigEndian32(request.Cdb + 2);
      const std::uint64_t count = (std::uint32_t{request.Cdb[7]} << 8) | request.Cdb[8];
      const std::uint64_t offset = address * blockSize_;
      const std::uint64_t length = count * blockSize_;
      // The block count in the command and the byte length beside it must agree: 2 blocks of 512
      // need a length of 1024.
      if (length != request.DataTransferLength) {
        *lastError = platform::kErrorInvalidParameter;
        return false;
      }
      // A request that reaches past the end is refused whole, with no partial copy, unlike a plain
      // read or write.
      if (offset + length > medium_.size()) {
        *lastError = platform::kErrorSectorNotFound;
        return false;
      }
      // Asked after the checks, so that a refused request does not use up a transfer number.
      if (TransferFails(lastError)) return false;
      if (operation == platform::kScsiRead10) {
        std::memcpy(request.DataBuffer, medium_.data() + offset, length);
      } else {
        std::memcpy(medium_.data() + offset, request.DataBuffer, length);
      }
      break;
    }
    default:
      *lastError = platform::kErrorInvalidFunction;
      return false;
  }
  // Set only for commands that got this far; one that failed keeps the status its caller sent in.
  request.ScsiStatus = scsiStatus_;
  return true;
}

// A read that starts at or past the end succeeds with no bytes, as at the end of a file. `*done`
// is then left alone, which works because the Handle sets it to 0 first.
bool ScriptedBlockDevice::ReadAt(const std::wstring& path, std::uint64_t offset, void* buffer,
                                 std::uint32_t size, std::uint32_t* done,
                                 std::uint32_t* lastError) {
  std::lock_guard<std::mutex> hold(mutex_);
  Command command;
  command.type = Command::Type::kRead;
  command.path = path;
  command.offset = offset;
  command.length = size;
  bool ok = !TransferFails(lastError);
  if (ok && offset < medium_.size()) {
    // The smallest of the request, the rest of the medium and the limit: 512 bytes asked for at
    // offset 1000 of 1024 give 24, if the limit is not lower.
    const auto n = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({size, medium_.size() - offset, transferLimit_}));
    std::memcpy(buffer, medium_.data() + offset, n);
    *done = n;
  }
  command.succeeded = ok;
  log_.push_back(command);
  return ok;
}

bool ScriptedBlockDevice::WriteAt(const std::wstring& path, std::uint64_t offset,
                                  const void* buffer, std::uint32_t size, std::uint32_t* done,
                                  std::uint32_t* lastError) {
  std::lock_guard<std::mutex> hold(mutex_);
  Command command;
  command.type = Command::Type::kWrite;
  command.path = path;
  command.offset = offset;
  command.length = size;
  bool ok = !TransferFails(lastError);
  if (ok && !zeroByteWrites_) {
    // A write never makes the medium grow. One that starts at the end or beyond fails, while one
    // that starts inside and runs over the end is cut short and still succeeds.
    if (offset >= medium_.size() && size > 0) {
      *lastError = platform::kErrorSectorNotFound;
      ok = false;
    } else {
      const auto n = static_cast<std::uint32_t>(
          std::min<std::uint64_t>({size, medium_.size() - offset, transferLimit_}));
      std::memcpy(medium_.data() + offset, buffer, n);
      *done = n;
    }
  }
  command.succeeded = ok;
  log_.push_back(command);
  return ok;
}

// Rounds up, so an incomplete last block counts as one: 1000 bytes in blocks of 512 give (1000 +
// 511) / 512 = 2. The query is neither logged nor counted as a transfer.
bool ScriptedBlockDevice::BlockCapacity(std::uint32_t* blockSize, std::uint64_t* blocks,
                                        std::uint32_t* lastError) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (medium_.empty() || blockSize_ == 0) {
    *lastError = platform::kErrorNotReady;
    return false;
  }
  *blockSize = blockSize_;
  *blocks = (medium_.size() + blockSize_ - 1) / blockSize_;
  return true;
}

bool ScriptedBlockDevice::BlockTransfer(const std::wstring& path, bool write, std::uint64_t offset,
                                        void* buffer, std::uint32_t length,
                                        std::uint32_t* lastError) {
  std::lock_guard<std::mutex> hold(mutex_);
  Command command;
  command.type = write ? Command::Type::kBlockWrite : Command::Type::kBlockRead;
  command.path = path;
  command.offset = offset;
  command.length = length;
  bool ok = false;
  // The test for a block size of 0 comes first, because the remainders divide by it. The range
  // check then compares the length with what is left behind the offset instead of adding the two,
  // so a huge offset cannot wrap around and pass. Only a request that passes both takes a transfer
  // number.
  if (blockSize_ == 0 || offset % blockSize_ != 0 || length % blockSize_ != 0) {
    *lastError = platform::kErrorInvalidParameter;
  } else if (offset > medium_.size() || length > medium_.size() - offset) {
    *lastError = platform::kErrorSectorNotFound;
  } else if (!TransferFails(lastError)) {
    if (write) {
      std::memcpy(medium_.data() + offset, buffer, length);
    } else {
      std::memcpy(buffer, medium_.data() + offset, length);
    }
    ok = true;
  }
  // Refused requests are logged too, with the offset and length that were asked for.
  command.succeeded = ok;
  log_.push_back(command);
  return ok;
}

}  // namespace mirrane::testing
