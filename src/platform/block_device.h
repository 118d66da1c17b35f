// The device interface of the drive classes. It keeps the Windows device model: a device is
// opened with access and sharing flags, and asked with DeviceIoControl-style requests that carry
// the Windows control codes and records, with positioned reads and writes and a last-error
// value. A device may also offer plain block transfers (BlockDevice::OffersBlockTransfers): its
// capacity, and reads and writes of whole blocks at a position, of any length; the drive classes
// then move their blocks through them instead of SCSI commands. Three adapters supply it: Win32
// (the requests go to DeviceIoControl unchanged; no block transfers, the drive classes send SCSI
// commands), POSIX (Linux block devices, with block transfers; the mapping is documented in
// posix/block_device_posix.cc) and image files (block_device_image.h, with block transfers). Tests
// use a scripted double.
#ifndef MIRRANE_PLATFORM_BLOCK_DEVICE_H_
#define MIRRANE_PLATFORM_BLOCK_DEVICE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mirrane::platform {

// Access and sharing flags of CreateFileW.
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kFileShareRead = 0x1u;
inline constexpr std::uint32_t kFileShareWrite = 0x2u;

// Control codes (winioctl.h, ntddscsi.h, ntddvol.h).
inline constexpr std::uint32_t kIoctlDiskGetDriveGeometry = 0x00070000u;
inline constexpr std::uint32_t kIoctlDiskGetPartitionInfo = 0x00074004u;
inline constexpr std::uint32_t kIoctlScsiPassThroughDirect = 0x0004D014u;
inline constexpr std::uint32_t kIoctlStorageCheckVerify = 0x002D4800u;
inline constexpr std::uint32_t kIoctlVolumeGetVolumeDiskExtents = 0x00560000u;
inline constexpr std::uint32_t kFsctlLockVolume = 0x00090018u;
inline constexpr std::uint32_t kFsctlUnlockVolume = 0x0009001Cu;
inline constexpr std::uint32_t kFsctlDismountVolume = 0x00090020u;

// Last-error values (winerror.h) that the adapters report.
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorWriteProtect = 19;
inline constexpr std::uint32_t kErrorNotReady = 21;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorSectorNotFound = 27;
inline constexpr std::uint32_t kErrorLockViolation = 33;
inline constexpr std::uint32_t kErrorHandleEof = 38;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorDiskFull = 112;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorSemTimeout = 121;
inline constexpr std::uint32_t kErrorNotLocked = 158;
inline constexpr std::uint32_t kErrorBusy = 170;
inline constexpr std::uint32_t kErrorMediaChanged = 1110;
inline constexpr std::uint32_t kErrorIoDevice = 1117;

// MEDIA_TYPE values the drive classes distinguish; every other value is a floppy format.
inline constexpr std::uint32_t kMediaUnknown = 0;
inline constexpr std::uint32_t kMediaF5_1Pt2_512 = 1;
inline constexpr std::uint32_t kMediaF3_1Pt44_512 = 2;
inline constexpr std::uint32_t kMediaF3_2Pt88_512 = 3;
inline constexpr std::uint32_t kMediaF3_720_512 = 5;
inline constexpr std::uint32_t kMediaF5_360_512 = 6;
inline constexpr std::uint32_t kRemovableMedia = 11;
inline constexpr std::uint32_t kFixedMedia = 12;

// Drive types of GetDriveTypeW.
inline constexpr unsigned kDriveUnknown = 0;
inline constexpr unsigned kDriveNoRootDir = 1;
inline constexpr unsigned kDriveRemovable = 2;
inline constexpr unsigned kDriveFixed = 3;
inline constexpr unsigned kDriveRemote = 4;
inline constexpr unsigned kDriveCdRom = 5;
inline constexpr unsigned kDriveRamDisk = 6;

// SCSI pass-through direction.
inline constexpr std::uint8_t kScsiIoctlDataOut = 0;
inline constexpr std::uint8_t kScsiIoctlDataIn = 1;
inline constexpr std::uint8_t kScsiIoctlDataUnspecified = 2;

// SCSI operation codes used by the drive classes and the adapters.
inline constexpr std::uint8_t kScsiTestUnitReady = 0x00;
inline constexpr std::uint8_t kScsiReadCapacity10 = 0x25;
inline constexpr std::uint8_t kScsiRead10 = 0x28;
inline constexpr std::uint8_t kScsiWrite10 = 0x2A;

