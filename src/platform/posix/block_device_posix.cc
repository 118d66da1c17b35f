// Devices on Linux. The drive classes speak the Windows device model; this adapter translates
// the few requests they use. The whole mapping, in one place:
//
//   CreateFileW(path, access, share)   open(2) of the block device (O_RDWR for GENERIC_WRITE,
//                                      else O_RDONLY). A device that refuses writing (a CD-ROM
//                                      drive, a write-protected medium) is opened for reading and
//                                      its writes fail. O_NONBLOCK while opening, so that an
//                                      empty CD-ROM drive opens (its capacity then fails, as on
//                                      Windows). A share mode without read and write sharing
//                                      adds O_EXCL.
//   block transfers (BlockDevice::ReadBlocks, WriteBlocks, BlockCapacity)
//                                      pread / pwrite of the whole range, BLKSSZGET and
//                                      BLKGETSIZE64 (block_device_image.h, ReadStoreBlocks), on
//                                      every device but a CD-ROM drive that takes SCSI commands:
//                                      there READ CAPACITY(10) and READ(10) go through SG_IO in
//                                      pieces of 64 KiB, because only the command's sense data
//                                      tells a swapped disc (UNIT ATTENTION, medium changed ->
//                                      ERROR_MEDIA_CHANGED), which a read of the block device
//                                      reports as a plain I/O error, and a read of the block
//                                      device may be answered from the page cache of the disc
//                                      before. Its writes (none: a CD-ROM is served for reading)
//                                      would go through pwrite.
//   IOCTL_SCSI_PASS_THROUGH_DIRECT     SG_IO where the device takes SCSI commands (sr, sd, sg:
//                                      SG_GET_VERSION_NUM answers). The CDB, direction, length,
//                                      buffer and time-out go over unchanged; ScsiStatus and the
//                                      residual come back in the record. A command that does not
//                                      end with GOOD status fails, with the last error taken from
//                                      the sense data (NOT READY -> ERROR_NOT_READY, UNIT
//                                      ATTENTION / medium changed -> ERROR_MEDIA_CHANGED, DATA
//                                      PROTECT -> ERROR_WRITE_PROTECT, otherwise
//                                      ERROR_IO_DEVICE). Devices without SCSI (loop, virtio,
//                                      NVMe, device-mapper) refuse it (ERROR_INVALID_FUNCTION).
//   IOCTL_DISK_GET_DRIVE_GEOMETRY      BLKSSZGET (BytesPerSector), BLKGETSIZE64 and HDIO_GETGEO
//                                      (heads and sectors; 1 and 1 where it is not answered);
//                                      Cylinders = sectors / (heads x sectors per track). Media
//                                      type: a floppy format for the floppy driver (major 2) and
//                                      for a removable device of exactly a floppy's size,
//                                      RemovableMedia for other removable devices, FixedMedia
//                                      otherwise. A device of size 0 fails with ERROR_NOT_READY.
//   IOCTL_DISK_GET_PARTITION_INFO      BLKGETSIZE64 (PartitionLength); start and number from
//                                      /sys/dev/block/MAJ:MIN/{start,partition}.
//   IOCTL_STORAGE_CHECK_VERIFY         CDROM_DRIVE_STATUS on CD-ROM drives (CDS_DISC_OK is
//                                      success, anything else ERROR_NOT_READY); TEST UNIT READY
//                                      through SG_IO on other SCSI devices; elsewhere success
//                                      while the device has a size.
//   FSCTL_LOCK_VOLUME                  a second open with O_EXCL, held until the unlock: it fails
//                                      (ERROR_ACCESS_DENIED) while the device is mounted, used by
//                                      the system or claimed exclusively by another holder, and
//                                      keeps others from mounting or claiming it while held.
//   FSCTL_UNLOCK_VOLUME                closes that descriptor (ERROR_NOT_LOCKED when none).
//   FSCTL_DISMOUNT_VOLUME              nothing is unmounted (the lock already guarantees that
//                                      nothing is mounted): fsync and BLKFLSBUF, so that local
//                                      readers see what the remote device wrote.
//   SetFilePointerEx + ReadFile/WriteFile   pread / pwrite at the offset.
//   CloseHandle                        close(2), after an fsync when pwrite wrote anything
//                                      since the last fsync (a write sits in the page cache
//                                      until then).
//   GetLastError                       errno mapped by WindowsErrorFromErrno below.
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/byte_order.h"
#include "platform/block_device.h"
#include "platform/block_device_image.h"
#include "platform/code_page.h"
#include "platform/fault_injection.h"
#include "platform/posix/block_device_posix.h"

