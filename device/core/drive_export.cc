#include "device/core/drive_export.h"

#include <cerrno>
#include <cstring>

#include "device/core/log.h"

namespace mirrane::device {
namespace {

uint64_t MediumBytes(const Announcement& drive) {
  return drive.blockCount() * drive.blockSize;
}

// "drive1 (peer)" for the log.
std::string Who(const std::string& name, const DeviceSession& session) {
  return name + " (" + session.handshake().peer + ")";
}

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
  return "drive" + std::to_string(virtualDrive + 1);
}

std::string DescribeAnnouncement(const Announcement& announcement) {
  if (announcement.noMedium()) return "no medium";
  return std::string(DeviceKindName(announcement.deviceKind)) + ", " +
         std::to_string(announcement.blockCount()) + " blocks of " +
         std::to_string(announcement.blockSize) + " bytes" +
         (Writable(announcement) ? ", writable" : ", read-only");
}

DriveExport::DriveExport(std::shared_ptr<DeviceSession> session, uint8_t virtualDrive,
                         bool writeAllowed, ExportWaitSettings settings)
    : virtualDrive_(virtualDrive),
      writeAllowed_(writeAllowed),
      name_(ExportName(virtualDrive)),
      link_(std::move(session), settings),
      lastEnded_(WaitClock::now().time_since_epoch().count()) {
  if (auto drive = Current(); Usable(drive)) lastSize_ = MediumBytes(*drive);
}

std::optional<Announcement> DriveExport::Current() const {
  return link_.session()->Drive(virtualDrive_);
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

WaitClock::time_point DriveExport::lastRequestEnded() const {
  return WaitClock::time_point(WaitClock::duration(lastEnded_.load()));
}

void DriveExport::MediumChanged(const Announcement& announcement) {
  link_.ClearReadAhead();
  if (announcement.noMedium() || announcement.blockSize == 0) return;
  std::lock_guard<std::mutex> hold(sizeLock_);
  lastSize_ = MediumBytes(announcement);
}

bool DriveExport::SessionLost(DeviceSession& session) {
  if (!session.connected()) return true;
  if (session.error().empty()) return false;
  // The stream failed or fell out of step; its receiver ends soon. Closing it now makes the
  // loss certain, so that the request waits for a return instead of failing.
  session.Close();
  return true;
}

template <typename Transfer>
int DriveExport::Serve(Transfer transfer) {
  const WaitClock::time_point deadline = WaitClock::now() + link_.settings().requestWait;
  inProgress_.fetch_add(1);
  struct Ended {
    DriveExport* drive;
    ~Ended() {
      drive->lastEnded_.store(WaitClock::now().time_since_epoch().count());
      drive->inProgress_.fetch_sub(1);
    }
  } ended{this};
  for (;;) {
    const WaitClock::time_point asked = WaitClock::now();
    const std::optional<LibraryLink::Binding> binding = link_.Acquire(deadline);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(WaitClock::now() - asked);
    if (waited.count() > 0) link_.NoteWait(waited);
    if (!binding) {
      Log::Verbose(name_ + ": a request fails: " +
                   (link_.state() == LibraryLink::State::kEnded
                        ? std::string("the export has ended")
                        : "no library within " + std::to_string(waited.count()) + " ms"));
      return EIO;
    }
    if (waited.count() >= 1000) {
      Log::Verbose(name_ + ": a request waited " + std::to_string(waited.count()) +
                   " ms for the library");
    }
    const auto drive = binding->session->Drive(virtualDrive_);
    if (!Usable(drive)) return EIO;
    int error = EIO;
    switch (transfer(*binding, *drive, &error)) {
      case Outcome::kDone:
        return 0;
      case Outcome::kFailed:
        return error;
      case Outcome::kLost:
        // Sent again on the session that comes back (writes of the same data do no harm).
        link_.Lost(binding->session);
        break;
    }
  }
}

int DriveExport::Read(void* buffer, uint32_t count, uint64_t offset) {
  return Serve([&](const LibraryLink::Binding& binding, const Announcement& drive, int* error) {
    if (count == 0) return Outcome::kDone;
    const uint64_t blockSize = drive.blockSize;
    if (offset + count > MediumBytes(drive)) return Outcome::kFailed;
    const uint64_t first = offset / blockSize;
    const uint64_t end = (offset + count + blockSize - 1) / blockSize;
    const auto blocks = static_cast<uint32_t>(end - first);
    auto* out = static_cast<uint8_t*>(buffer);
    if (offset % blockSize == 0 && count % blockSize == 0) {
      // Straight into nbdkit's buffer.
      if (binding.readAhead->Read(drive, first, blocks, out)) return Outcome::kDone;
    } else {
      std::unique_ptr<uint8_t[]> whole(new uint8_t[blocks * blockSize]);
      if (binding.readAhead->Read(drive, first, blocks, whole.get())) {
        std::memcpy(out, whole.get() + offset % blockSize, count);
        return Outcome::kDone;
      }
    }
    if (SessionLost(*binding.session)) return Outcome::kLost;
    Log::Verbose(Who(name_, *binding.session) + ": read of " + std::to_string(count) +
                 " bytes at " + std::to_string(offset) + " failed");
    *error = EIO;
    return Outcome::kFailed;
  });
}

DriveExport::Outcome DriveExport::WriteAligned(ReadAhead& readAhead, const Announcement& drive,
                                               uint64_t first, uint32_t blocks,
                                               const uint8_t* data) {
  uint8_t replyByte = 0;
  if (!readAhead.Write(drive, first, blocks, data, &replyByte)) return Outcome::kLost;
  if (replyByte != 1) {
    Log::Verbose(name_ + ": the library did not write " + std::to_string(blocks) + " blocks at " +
                 std::to_string(first));
    return Outcome::kFailed;
  }
  return Outcome::kDone;
}

int DriveExport::Write(const void* buffer, uint32_t count, uint64_t offset) {
  // The mark of the attempt before, when a loss interrupted it.
  uint64_t lostMark = 0;
  return Serve([&](const LibraryLink::Binding& binding, const Announcement& drive, int* error) {
    if (!writeAllowed_ || !Writable(drive)) {
      *error = EPERM;
      return Outcome::kFailed;
    }
    if (count == 0) return Outcome::kDone;
    const uint64_t blockSize = drive.blockSize;
    if (offset + count > MediumBytes(drive)) {
      *error = ENOSPC;
      return Outcome::kFailed;
    }
    const uint64_t first = offset / blockSize;
    const uint64_t end = (offset + count + blockSize - 1) / blockSize;
    const auto blocks = static_cast<uint32_t>(end - first);
    const auto* in = static_cast<const uint8_t*>(buffer);
    Outcome outcome = Outcome::kFailed;
    uint64_t mark = 0;
    if (offset % blockSize == 0 && count % blockSize == 0) {
      std::shared_lock<std::shared_mutex> hold(writeLock_);
      mark = medium_.BeginWrite(first, blocks, in, lostMark);
      outcome = WriteAligned(*binding.readAhead, drive, first, blocks, in);
    } else {
      // Whole blocks around the bytes: read, patch, write back, with no other write in between.
      std::unique_lock<std::shared_mutex> hold(writeLock_);
      std::unique_ptr<uint8_t[]> whole(new uint8_t[blocks * blockSize]);
      if (!binding.readAhead->Read(drive, first, blocks, whole.get())) {
        outcome = SessionLost(*binding.session) ? Outcome::kLost : Outcome::kFailed;
      } else {
        std::memcpy(whole.get() + offset % blockSize, in, count);
        mark = medium_.BeginWrite(first, blocks, whole.get(), lostMark);
        outcome = WriteAligned(*binding.readAhead, drive, first, blocks, whole.get());
      }
    }
    if (outcome == Outcome::kLost && !SessionLost(*binding.session)) outcome = Outcome::kFailed;
    if (outcome == Outcome::kLost) {
      lostMark = mark != 0 ? mark : lostMark;
    } else {
      medium_.EndWrite(mark, outcome == Outcome::kDone);
      if (mark == 0) medium_.EndWrite(lostMark, false);
    }
    if (outcome == Outcome::kFailed) {
      Log::Verbose(name_ + ": write of " + std::to_string(count) + " bytes at " +
                   std::to_string(offset) + " failed");
    }
    return outcome;
  });
}

}  // namespace mirrane::device
