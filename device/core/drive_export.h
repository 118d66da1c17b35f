// One virtual drive as an NBD export: byte ranges of NBD requests become block reads and writes
// on the connection of the library that announced the drive. The geometry follows the latest
// announcement, so that a medium change is seen at the next request; while no medium is
// announced (kind 255), or once the export has ended, every transfer fails with EIO. While the
// library is away, requests wait for it (see LibraryLink) and are sent again when it returns.
//
// Thread rules: Read, Write and the queries from any number of threads at once (nbdkit's worker
// threads); MediumChanged from the share's watcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "device/core/device_records.h"
#include "device/core/device_session.h"
#include "device/core/library_link.h"
#include "device/core/medium_record.h"
#include "device/core/read_ahead.h"

namespace mirrane::device {

class DriveExport {
 public:
  // `writeAllowed` false: never writable, whatever the library announces.
  DriveExport(std::shared_ptr<DeviceSession> session, uint8_t virtualDrive,
              bool writeAllowed = true, ExportWaitSettings settings = {});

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

  LibraryLink& link() { return link_; }
  // The medium as the device knows it, to tell it from another when a library returns.
  MediumRecord& medium() { return medium_; }
  const LibraryLink& link() const { return link_; }
  // Requests being served now, and when the last one ended: the library is idle when none is.
  int requestsInProgress() const { return inProgress_.load(); }
  WaitClock::time_point lastRequestEnded() const;

 private:
  enum class Outcome { kDone, kFailed, kLost };
  // Runs `transfer` on the library's session until it is done or fails for a reason other than
  // a lost connection; a lost connection waits for the library's return (bounded) and tries
  // again. 0 or an errno value.
  template <typename Transfer>
  int Serve(Transfer transfer);
  // Whether a failed exchange on `session` means the connection is lost (rather than an answer
  // of the library); a session that can no longer be trusted is closed so that it counts so.
  static bool SessionLost(DeviceSession& session);
  std::optional<Announcement> Current() const;
  Outcome WriteAligned(ReadAhead& readAhead, const Announcement& drive, uint64_t first,
                       uint32_t blocks, const uint8_t* data);

  const uint8_t virtualDrive_;
  const bool writeAllowed_;
  const std::string name_;
  LibraryLink link_;
  MediumRecord medium_;
  std::atomic<int> inProgress_{0};
  std::atomic<WaitClock::rep> lastEnded_;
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
