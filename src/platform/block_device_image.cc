#include "platform/block_device_image.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/byte_order.h"

namespace mirrane::platform {
namespace {

// Reads `length` bytes at `offset`; the part past `size` (and past a file that shrank) is zeros.
bool ReadRange(BlockStore& store, std::uint64_t offset, std::uint8_t* buffer, std::uint32_t length,
               std::uint64_t size, std::uint32_t* lastError) {
  std::uint32_t inStore = 0;
  if (offset < size)
    inStore = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, size - offset));
  std::uint32_t position = 0;
  while (position < inStore) {
    std::uint32_t done = 0;
    if (!store.StoreReadAt(offset + position, buffer + position, inStore - position, &done)) {
      *lastError = store.StoreLastError();
      return false;
    }
    if (done == 0) break;
    position += done;
  }
  std::memset(buffer + position, 0, length - position);
  return true;
}

// Writes `length` bytes at `offset`. The part past `size` must be zeros (it reads as zeros
// already); anything else would grow the store and fails before a byte is written.
bool WriteRange(BlockStore& store, std::uint64_t offset, const std::uint8_t* buffer,
                std::uint32_t length, std::uint64_t size, std::uint32_t* lastError) {
  std::uint32_t inStore = 0;
  if (offset < size)
    inStore = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, size - offset));
  for (std::uint32_t i = inStore; i < length; ++i) {
    if (buffer[i] != 0) {
      *lastError = kErrorHandleEof;
      return false;
    }
  }
  std::uint32_t position = 0;
  while (position < inStore) {
    std::uint32_t done = 0;
    if (!store.StoreWriteAt(offset + position, buffer + position, inStore - position, &done)) {
      *lastError = store.StoreLastError();
      return false;
    }
    if (done == 0) {
      *lastError = kErrorIoDevice;
      return false;
    }
    position += done;
  }
  return true;
}

}  // namespace

namespace {

// The store's blocks; a store without a block fails with kErrorNotReady.
bool Blocks(BlockStore& store, std::uint64_t size, std::uint32_t* blockSize, std::uint64_t* blocks,
            std::uint32_t* lastError) {
  *blockSize = store.StoreBlockSize();
  if (*blockSize == 0) {
    *lastError = kErrorNotReady;
    return false;
  }
  *blocks = (size + *blockSize - 1) / *blockSize;
  return true;
}

// Checks that [offset, offset + length) is whole blocks inside the store's `size`.
bool RangeFits(BlockStore& store, std::uint64_t offset, std::uint32_t length, std::uint64_t size,
               std::uint32_t* lastError) {
  std::uint32_t blockSize = 0;
  std::uint64_t blocks = 0;
  if (!Blocks(store, size, &blockSize, &blocks, lastError)) return false;
  if (offset % blockSize != 0 || length % blockSize != 0) {
    *lastError = kErrorInvalidParameter;
    return false;
  }
  const std::uint64_t first = offset / blockSize;
  if (first > blocks || length / blockSize > blocks - first) {
    *lastError = kErrorSectorNotFound;
    return false;
  }
  return true;
}

}  // namespace

bool StoreCapacity(BlockStore& store, std::uint32_t* blockSize, std::uint64_t* blocks,
                   std::uint32_t* lastError) {
  std::uint64_t size = 0;
  if (!store.StoreSize(&size)) {
    *lastError = store.StoreLastError();
    return false;
  }
  if (!Blocks(store, size, blockSize, blocks, lastError)) return false;
  if (*blocks == 0) {
    *lastError = kErrorNotReady;
    return false;
  }
  return true;
}

bool ReadStoreBlocks(BlockStore& store, std::uint64_t offset, void* buffer, std::uint32_t length,
                     std::uint32_t* lastError) {
  std::uint64_t size = 0;
  if (!store.StoreSizeForRead(&size)) {
    *lastError = store.StoreLastError();
    return false;
  }
  if (!RangeFits(store, offset, length, size, lastError)) return false;
  if (length == 0) return true;
  if (buffer == nullptr) {
    *lastError = kErrorInvalidParameter;
    return false;
  }
  return ReadRange(store, offset, static_cast<std::uint8_t*>(buffer), length, size, lastError);
}

bool WriteStoreBlocks(BlockStore& store, std::uint64_t offset, const void* buffer,
                      std::uint32_t length, std::uint32_t* lastError) {
  std::uint64_t size = 0;
  if (!store.StoreSize(&size)) {
    *lastError = store.StoreLastError();
    return false;
  }
  if (!RangeFits(store, offset, length, size, lastError)) return false;
  if (length == 0) return true;
  if (buffer == nullptr) {
    *lastError = kErrorInvalidParameter;
    return false;
  }
  if (!store.StoreWritable()) {
    *lastError = kErrorWriteProtect;
    return false;
  }
  return WriteRange(store, offset, static_cast<const std::uint8_t*>(buffer), length, size,
                    lastError);
}

