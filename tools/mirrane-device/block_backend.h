// The storage behind one NBD export: a device of fixed-size blocks that serves one request at a
// time. The NBD core translates byte ranges into whole blocks and serialises its clients, so an
// implementation sees block-aligned requests only and never two at once.
#pragma once

#include <cstdint>

namespace mirrane::device {

class BlockBackend {
 public:
  virtual ~BlockBackend() = default;

  // Geometry of the current medium. Callers ask again for every request, because a medium change
  // may alter it.
  virtual uint32_t blockSize() const = 0;
  virtual uint64_t blockCount() const = 0;
  virtual bool readOnly() const = 0;
  // False while no medium is present: every transfer is then refused.
  virtual bool present() const = 0;
  // The largest number of blocks that one ReadBlocks or WriteBlocks call may move.
  virtual uint32_t maxBlocksPerRequest() const { return 65535; }

  // Transfers of whole blocks. Each returns 0 or an errno value (EIO, EPERM, ...) that the
  // NBD core passes on to its client.
  virtual int ReadBlocks(uint64_t first, uint32_t count, uint8_t* buffer) = 0;
  virtual int WriteBlocks(uint64_t first, uint32_t count, const uint8_t* buffer) = 0;
  virtual int Flush() { return 0; }
};

}  // namespace mirrane::device