namespace mirrane::platform {

using faults::Call;

std::uint32_t WindowsErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EROFS:
      return kErrorWriteProtect;
    case ENOMEDIUM:
      return kErrorNotReady;
    case EBUSY:
      return kErrorBusy;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENOSPC:
      return kErrorDiskFull;
    case ENOTTY:
    case EOPNOTSUPP:
      return kErrorInvalidFunction;
    case ETIMEDOUT:
      return kErrorSemTimeout;
    default:
      return kErrorIoDevice;
  }
}

std::string NarrowPath(const std::wstring& path) {
  if (path.empty()) return {};
  const int length = static_cast<int>(path.size());
  const int needed = WideToFileNameUnits(path.c_str(), length, nullptr, 0);
  if (needed <= 0) return {};
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  if (WideToFileNameUnits(path.c_str(), length, narrow.data(), needed) != needed) return {};
  return narrow;
}

namespace {

constexpr std::uint32_t kScsiTimeoutSeconds = 10;
constexpr std::uint32_t kScsiPieceBytes = 65536;

std::string ReadSysAttribute(dev_t device, const char* attribute) {
  const std::string path = "/sys/dev/block/" + std::to_string(major(device)) + ":" +
                           std::to_string(minor(device)) + "/" + attribute;
  std::ifstream in(path);
  std::string value;
  if (in) std::getline(in, value);
  return value;
}

std::uint32_t FloppyMediaForSize(std::uint64_t size) {
  switch (size) {
    case 1474560:
      return kMediaF3_1Pt44_512;
    case 737280:
      return kMediaF3_720_512;
    case 2949120:
      return kMediaF3_2Pt88_512;
    case 1228800:
      return kMediaF5_1Pt2_512;
    case 368640:
      return kMediaF5_360_512;
    default:
      return kMediaUnknown;
  }
}

class PosixBlockDevice final : public BlockDevice, private BlockStore {
 public:
  PosixBlockDevice(int fd, std::string path, bool writable, bool scsi, const struct stat& st)
      : fd_(fd), path_(std::move(path)), writable_(writable), scsi_(scsi), st_(st) {
    int status = ::ioctl(fd_, CDROM_DRIVE_STATUS, CDSL_CURRENT);
    cdRom_ = status >= 0 && status != CDS_NO_INFO;
  }
  ~PosixBlockDevice() override { Close(); }