namespace {

struct MediumFormat {
  std::uint32_t blockSize;
  bool writable;
  std::uint32_t mediaType;
};

MediumFormat FormatOf(ImageMedium medium) {
  switch (medium) {
    case ImageMedium::kCdRom:
      return {2048, false, kRemovableMedia};
    case ImageMedium::kRemovable:
      return {512, true, kRemovableMedia};
    case ImageMedium::kHardDisk:
      break;
  }
  return {512, true, kFixedMedia};
}

class ImageBlockDevice final : public BlockDevice, private BlockStore {
 public:
  ImageBlockDevice(std::unique_ptr<PositionedFile> file, MediumFormat format, bool writable,
                   bool guardsHeader)
      : file_(std::move(file)), format_(format), writable_(writable), guardsHeader_(guardsHeader) {}
  ~ImageBlockDevice() override {
    if (file_) Close();
  }

  bool Control(std::uint32_t code, const void*, std::uint32_t, void* output,
               std::uint32_t outputSize, std::uint32_t* bytesReturned) override {
    if (bytesReturned) *bytesReturned = 0;
    if (!file_) return Fail(kErrorInvalidHandle);
    switch (code) {
      case kIoctlDiskGetDriveGeometry:
        return Geometry(output, outputSize, bytesReturned);
      case kIoctlDiskGetPartitionInfo:
        return PartitionInfo(output, outputSize, bytesReturned);
      case kIoctlStorageCheckVerify:
        return CheckVerify();
      case kFsctlLockVolume:
        return LockVolume();
      case kFsctlUnlockVolume:
        return UnlockVolume();
      case kFsctlDismountVolume:
        // Nothing is mounted from an image.
        return true;
      default:
        return Fail(kErrorInvalidFunction);
    }
  }

  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size,
              std::uint32_t* bytesRead) override {
    *bytesRead = 0;
    if (!file_) return Fail(kErrorInvalidHandle);
    return file_->ReadAt(offset, buffer, size, bytesRead) || Fail(file_->LastError());
  }

