/*
 * Translates block requests for one virtual drive into session requests and the outcomes into
 * errno values, with 0 for success. Nothing about the drive is cached: each method fetches the
 * announcement anew through Current() and works on that one copy, so its checks and its size
 * arithmetic agree even if the medium changes meanwhile.
 */
#include "tools/mirrane-device/session_backend.h"

#include <cerrno>
#include <cstring>

#include "tools/mirrane-device/log.h"

namespace mirrane::device {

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

SessionBackend::SessionBackend(std::shared_ptr<DeviceSession> session, uint8_t virtualDrive)
    : session_(std::move(session)), virtualDrive_(virtualDrive) {}

std::optional<Announcement> SessionBackend::Current() const {
  return session_->Drive(virtualDrive_);
}

uint32_t SessionBackend::blockSize() const {
  auto drive = Current();
  // Callers get a nonzero size even without a usable drive; present() is what tells the two cases
  // apart.
  return drive && drive->blockSize != 0 ? drive->blockSize : 2048;
}

uint64_t SessionBackend::blockCount() const {
  auto drive = Current();
  return drive ? drive->blockCount() : 0;
}

bool SessionBackend::readOnly() const {
  auto drive = Current();
  return !drive || !Writable(*drive);
}

bool SessionBackend::present() const {
  auto drive = Current();
  // The connection is asked as well, since the geometry methods look at the announcement alone.
  return drive && !drive->noMedium() && drive->blockSize != 0 && session_->connected();
}

int SessionBackend::ReadBlocks(uint64_t first, uint32_t count, uint8_t* buffer) {
  auto drive = Current();
  if (!drive || drive->noMedium() || drive->blockSize == 0) return EIO;
  // The count travels as 16 bits, so 65536 would be cut to 0 by the cast below;
  // maxBlocksPerRequest() reports the same limit.
  if (count == 0 || count > 0xFFFF || first + count > drive->blockCount()) return EINVAL;
  ReadReply reply;
  if (!session_->Read(static_cast<uint32_t>(first), static_cast<uint16_t>(count), &reply)) {
    Log::Error("drive" + std::to_string(virtualDrive_ + 1) + ": read of " + std::to_string(count) +
               " blocks at " + std::to_string(first) + " failed: " + session_->error());
    return EIO;
  }
  const size_t expected = size_t{count} * drive->blockSize;
  // The reply must agree in status, count and size before anything is copied, so a failed read
  // leaves `buffer` untouched. For 16 blocks of 2048 bytes, exactly 32768 bytes are expected, and
  // `buffer` must have room for them.
  if (reply.status != 0 || reply.count != count || reply.data.size() != expected) {
    Log::Verbose("drive" + std::to_string(virtualDrive_ + 1) + ": read of " +
                 std::to_string(count) + " blocks at " + std::to_string(first) +
                 " answered with status " + std::to_string(reply.status));
    return EIO;
  }
  std::memcpy(buffer, reply.data.data(), expected);
  return 0;
}

int SessionBackend::WriteBlocks(uint64_t first, uint32_t count, const uint8_t* buffer) {
  auto drive = Current();
  if (!drive || drive->noMedium() || drive->blockSize == 0) return EIO;
  if (!Writable(*drive)) return EPERM;
  // A range past the end is ENOSPC here, where a read gives EINVAL. The read-only test comes
  // first, so a protected drive answers EPERM whatever the range.
  if (count == 0 || count > 0xFFFF || first + count > drive->blockCount()) return ENOSPC;
  uint8_t replyByte = 0;
  if (!session_->WriteRaw(static_cast<uint32_t>(first), static_cast<uint16_t>(count),
                          drive->blockSize, buffer, &replyByte)) {
    Log::Error("drive" + std::to_string(virtualDrive_ + 1) + ": write of " + std::to_string(count) +
               " blocks at " + std::to_string(first) + " failed: " + session_->error());
    return EIO;
  }
  // A completed exchange is not yet a completed write: only a reply byte of 1 counts as success.
  if (replyByte != 1) {
    Log::Verbose("drive" + std::to_string(virtualDrive_ + 1) + ": the library did not write " +
                 std::to_string(count) + " blocks at " + std::to_string(first));
    return EIO;
  }
  return 0;
}

}  // namespace mirrane::device
