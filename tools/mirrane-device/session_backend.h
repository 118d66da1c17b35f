// The BlockBackend of one virtual drive: block requests become read and write requests on the
// one connection of the library that announced the drive. The geometry follows the latest
// announcement, so that a medium change is seen at the next request; while no medium is
// announced (kind 255), or once the connection has ended, every transfer fails.
#pragma once

#include <memory>

#include "device/device.h"
#include "tools/mirrane-device/block_backend.h"

namespace mirrane::device {

class SessionBackend : public BlockBackend {
 public:
  SessionBackend(std::shared_ptr<DeviceSession> session, uint8_t virtualDrive);

  uint32_t blockSize() const override;
  uint64_t blockCount() const override;
  bool readOnly() const override;
  bool present() const override;
  uint32_t maxBlocksPerRequest() const override { return 65535; }
  int ReadBlocks(uint64_t first, uint32_t count, uint8_t* buffer) override;
  int WriteBlocks(uint64_t first, uint32_t count, const uint8_t* buffer) override;

 private:
  std::optional<Announcement> Current() const;

  const std::shared_ptr<DeviceSession> session_;
  const uint8_t virtualDrive_;
};

// Whether an announced drive may be written: the library offers it and it is no CD-ROM.
bool Writable(const Announcement& announcement);
// "CD-ROM", "removable disk", ... for the device kind of an announcement.
const char* DeviceKindName(uint8_t kind);

}  // namespace mirrane::device