// The records, laid out as the Windows driver interfaces publish them.
struct DISK_GEOMETRY {
  std::int64_t Cylinders;
  std::uint32_t MediaType;
  std::uint32_t TracksPerCylinder;
  std::uint32_t SectorsPerTrack;
  std::uint32_t BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);

struct PARTITION_INFORMATION {
  std::int64_t StartingOffset;
  std::int64_t PartitionLength;
  std::uint32_t HiddenSectors;
  std::uint32_t PartitionNumber;
  std::uint8_t PartitionType;
  std::uint8_t BootIndicator;
  std::uint8_t RecognizedPartition;
  std::uint8_t RewritePartition;
};
static_assert(sizeof(PARTITION_INFORMATION) == 32);

struct SCSI_PASS_THROUGH_DIRECT {
  std::uint16_t Length;
  std::uint8_t ScsiStatus;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
  std::uint8_t CdbLength;
  std::uint8_t SenseInfoLength;
  std::uint8_t DataIn;
  std::uint32_t DataTransferLength;
  std::uint32_t TimeOutValue;
  void* DataBuffer;
  std::uint32_t SenseInfoOffset;
  std::uint8_t Cdb[16];
};
static_assert(sizeof(void*) != 4 || sizeof(SCSI_PASS_THROUGH_DIRECT) == 44);
static_assert(sizeof(void*) != 8 || sizeof(SCSI_PASS_THROUGH_DIRECT) == 56);

struct DISK_EXTENT {
  std::uint32_t DiskNumber;
  std::int64_t StartingOffset;
  std::int64_t ExtentLength;
};
static_assert(sizeof(DISK_EXTENT) == 24);

struct VOLUME_DISK_EXTENTS {
  std::uint32_t NumberOfDiskExtents;
  DISK_EXTENT Extents[1];
};
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32);

// A source that is reconnected when it drops (an NBD server, the helper that reads a format):
// whether it is away now, and what its drops have cost.
struct SourceHealth {
  bool reconnects = false;            // a source of that kind
  bool lost = false;                  // away now; transfers wait for it
  bool gone = false;                  // did not come back within the wait; transfers fail
  std::uint32_t losses = 0;           // how often it went away
  std::uint32_t returns = 0;          // how often it came back
  std::uint64_t failedTransfers = 0;  // transfers that failed because it was away
};

// An opened device. Every call is synchronous. A failed call returns false and leaves its
// reason in LastError().
class BlockDevice {
 public:
  BlockDevice() = default;
  virtual ~BlockDevice() = default;
  BlockDevice(const BlockDevice&) = delete;
  BlockDevice& operator=(const BlockDevice&) = delete;

  // A DeviceIoControl request: `code` with its input and output records; `bytesReturned`
  // receives the size of the output produced.
  virtual bool Control(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                       std::uint32_t outputSize, std::uint32_t* bytesReturned) = 0;
  // A positioned read or write (SetFilePointerEx to `offset`, then one ReadFile or WriteFile).
  // A read at or past the end of the device succeeds with 0 bytes.
  virtual bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size,
                      std::uint32_t* bytesRead) = 0;
  virtual bool WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t size,
                       std::uint32_t* bytesWritten) = 0;
  // Closes the device; later calls fail with kErrorInvalidHandle. The destructor closes too.
  virtual bool Close() = 0;
  // The last-error value of the last failed call.
  virtual std::uint32_t LastError() const = 0;
  // The most data one SCSI pass-through command may carry.
  virtual std::uint32_t MaxPassThroughBytes() const { return 65536; }

  // Plain block transfers. A device that offers them answers BlockCapacity, ReadBlocks and
  // WriteBlocks; the others fail them with kErrorInvalidFunction, and their drives send SCSI
  // commands through Control.
  virtual bool OffersBlockTransfers() const { return false; }
  // The block size and the number of blocks (the last one may be partly past the end of what
  // holds them, and reads as zeros there). No medium: false with kErrorNotReady.
  virtual bool BlockCapacity(std::uint32_t* blockSize, std::uint64_t* blocks);
  // Reads or writes `length` bytes at `offset`, whole blocks inside the capacity, as one
  // transfer: all of it or a failure (kErrorSectorNotFound for a range past the last block). A
  // read gives zeros for the part of the last block past the end; a write may reach there only
  // with zeros (kErrorHandleEof otherwise), so that the device never grows. A device opened for
  // reading fails writes with kErrorWriteProtect.
  virtual bool ReadBlocks(std::uint64_t offset, void* buffer, std::uint32_t length);
  virtual bool WriteBlocks(std::uint64_t offset, const void* buffer, std::uint32_t length);

  // The system file under the device, for sending its bytes without passing through memory
  // (sendfile): a handle kept once per opened device, and the size the device last learned, by
  // which its reads go. Null where the device has no such file (a block device, an image
  // behind a connection, Windows). The handle is the device's own and is never closed by a
  // holder: it stays open, on the same file, as long as the last holder keeps the pointer, also
  // after the device is closed or its medium changed.
  virtual std::shared_ptr<const class SystemFile> SendableFile() const { return nullptr; }
  // Whether writes can reach what the device serves: false for a device (an image) that could
  // only be opened for reading.
  virtual bool Writable() const { return true; }
  // How the source behind the device fares (see SourceHealth); a local device has no such
  // source.
  virtual SourceHealth Health() const { return {}; }
};

