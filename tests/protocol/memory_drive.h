// A drive held in memory, with the geometry and failures a test sets: for announcements of
// exact sizes and drives that fail on demand.
#ifndef MIRRANE_TESTS_PROTOCOL_MEMORY_DRIVE_H_
#define MIRRANE_TESTS_PROTOCOL_MEMORY_DRIVE_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "drives/opened_drive.h"

namespace mirrane::testing {

class MemoryDrive final : public RedirectedObject {
 public:
  // `blocks` of `blockSize` bytes, block i filled with the pattern of PatternByte.
  MemoryDrive(int kind, std::uint32_t blockSize, std::uint32_t lastBlock,
              std::uint32_t storedBlocks = 0)
      : RedirectedObject(L"memory"), kind_(kind) {
    blockSize_ = blockSize;
    lastBlock_ = lastBlock;
    storage_.resize(std::size_t{storedBlocks} * blockSize);
    for (std::size_t i = 0; i < storage_.size(); ++i) storage_[i] = PatternByte(i);
  }

  static std::uint8_t PatternByte(std::size_t offset) {
    return static_cast<std::uint8_t>((offset * 7 + offset / 4096) & 0xFF);
  }

  bool IsOpen() override { return open_; }
  ResultCode UpdateCapacity() override { return code::kOk; }
  ResultCode Open() override {
    open_ = true;
    return code::kOk;
  }
  ResultCode Close() override {
    open_ = false;
    return code::kOk;
  }
  ResultCode ReadBlocks(std::uint32_t firstBlock, std::uint32_t count, void* buffer) override {
    ++readCalls;
    if (mediumChanging()) return code::kMediumChanging;
    if (!Fits(firstBlock, count)) return code::kDriveIoError;
    std::memcpy(buffer, At(firstBlock), std::size_t{count} * blockSize_);
    return code::kOk;
  }
  ResultCode WriteBlocks(std::uint32_t firstBlock, std::uint32_t count,
                         const void* buffer) override {
    ++writeCalls;
    if (mediumChanging()) return code::kMediumChanging;
    if (failWrites || !Fits(firstBlock, count)) return code::kDriveIoError;
    std::memcpy(At(firstBlock), buffer, std::size_t{count} * blockSize_);
    return code::kOk;
  }
  bool SupportsMediumChange() override { return kind_ <= 1; }
  int GetDeviceKind() override { return kind_; }

  void set_blockSize(std::uint32_t value) { blockSize_ = value; }
  void set_lastBlock(std::uint32_t value) { lastBlock_ = value; }
  const std::vector<std::uint8_t>& storage() const { return storage_; }

  std::atomic<int> readCalls{0};
  std::atomic<int> writeCalls{0};
  bool failWrites = false;

 private:
  // The start of a block; a transfer of no blocks may start just past the end.
  std::uint8_t* At(std::uint32_t firstBlock) {
    return storage_.data() + std::size_t{firstBlock} * blockSize_;
  }
  bool Fits(std::uint32_t firstBlock, std::uint32_t count) const {
    return (std::uint64_t{firstBlock} + count) * blockSize_ <= storage_.size();
  }

  int kind_;
  bool open_ = true;
  std::vector<std::uint8_t> storage_;
};

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_PROTOCOL_MEMORY_DRIVE_H_
