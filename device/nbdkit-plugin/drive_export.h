// One virtual drive as an NBD export: byte ranges of NBD requests become block reads and writes
// on the connection of the library that announced the drive. The geometry follows the latest
// announcement, so that a medium change is seen at the next request; while no medium is
// announced (kind 255), or once the connection has ended, every transfer fails with EIO.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "device/core/device.h"
#include "device/core/read_ahead.h"

namespace mirrane::device {

class DriveExport {
 public:
  // `writeAllowed` false: never writable, whatever the library announces.
  DriveExport(std::shared_ptr<DeviceSession> session, uint8_t virtualDrive,
              bool writeAllowed = true);

  const std::string& name() const { return name_; }
  std::string description() const;
  // Bytes of the current medium; while none is in, of the last one (requests fail meanwhile).
  uint64_t size() const;
  bool writable() const;
  // 0 or an errno value for the NBD client.
  int Read(void* buffer, uint32_t count, uint64_t offset);
  int Write(const void* buffer, uint32_t count, uint64_t offset);
  // An announcement for this drive arrived: what was read ahead belongs to the old medium.
  void MediumChanged(const Announcement& announcement);

 private:
  std::optional<Announcement> Current() const;
  int WriteAligned(const Announcement& drive, uint64_t first, uint32_t blocks, const uint8_t* data);

  const std::shared_ptr<DeviceSession> session_;
  const uint8_t virtualDrive_;
  const bool writeAllowed_;
  const std::string name_;
  ReadAhead readAhead_;
  // Unaligned writes read, patch and write whole blocks; they exclude every other write.
  std::shared_mutex writeLock_;
  mutable std::mutex sizeLock_;
  uint64_t lastSize_ = 0;
};

// Whether an announced drive may be written: the library offers it and it is no CD-ROM.
bool Writable(const Announcement& announcement);
// "CD-ROM", "removable disk", ... for the device kind of an announcement.
const char* DeviceKindName(uint8_t kind);
// "drive1" for virtual drive position 0, "drive2" for 1.
std::string ExportName(uint8_t virtualDrive);
std::string DescribeAnnouncement(const Announcement& announcement);

}  // namespace mirrane::device