// A system file handle (a POSIX descriptor) with the size of what it holds as last learned;
// the handle is closed when the last holder lets go. The size may be updated from any thread.
class SystemFile {
 public:
  SystemFile(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}
  ~SystemFile();
  SystemFile(const SystemFile&) = delete;
  SystemFile& operator=(const SystemFile&) = delete;

  std::intptr_t handle() const { return handle_; }
  std::uint64_t size() const { return size_.load(std::memory_order_acquire); }
  void set_size(std::uint64_t size) const { size_.store(size, std::memory_order_release); }
  // Whether [offset, offset + length) lies inside the size.
  bool Holds(std::uint64_t offset, std::uint64_t length) const {
    const std::uint64_t known = size();
    return offset <= known && length <= known - offset;
  }

 private:
  const std::intptr_t handle_;
  mutable std::atomic<std::uint64_t> size_;
};

// The last-error value of the device calls: one slot per thread, as the system keeps its own.
// Every adapter leaves the reason of a failed call here and answers LastError() from it.
std::uint32_t BlockDeviceLastError();
void SetBlockDeviceLastError(std::uint32_t error);

// Opens devices (CreateFileW with OPEN_EXISTING and FILE_ATTRIBUTE_NORMAL).
class BlockDeviceSystem {
 public:
  virtual ~BlockDeviceSystem() = default;
  // Null on failure, with the reason in `lastError` (when given).
  virtual std::unique_ptr<BlockDevice> Open(const std::wstring& path, std::uint32_t access,
                                            std::uint32_t share, std::uint32_t* lastError) = 0;

  // The operating system's devices.
  static BlockDeviceSystem* Default();
};

// Drive letters (GetDriveTypeW of a root path such as "C:\"). Systems without drive letters
// answer kDriveNoRootDir for every path.
unsigned GetDriveTypeOf(const wchar_t* rootPath);
bool HasDriveLetters();

// A block device as the system lists it (POSIX: /sys/block and its partitions).
struct BlockDeviceInfo {
  std::wstring name;        // kernel name: "sr0", "sdb", "sda1"
  std::wstring devicePath;  // "/dev/sda1"
  std::wstring disk;        // for a partition the kernel name of its disk, else empty
  std::uint64_t sizeBytes = 0;
  bool removable = false;
  bool cdRom = false;
  bool memoryDisk = false;  // ram, zram, brd: no medium worth sharing
  bool loop = false;
  bool loopBound = false;      // a loop device with a backing file
  bool deviceMapper = false;   // dm-N
  bool hasPartitions = false;  // a whole device with at least one partition
};
// The block devices under `sysBlockDirectory` (normally "/sys/block"), whole devices each
// followed by their partitions, in name order. Empty where the system has no such listing.
std::vector<BlockDeviceInfo> ListBlockDevices(const std::string& sysBlockDirectory);
// The listing's normal place, or an empty string where the system has none (Windows).
std::string DefaultBlockDeviceDirectory();

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_BLOCK_DEVICE_H_
