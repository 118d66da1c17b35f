/*
 * Turns a byte range of a request into whole blocks and passes them to the read-ahead, which reads
 * and writes alike go through. Each request takes one copy of the announcement at its start and
 * computes with it alone, so bounds, block size and block numbers agree even when another
 * announcement arrives midway. The size last known is kept under a lock of its own, so asking for
 * it does not wait for a running write.
 */
#include "device/nbdkit-plugin/drive_export.h"

#include <cerrno>
#include <cstring>

#include "device/nbdkit-plugin/log.h"

namespace mirrane::device {
namespace {

uint64_t MediumBytes(const Announcement& drive) {
  return drive.blockCount() * drive.blockSize;
}

// "drive1 (peer)" for the log.
std::string Who(const std::string& name, const DeviceSession& session) {
  return name + " (" + session.handshake().peer + ")";
}

// Read and Write divide by the block size, so a drive announced with block size 0 is turned away
// here like one without a medium.
bool Usable(const std::optional<Announcement>& drive) {
  return drive && !drive->noMedium() && drive->blockSize != 0;
}

}  // namespace

bool Writable(const Announcement& announcement) {
  return !announcement.readOnly && announcement.deviceKind != 0 && !announcement.noMedium();
}

const char* DeviceKindName(uint8_t kind) {
  switch (kind) {
    case 0:
      return "CD-ROM";
    case 1:
      return "removable disk (floppy)";
    case 2:
      return "removable disk";
    case 3:
      return "hard disk";
    case kKindNoMedium:
      return "no medium";
    default:
      return "unknown kind";
  }
}

std::string ExportName(uint8_t virtualDrive) {
  // The sum is an int, so position 255 gives "drive256" and does not wrap to 0.
  return "drive" + std::to_string(virtualDrive + 1);
}

std::string DescribeAnnouncement(const Announcement& announcement) {
  if (announcement.noMedium()) return "no medium";
  return std::string(DeviceKindName(announcement.deviceKind)) + ", " +
         std::to_string(announcement.blockCount()) + " blocks of " +
         std::to_string(announcement.blockSize) + " bytes" +
         (Writable(announcement) ? ", writable" : ", read-only");
}

// session_ is declared before readAhead_ and so takes its copy before the parameter is moved from;
// swapping the two members would leave session_ empty.
DriveExport::DriveExport(std::shared_ptr<DeviceSession> session, uint8_t virtualDrive,
                         bool writeAllowed)
    : session_(session),
      virtualDrive_(virtualDrive),
      writeAllowed_(writeAllowed),
      name_(ExportName(virtualDrive)),
      readAhead_(std::move(session)) {
  // Without a usable medium the size stays 0 until MediumChanged brings one.
  if (auto drive = Current(); Usable(drive)) lastSize_ = MediumBytes(*drive);
}

std::optional<Announcement> DriveExport::Current() const {
  return session_->Drive(virtualDrive_);
}

std::string DriveExport::description() const {
  auto drive = Current();
  return "virtual drive " + std::to_string(virtualDrive_ + 1) +
         (drive ? ": " + DescribeAnnouncement(*drive) : "");
}

uint64_t DriveExport::size() const {
  std::lock_guard<std::mutex> hold(sizeLock_);
  return lastSize_;
}

bool DriveExport::writable() const {
  auto drive = Current();
  return writeAllowed_ && drive && Writable(*drive);
}

void DriveExport::MediumChanged(const Announcement& announcement) {
  // Dropped before the early return, so that a medium going out clears it too; lastSize_ then
  // keeps the former size.
  readAhead_.Clear();
  if (announcement.noMedium() || announcement.blockSize == 0) return;
  std::lock_guard<std::mutex> hold(sizeLock_);
  lastSize_ = MediumBytes(announcement);
}

int DriveExport::Read(void* buffer, uint32_t count, uint64_t offset) {
  const auto drive = Current();
  if (!Usable(drive) || !session_->connected()) return EIO;
  // Tested after the medium, so an empty read still fails with EIO when none is in.
  if (count == 0) return 0;
  const uint64_t blockSize = drive->blockSize;
  if (offset + count > MediumBytes(*drive)) return EIO;
  const uint64_t first = offset / blockSize;
  // Rounded up to take in the last block touched. With 512-byte blocks, 1000 bytes at 700 give
  // first 1 and end 2211 / 512 = 4: three blocks, with the wanted bytes starting 188 into them.
  const uint64_t end = (offset + count + blockSize - 1) / blockSize;
  const auto blocks = static_cast<uint32_t>(end - first);
  auto* out = static_cast<uint8_t*>(buffer);
  if (offset % blockSize == 0 && count % blockSize == 0) {
    // Straight into nbdkit's buffer.
    if (readAhead_.Read(*drive, first, blocks, out)) return 0;
  } else {
    std::unique_ptr<uint8_t[]> whole(new uint8_t[blocks * blockSize]);
    if (readAhead_.Read(*drive, first, blocks, whole.get())) {
      std::memcpy(out, whole.get() + offset % blockSize, count);
      return 0;
    }
  }
  Log::Verbose(Who(name_, *session_) + ": read of " + std::to_string(count) + " bytes at " +
               std::to_string(offset) + " failed" +
               (session_->error().empty() ? "" : ": " + session_->error()));
  return EIO;
}

// Takes no lock itself: the caller holds writeLock_, shared or exclusive. The data must be whole
// blocks. Success needs both an exchange that worked and a reply byte of 1; the byte starts at 0,
// so a reply that leaves it alone counts as not written.
int DriveExport::WriteAligned(const Announcement& drive, uint64_t first, uint32_t blocks,
                              const uint8_t* data) {
  uint8_t replyByte = 0;
  if (!readAhead_.Write(drive, first, blocks, data, &replyByte)) {
    Log::Limited("failed writes", true,
                 Who(name_, *session_) + ": write of " + std::to_string(blocks) + " blocks at " +
                     std::to_string(first) + " failed: " + session_->error());
    return EIO;
  }
  if (replyByte != 1) {
    Log::Verbose(Who(name_, *session_) + ": the library did not write " + std::to_string(blocks) +
                 " blocks at " + std::to_string(first));
    return EIO;
  }
  return 0;
}

int DriveExport::Write(const void* buffer, uint32_t count, uint64_t offset) {
  const auto drive = Current();
  if (!Usable(drive) || !session_->connected()) return EIO;
  if (!writeAllowed_ || !Writable(*drive)) return EPERM;
  if (count == 0) return 0;
  const uint64_t blockSize = drive->blockSize;
  if (offset + count > MediumBytes(*drive)) return ENOSPC;
  const uint64_t first = offset / blockSize;
  const uint64_t end = (offset + count + blockSize - 1) / blockSize;
  const auto blocks = static_cast<uint32_t>(end - first);
  const auto* in = static_cast<const uint8_t*>(buffer);
  if (offset % blockSize == 0 && count % blockSize == 0) {
    // Aligned writes replace whole blocks and need nothing read first, so they may run side by
    // side; the shared hold only keeps them out of a read-patch-write.
    std::shared_lock<std::shared_mutex> hold(writeLock_);
    return WriteAligned(*drive, first, blocks, in);
  }
  // Whole blocks around the bytes: read, patch, write back, with no other write in between.
  std::unique_lock<std::shared_mutex> hold(writeLock_);
  std::unique_ptr<uint8_t[]> whole(new uint8_t[blocks * blockSize]);
  if (!readAhead_.Read(*drive, first, blocks, whole.get())) return EIO;
  // With 512-byte blocks, 100 bytes at 1000 touch blocks 1 and 2: 1024 bytes are read, those from
  // 488 to 587 replaced, and both blocks written back.
  std::memcpy(whole.get() + offset % blockSize, in, count);
  return WriteAligned(*drive, first, blocks, whole.get());
}

}  // namespace mirrane::device