  bool WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t size,
               std::uint32_t* bytesWritten) override {
    *bytesWritten = 0;
    if (!file_) return Fail(kErrorInvalidHandle);
    if (!writable_) return Fail(kErrorWriteProtect);
    std::uint64_t fileSize = 0;
    if (!file_->Size(&fileSize)) return Fail(file_->LastError());
    if (offset > fileSize || size > fileSize - offset) return Fail(kErrorHandleEof);
    if (!HeaderStaysRaw(offset, buffer, size)) return Fail(kErrorWriteProtect);
    if (!file_->WriteAt(offset, buffer, size, bytesWritten)) return Fail(file_->LastError());
    written_ = written_ || *bytesWritten > 0;
    return true;
  }

  // Closing makes the writes durable first (only when there were any), and releases the lock.
  bool Close() override {
    if (!file_) return Fail(kErrorInvalidHandle);
    const bool flushed = !written_ || file_->Flush();
    const std::uint32_t error = flushed ? 0 : file_->LastError();
    file_.reset();
    sendable_.reset();
    locked_ = false;
    written_ = false;
    return flushed || Fail(error);
  }

  std::uint32_t LastError() const override { return BlockDeviceLastError(); }
  bool Writable() const override { return writable_; }
  SourceHealth Health() const override { return file_ ? file_->Health() : SourceHealth{}; }

  bool OffersBlockTransfers() const override { return true; }
  bool BlockCapacity(std::uint32_t* blockSize, std::uint64_t* blocks) override {
    if (!file_) return Fail(kErrorInvalidHandle);
    std::uint32_t error = 0;
    return StoreCapacity(*this, blockSize, blocks, &error) || Fail(error);
  }
  bool ReadBlocks(std::uint64_t offset, void* buffer, std::uint32_t length) override {
    if (!file_) return Fail(kErrorInvalidHandle);
    std::uint32_t error = 0;
    return ReadStoreBlocks(*this, offset, buffer, length, &error) || Fail(error);
  }
  bool WriteBlocks(std::uint64_t offset, const void* buffer, std::uint32_t length) override {
    if (!file_) return Fail(kErrorInvalidHandle);
    std::uint32_t error = 0;
    return WriteStoreBlocks(*this, offset, buffer, length, &error) || Fail(error);
  }
  // Block b of an image is at b × blockSize of its file. The handle is taken once, at the
  // first asking, and its size follows the size the reads go by.
  std::shared_ptr<const SystemFile> SendableFile() const override {
    if (!file_) return nullptr;
    if (!sendableAsked_) {
      sendableAsked_ = true;
      const std::intptr_t handle = file_->DuplicateHandle();
      if (handle >= 0) sendable_ = std::make_shared<SystemFile>(handle, knownSize_);
    }
    if (!sizeKnown_) return nullptr;
    return sendable_;
  }

 private:
  static bool Fail(std::uint32_t error) {
    SetBlockDeviceLastError(error);
    return false;
  }

  // Asks the file for its size and keeps it for the reads that follow; every medium check and
  // capacity query comes here.
  bool LearnSize(std::uint64_t* size) {
    if (!file_->Size(size)) return false;
    knownSize_ = *size;
    sizeKnown_ = true;
    if (sendable_) sendable_->set_size(*size);
    return true;
  }

  bool Blocks(std::uint64_t* blocks) {
    std::uint64_t size = 0;
    if (!LearnSize(&size)) return Fail(file_->LastError());
    *blocks = (size + format_.blockSize - 1) / format_.blockSize;
    if (*blocks == 0) return Fail(kErrorNotReady);
    return true;
  }

  // One cylinder per block, so that the geometry gives the block count exactly.
  bool Geometry(void* output, std::uint32_t outputSize, std::uint32_t* bytesReturned) {
    if (outputSize < sizeof(DISK_GEOMETRY) || output == nullptr) {
      return Fail(kErrorInsufficientBuffer);
    }
    std::uint64_t blocks = 0;
    if (!Blocks(&blocks)) return false;
    DISK_GEOMETRY geometry{};
    geometry.Cylinders = static_cast<std::int64_t>(blocks);
    geometry.MediaType = format_.mediaType;
    geometry.TracksPerCylinder = 1;
    geometry.SectorsPerTrack = 1;
    geometry.BytesPerSector = format_.blockSize;
    std::memcpy(output, &geometry, sizeof geometry);
    if (bytesReturned) *bytesReturned = sizeof geometry;
    return true;
  }

  // The image is one partition of whole blocks.
  bool PartitionInfo(void* output, std::uint32_t outputSize, std::uint32_t* bytesReturned) {
    if (outputSize < sizeof(PARTITION_INFORMATION) || output == nullptr) {
      return Fail(kErrorInsufficientBuffer);
    }
    std::uint64_t blocks = 0;
    if (!Blocks(&blocks)) return false;
    PARTITION_INFORMATION partition{};
    partition.PartitionLength = static_cast<std::int64_t>(blocks * format_.blockSize);
    partition.PartitionNumber = 1;
    partition.RecognizedPartition = 1;
    std::memcpy(output, &partition, sizeof partition);
    if (bytesReturned) *bytesReturned = sizeof partition;
    return true;
  }

  // A medium is present while the file holds at least one block.
  bool CheckVerify() {
    std::uint64_t blocks = 0;
    return Blocks(&blocks);
  }

  // An advisory lock on the image file, so that no other device (of this process or another)
  // serves it at the same time. An image that can be written is locked exclusively; one opened
  // for reading only (a CD image, a read-only file) shares its lock with other readers and is
  // refused while a writer holds it.
  bool LockVolume() {
    if (locked_) return true;
    if (!file_->TryLock(writable_)) return Fail(file_->LastError());
    locked_ = true;
    return true;
  }

  bool UnlockVolume() {
    if (!locked_) return Fail(kErrorNotLocked);
    locked_ = false;
    return file_->Unlock() || Fail(file_->LastError());
  }

  bool StoreReadAt(std::uint64_t offset, void* buffer, std::uint32_t size,
                   std::uint32_t* done) override {
    return file_->ReadAt(offset, buffer, size, done);
  }
  bool StoreWriteAt(std::uint64_t offset, const void* buffer, std::uint32_t size,
                    std::uint32_t* done) override {
    if (!HeaderStaysRaw(offset, buffer, size)) {
      *done = 0;
      SetBlockDeviceLastError(kErrorWriteProtect);
      headerRefused_ = true;
      return false;
    }
    if (!file_->WriteAt(offset, buffer, size, done)) return false;
    written_ = written_ || *done > 0;
    return true;
  }
  bool StoreSize(std::uint64_t* size) override { return LearnSize(size); }
  bool StoreSizeForRead(std::uint64_t* size) override {
    if (!sizeKnown_) return LearnSize(size);
    *size = knownSize_;
    return true;
  }
  std::uint32_t StoreBlockSize() override { return format_.blockSize; }
  bool StoreWritable() override { return writable_; }
  std::uint32_t StoreLastError() override {
    if (headerRefused_) {
      headerRefused_ = false;
      return kErrorWriteProtect;
    }
    return file_->LastError();
  }

  // A raw image whose format was told by its header must not be written a header of another
  // format: the next opening would read it as that format, and its backing file (any file of
  // this machine the guest names) with it. Such a write is refused, as QEMU refuses it.
  bool HeaderStaysRaw(std::uint64_t offset, const void* buffer, std::uint32_t size) {
    if (!guardsHeader_ || offset >= kImageHeadBytes || size == 0) return true;
    std::vector<std::uint8_t> head(kImageHeadBytes, 0);
    std::uint32_t filled = 0;
    while (filled < head.size()) {
      std::uint32_t got = 0;
      // A header that cannot be read cannot be checked: the write is refused.
      if (!file_->ReadAt(filled, head.data() + filled,
                         static_cast<std::uint32_t>(head.size()) - filled, &got)) {
        return false;
      }
      if (got == 0) break;
      filled += got;
    }
    const auto at = static_cast<std::size_t>(offset);
    const std::size_t length = std::min<std::size_t>(size, head.size() - at);
    std::memcpy(head.data() + at, buffer, length);
    return DetectImageFormat(head.data(), head.size(), nullptr, 0) == ImageFormat::kRaw;
  }

  std::unique_ptr<PositionedFile> file_;
  MediumFormat format_;
  bool writable_;
  const bool guardsHeader_;     // a raw image told by its header (HeaderStaysRaw)
  bool headerRefused_ = false;  // the last store write was such a header
  bool locked_ = false;
  bool written_ = false;  // since the file was last made durable
  // The size last learned from the file (at open, by the medium checks), by which reads go.
  std::uint64_t knownSize_ = 0;
  bool sizeKnown_ = false;
  // The handle for sending the file's bytes (SendableFile), taken once.
  mutable std::shared_ptr<SystemFile> sendable_;
  mutable bool sendableAsked_ = false;
};