  bool Control(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
               std::uint32_t outputSize, std::uint32_t* bytesReturned) override {
    if (faults::Injected(Call::kDeviceControl)) return false;
    if (bytesReturned) *bytesReturned = 0;
    if (fd_ < 0) return Fail(kErrorInvalidHandle);
    switch (code) {
      case kIoctlScsiPassThroughDirect: {
        if (input == nullptr || inputSize < sizeof(SCSI_PASS_THROUGH_DIRECT)) {
          return Fail(kErrorInvalidParameter);
        }
        if (!scsi_) return Fail(kErrorInvalidFunction);
        SCSI_PASS_THROUGH_DIRECT request;
        std::memcpy(&request, input, sizeof request);
        std::uint32_t error = 0;
        const bool ok = SendScsi(request, &error);
        if (output != nullptr && outputSize >= sizeof request) {
          std::memcpy(output, &request, sizeof request);
          if (bytesReturned) *bytesReturned = sizeof request;
        }
        return ok || Fail(error);
      }
      case kIoctlDiskGetDriveGeometry:
        return Geometry(output, outputSize, bytesReturned);
      case kIoctlDiskGetPartitionInfo:
        return PartitionInfo(output, outputSize, bytesReturned);
      case kIoctlStorageCheckVerify:
        return CheckVerify();
      case kFsctlLockVolume: {
        if (lockFd_ >= 0) return true;
        int fd = ::open(path_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return Fail(errno == EBUSY ? kErrorAccessDenied : WindowsErrorFromErrno(errno));
        lockFd_ = fd;
        return true;
      }
      case kFsctlUnlockVolume:
        if (lockFd_ < 0) return Fail(kErrorNotLocked);
        ::close(lockFd_);
        lockFd_ = -1;
        return true;
      case kFsctlDismountVolume:
        if (Sync()) written_ = false;
        ::ioctl(fd_, BLKFLSBUF, 0);
        return true;
      default:
        return Fail(kErrorInvalidFunction);
    }
  }

  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size,
              std::uint32_t* bytesRead) override {
    if (faults::Injected(Call::kDeviceRead)) return false;
    *bytesRead = 0;
    if (fd_ < 0) return Fail(kErrorInvalidHandle);
    ssize_t n;
    do {
      n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(WindowsErrorFromErrno(errno));
    *bytesRead = static_cast<std::uint32_t>(n);
    return true;
  }

  bool WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t size,
               std::uint32_t* bytesWritten) override {
    if (faults::Injected(Call::kDeviceWrite)) return false;
    *bytesWritten = 0;
    if (fd_ < 0) return Fail(kErrorInvalidHandle);
    if (!writable_) return Fail(kErrorWriteProtect);
    ssize_t n;
    do {
      n = ::pwrite(fd_, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(WindowsErrorFromErrno(errno));
    *bytesWritten = static_cast<std::uint32_t>(n);
    if (n > 0) written_ = true;
    return true;
  }

  bool Close() override {
    if (faults::Injected(Call::kDeviceClose)) return false;
    if (fd_ < 0) return Fail(kErrorInvalidHandle);
    const bool synced = !written_ || Sync();
    const int error = errno;
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    ::close(fd_);
    fd_ = -1;
    written_ = false;
    return synced || Fail(WindowsErrorFromErrno(error));
  }

  std::uint32_t LastError() const override { return BlockDeviceLastError(); }

  bool OffersBlockTransfers() const override { return true; }

  bool BlockCapacity(std::uint32_t* blockSize, std::uint64_t* blocks) override {
    if (fd_ < 0) return Fail(kErrorInvalidHandle);
    if (ScsiDisc()) {
      if (faults::Injected(Call::kDeviceControl)) return false;
      std::uint8_t data[8] = {};
      SCSI_PASS_THROUGH_DIRECT request = ScsiRequest(kScsiReadCapacity10, sizeof data, data);
      std::uint32_t error = 0;
      if (SendScsi(request, &error)) {
        if (request.ScsiStatus != 0 || request.DataTransferLength != sizeof data) {
          return Fail(kErrorNotReady);
        }
        *blocks = std::uint64_t{base::GetBigEndian32(data)} + 1;
        *blockSize = base::GetBigEndian32(data + 4);
        discBlockSize_ = *blockSize;
        return true;
      }
      // A node that answers the SCSI generic version but refuses SG_IO itself is read as a
      // block device.
      if (scsi_) return Fail(error);
    }
    std::uint32_t error = 0;
    return StoreCapacity(*this, blockSize, blocks, &error) || Fail(error);
  }

  bool ReadBlocks(std::uint64_t offset, void* buffer, std::uint32_t length) override {
    if (fd_ < 0) return Fail(kErrorInvalidHandle);
    std::uint32_t error = 0;
    if (ScsiDisc()) {
      if (faults::Injected(Call::kDeviceRead)) return false;
      if (ReadDisc(offset, static_cast<std::uint8_t*>(buffer), length, &error)) return true;
      if (scsi_) return Fail(error);
    }
    return ReadStoreBlocks(*this, offset, buffer, length, &error) || Fail(error);
  }

  bool WriteBlocks(std::uint64_t offset, const void* buffer, std::uint32_t length) override {
    if (fd_ < 0) return Fail(kErrorInvalidHandle);
    std::uint32_t error = 0;
    return WriteStoreBlocks(*this, offset, buffer, length, &error) || Fail(error);
  }

 private:
  bool Fail(std::uint32_t error) {
    SetBlockDeviceLastError(error);
    return false;
  }

  bool Sync() {
    int result;
    do {
      result = ::fsync(fd_);
    } while (result != 0 && errno == EINTR);
    return result == 0;
  }

  // A CD-ROM drive that takes SCSI commands: its blocks go through SG_IO (see the mapping).
  bool ScsiDisc() const { return cdRom_ && scsi_; }

  static SCSI_PASS_THROUGH_DIRECT ScsiRequest(std::uint8_t operation, std::uint32_t length,
                                              void* buffer) {
    SCSI_PASS_THROUGH_DIRECT request{};
    request.Length = sizeof request;
    request.CdbLength = 10;
    request.DataIn = kScsiIoctlDataIn;
    request.DataTransferLength = length;
    request.TimeOutValue = kScsiTimeoutSeconds;
    request.DataBuffer = buffer;
    request.Cdb[0] = operation;
    return request;
  }

  // READ(10) of the disc's blocks in pieces of at most 64 KiB, in blocks of the size the last
  // READ CAPACITY told (a range past the disc's end is refused by the drive).
  bool ReadDisc(std::uint64_t offset, std::uint8_t* buffer, std::uint32_t length,
                std::uint32_t* error) {
    const std::uint32_t blockSize = discBlockSize_;
    if (blockSize == 0 || offset % blockSize != 0 || length % blockSize != 0 ||
        offset / blockSize + length / blockSize > 0x100000000ull) {
      *error = blockSize == 0 ? kErrorNotReady : kErrorInvalidParameter;
      return false;
    }
    std::uint64_t address = offset / blockSize;
    std::uint32_t remaining = length / blockSize;
    const std::uint32_t perCommand = std::max<std::uint32_t>(1, kScsiPieceBytes / blockSize);
    while (remaining > 0) {
      const std::uint32_t n = std::min(perCommand, remaining);
      SCSI_PASS_THROUGH_DIRECT request = ScsiRequest(kScsiRead10, n * blockSize, buffer);
      base::PutBigEndian32(request.Cdb + 2, static_cast<std::uint32_t>(address));
      request.Cdb[7] = static_cast<std::uint8_t>(n >> 8);
      request.Cdb[8] = static_cast<std::uint8_t>(n);
      if (!SendScsi(request, error)) return false;
      if (request.ScsiStatus != 0 || request.DataTransferLength != n * blockSize) {
        *error = kErrorIoDevice;
        return false;
      }
      address += n;
      buffer += std::size_t{n} * blockSize;
      remaining -= n;
    }
    return true;
  }

  bool SendScsi(SCSI_PASS_THROUGH_DIRECT& request, std::uint32_t* error) {
    unsigned char sense[32] = {};
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.cmd_len = request.CdbLength;
    header.cmdp = request.Cdb;
    header.dxfer_len = request.DataTransferLength;
    header.dxferp = request.DataBuffer;
    header.dxfer_direction = request.DataTransferLength == 0      ? SG_DXFER_NONE
                             : request.DataIn == kScsiIoctlDataIn ? SG_DXFER_FROM_DEV
                                                                  : SG_DXFER_TO_DEV;
    header.timeout = (request.TimeOutValue == 0 ? 60u : request.TimeOutValue) * 1000u;
    header.sbp = sense;
    header.mx_sb_len = sizeof sense;
    int result;
    do {
      result = ::ioctl(fd_, SG_IO, &header);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
      if (errno == ENOTTY) scsi_ = false;
      *error = WindowsErrorFromErrno(errno);
      return false;
    }
    request.ScsiStatus = header.status;
    if (header.resid > 0 &&
        static_cast<std::uint32_t>(header.resid) <= request.DataTransferLength) {
      request.DataTransferLength -= static_cast<std::uint32_t>(header.resid);
    }
    if ((header.info & SG_INFO_OK_MASK) == SG_INFO_OK) return true;
    if (header.host_status == 0x03) {  // DID_TIME_OUT
      *error = kErrorSemTimeout;
      return false;
    }
    *error = ErrorFromSense(sense, header.sb_len_wr);
    return false;
  }

  static std::uint32_t ErrorFromSense(const unsigned char* sense, int length) {
    if (length < 3) return kErrorIoDevice;
    int key;
    int asc = 0;
    const int format = sense[0] & 0x7F;
    if (format == 0x72 || format == 0x73) {
      key = sense[1] & 0x0F;
      asc = sense[2];
    } else {
      key = sense[2] & 0x0F;
      if (length > 12) asc = sense[12];
    }
    switch (key) {
      case 0x02:
        return kErrorNotReady;
      case 0x06:
        return asc == 0x28 ? kErrorMediaChanged : kErrorIoDevice;
      case 0x07:
        return kErrorWriteProtect;
      default:
        return kErrorIoDevice;
    }
  }

  bool Size(std::uint64_t* size) {
    if (S_ISBLK(st_.st_mode)) {
      if (::ioctl(fd_, BLKGETSIZE64, size) != 0) return Fail(WindowsErrorFromErrno(errno));
      return true;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(WindowsErrorFromErrno(errno));
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
  }

  std::uint32_t SectorSize() {
    int sectorSize = 0;
    if (S_ISBLK(st_.st_mode) && ::ioctl(fd_, BLKSSZGET, &sectorSize) == 0 && sectorSize > 0) {
      return static_cast<std::uint32_t>(sectorSize);
    }
    return 512;
  }

  bool Geometry(void* output, std::uint32_t outputSize, std::uint32_t* bytesReturned) {
    if (output == nullptr || outputSize < sizeof(DISK_GEOMETRY)) {
      return Fail(kErrorInsufficientBuffer);
    }
    std::uint64_t size = 0;
    if (!Size(&size)) return false;
    if (size == 0) return Fail(kErrorNotReady);
    const std::uint32_t sectorSize = SectorSize();
    std::uint32_t heads = 1;
    std::uint32_t sectors = 1;
    struct hd_geometry geo {};
    if (::ioctl(fd_, HDIO_GETGEO, &geo) == 0 && geo.heads != 0 && geo.sectors != 0) {
      heads = geo.heads;
      sectors = geo.sectors;
    }
    DISK_GEOMETRY geometry{};
    geometry.Cylinders = static_cast<std::int64_t>(size / sectorSize / (heads * sectors));
    geometry.TracksPerCylinder = heads;
    geometry.SectorsPerTrack = sectors;
    geometry.BytesPerSector = sectorSize;
    geometry.MediaType = kFixedMedia;
    if (S_ISBLK(st_.st_mode)) {
      const bool floppyDriver = major(st_.st_rdev) == 2;
      const std::uint32_t floppy = FloppyMediaForSize(size);
      if (floppyDriver) {
        geometry.MediaType = floppy != kMediaUnknown ? floppy : kMediaF3_1Pt44_512;
      } else if (Removable()) {
        geometry.MediaType = floppy != kMediaUnknown ? floppy : kRemovableMedia;
      }
    }
    std::memcpy(output, &geometry, sizeof geometry);
    if (bytesReturned) *bytesReturned = sizeof geometry;
    return true;
  }

  bool Removable() {
    if (ReadSysAttribute(st_.st_rdev, "removable") == "1") return true;
    // A partition's removable flag is its disk's.
    return ReadSysAttribute(st_.st_rdev, "../removable") == "1";
  }

  bool PartitionInfo(void* output, std::uint32_t outputSize, std::uint32_t* bytesReturned) {
    if (output == nullptr || outputSize < sizeof(PARTITION_INFORMATION)) {
      return Fail(kErrorInsufficientBuffer);
    }
    std::uint64_t size = 0;
    if (!Size(&size)) return false;
    if (size == 0) return Fail(kErrorNotReady);
    PARTITION_INFORMATION partition{};
    partition.PartitionLength = static_cast<std::int64_t>(size);
    if (S_ISBLK(st_.st_mode)) {
      const std::string start = ReadSysAttribute(st_.st_rdev, "start");
      const std::string number = ReadSysAttribute(st_.st_rdev, "partition");
      if (!start.empty()) {
        const std::uint64_t sectors = std::strtoull(start.c_str(), nullptr, 10);
        partition.StartingOffset = static_cast<std::int64_t>(sectors * 512);
        partition.HiddenSectors = static_cast<std::uint32_t>(sectors);
      }
      if (!number.empty()) {
        partition.PartitionNumber =
            static_cast<std::uint32_t>(std::strtoul(number.c_str(), nullptr, 10));
      }
    }
    partition.RecognizedPartition = 1;
    std::memcpy(output, &partition, sizeof partition);
    if (bytesReturned) *bytesReturned = sizeof partition;
    return true;
  }

  bool CheckVerify() {
    if (cdRom_) {
      const int status = ::ioctl(fd_, CDROM_DRIVE_STATUS, CDSL_CURRENT);
      if (status == CDS_DISC_OK) return true;
      if (status >= 0 && status != CDS_NO_INFO) return Fail(kErrorNotReady);
    }
    if (scsi_) {
      SCSI_PASS_THROUGH_DIRECT request{};
      request.Length = sizeof request;
      request.CdbLength = 6;
      request.DataIn = kScsiIoctlDataUnspecified;
      request.TimeOutValue = 10;
      request.Cdb[0] = kScsiTestUnitReady;
      std::uint32_t error = 0;
      if (SendScsi(request, &error)) return true;
      if (scsi_) return Fail(error);
    }
    std::uint64_t size = 0;
    if (!Size(&size)) return false;
    return size != 0 || Fail(kErrorNotReady);
  }

  // The store of the block transfers.
  bool StoreReadAt(std::uint64_t offset, void* buffer, std::uint32_t size,
                   std::uint32_t* done) override {
    return ReadAt(offset, buffer, size, done);
  }
  bool StoreWriteAt(std::uint64_t offset, const void* buffer, std::uint32_t size,
                    std::uint32_t* done) override {
    return WriteAt(offset, buffer, size, done);
  }
  bool StoreSize(std::uint64_t* size) override { return Size(size); }
  std::uint32_t StoreBlockSize() override { return SectorSize(); }
  bool StoreWritable() override { return writable_; }
  std::uint32_t StoreLastError() override { return BlockDeviceLastError(); }

  int fd_;
  int lockFd_ = -1;
  std::string path_;
  bool writable_;
  bool written_ = false;  // by pwrite since the last fsync
  std::atomic<bool> scsi_;
  bool cdRom_ = false;
  std::uint32_t discBlockSize_ = 0;  // of a SCSI disc, from its last READ CAPACITY
  struct stat st_;
};

class PosixBlockDeviceSystem final : public BlockDeviceSystem {
 public:
  std::unique_ptr<BlockDevice> Open(const std::wstring& path, std::uint32_t access,
                                    std::uint32_t share, std::uint32_t* lastError) override {
    if (faults::Injected(Call::kDeviceOpen, lastError)) return nullptr;
    auto fail = [&](std::uint32_t error) -> std::unique_ptr<BlockDevice> {
      if (lastError) *lastError = error;
      return nullptr;
    };
    const std::string name = NarrowPath(path);
    if (name.empty()) return fail(kErrorFileNotFound);
    int flags = O_CLOEXEC | O_NONBLOCK;
    if ((share & (kFileShareRead | kFileShareWrite)) == 0) flags |= O_EXCL;
    bool writable = (access & kGenericWrite) != 0;
    int fd = ::open(name.c_str(), flags | (writable ? O_RDWR : O_RDONLY));
    if (fd < 0 && writable && (errno == EROFS || errno == EACCES)) {
      writable = false;
      fd = ::open(name.c_str(), flags | O_RDONLY);
    }
    if (fd < 0) return fail(WindowsErrorFromErrno(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) {
      ::close(fd);
      return fail(kErrorInvalidParameter);
    }
    const int fileFlags = ::fcntl(fd, F_GETFL);
    if (fileFlags >= 0) ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
    int version = 0;
    const bool scsi = ::ioctl(fd, SG_GET_VERSION_NUM, &version) == 0 && version >= 30000;
    return std::make_unique<PosixBlockDevice>(fd, name, writable, scsi, st);
  }
};

}  // namespace

BlockDeviceSystem* BlockDeviceSystem::Default() {
  static PosixBlockDeviceSystem system;
  return &system;
}

unsigned GetDriveTypeOf(const wchar_t*) {
  return kDriveNoRootDir;
}
bool HasDriveLetters() {
  return false;
}

}  // namespace mirrane::platform
