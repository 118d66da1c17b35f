// One NBD export: a named BlockBackend seen as a range of bytes. Byte ranges become whole-block
// requests (unaligned writes are read, patched and written back), and the requests of all the
// clients of the export are serialised, so the backend serves one request at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tools/mirrane-device/block_backend.h"

namespace mirrane::device {

class NbdExport {
 public:
  struct Geometry {
    uint64_t size = 0;
    uint32_t blockSize = 512;
    bool readOnly = true;
    bool present = false;
  };

  NbdExport(std::string name, std::string description, std::shared_ptr<BlockBackend> backend);

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  Geometry Describe() const;

  // Each returns 0 or an NBD error value.
  uint32_t Read(uint64_t offset, uint32_t length, uint8_t* out);
  uint32_t Write(uint64_t offset, uint32_t length, const uint8_t* data);
  uint32_t Flush();

 private:
  uint32_t ReadWhole(uint64_t first, uint64_t count, uint32_t blockSize, uint8_t* out);
  uint32_t WriteWhole(uint64_t first, uint64_t count, uint32_t blockSize, const uint8_t* data);
  uint32_t Patch(uint64_t block, uint32_t blockSize, uint32_t at, uint32_t length,
                 const uint8_t* data);

  const std::string name_;
  const std::string description_;
  const std::shared_ptr<BlockBackend> backend_;
  mutable std::mutex mutex_;  // one request at a time on the backend
};

// NBD error value for an errno value of a backend.
uint32_t NbdErrorFromErrno(int error);

}  // namespace mirrane::device