class ImageBlockDeviceSystem final : public BlockDeviceSystem {
 public:
  ImageBlockDeviceSystem(ImageMedium medium, ImageFormat format)
      : format_(FormatOf(medium)), imageFormat_(format) {}

  std::unique_ptr<BlockDevice> Open(const std::wstring& path, std::uint32_t access, std::uint32_t,
                                    std::uint32_t* lastError) override {
    std::uint32_t error = 0;
    // A CD image is never written. A disk image that may not be written (a read-only file, a
    // read-only export, a web server) is served for reading; its device says so (Writable).
    ImageOpening opening;
    opening.format = imageFormat_;
    opening.writable = format_.writable && (access & kGenericWrite) != 0;
    ImageFacts facts;
    std::unique_ptr<PositionedFile> file = PositionedFile::OpenImage(path, opening, &facts, &error);
    if (!file && opening.writable && (error == kErrorAccessDenied || error == kErrorWriteProtect)) {
      opening.writable = false;
      facts = ImageFacts{};
      file = PositionedFile::OpenImage(path, opening, &facts, &error);
    }
    if (!file) {
      if (lastError) *lastError = error;
      return nullptr;
    }
    const bool guardsHeader = opening.writable && facts.probed && facts.format == ImageFormat::kRaw;
    return std::make_unique<ImageBlockDevice>(std::move(file), format_, opening.writable,
                                              guardsHeader);
  }

 private:
  MediumFormat format_;
  ImageFormat imageFormat_;
};

std::atomic<long long> sourceWaitMilliseconds{60000};

}  // namespace

BlockDeviceSystem* ImageBlockDevices(ImageMedium medium, ImageFormat format) {
  constexpr int kFormats = static_cast<int>(ImageFormat::kQed) + 1;
  struct Systems {
    std::vector<std::unique_ptr<ImageBlockDeviceSystem>> all;
    Systems() {
      for (const ImageMedium kind :
           {ImageMedium::kCdRom, ImageMedium::kRemovable, ImageMedium::kHardDisk}) {
        for (int f = 0; f < kFormats; ++f) {
          all.push_back(
              std::make_unique<ImageBlockDeviceSystem>(kind, static_cast<ImageFormat>(f)));
        }
      }
    }
  };
  static Systems systems;
  const int kind = medium == ImageMedium::kCdRom ? 0 : medium == ImageMedium::kRemovable ? 1 : 2;
  int f = static_cast<int>(format);
  if (f < 0 || f >= kFormats) f = 0;
  return systems.all[static_cast<std::size_t>(kind * kFormats + f)].get();
}

void SetImageSourceWait(std::chrono::milliseconds wait) {
  sourceWaitMilliseconds.store(wait.count());
}

std::chrono::milliseconds ImageSourceWait() {
  return std::chrono::milliseconds(sourceWaitMilliseconds.load());
}

}  // namespace mirrane::platform
