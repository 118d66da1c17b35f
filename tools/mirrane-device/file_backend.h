// A BlockBackend over a regular file or a block device, for trying the NBD side on its own.
#pragma once

#include <string>

#include "tools/mirrane-device/block_backend.h"

namespace mirrane::device {

class FileBackend : public BlockBackend {
 public:
  // Opens `path`; the size is rounded down to whole blocks. False with `error` set on failure.
  bool Open(const std::string& path, uint32_t blockSize, bool readOnly, std::string* error);
  ~FileBackend() override;

  uint32_t blockSize() const override { return blockSize_; }
  uint64_t blockCount() const override { return blockCount_; }
  bool readOnly() const override { return readOnly_; }
  bool present() const override { return fd_ >= 0; }
  int ReadBlocks(uint64_t first, uint32_t count, uint8_t* buffer) override;
  int WriteBlocks(uint64_t first, uint32_t count, const uint8_t* buffer) override;
  int Flush() override;

 private:
  int fd_ = -1;
  uint32_t blockSize_ = 512;
  uint64_t blockCount_ = 0;
  bool readOnly_ = true;
};

}  // namespace mirrane::device
