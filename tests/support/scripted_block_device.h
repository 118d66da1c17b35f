// A scripted test double of the device interface: a medium in memory behind SCSI READ(10),
// WRITE(10) and READ CAPACITY(10), behind positioned reads and writes and, when it is told to
// offer them, behind plain block transfers (a block device or an image); scripted answers for
// the control codes; failures with a last-error value; and a log of every command it received.
// It opens any path (unless told to refuse) and is safe to use from several threads.
#ifndef MIRRANE_TESTS_SUPPORT_SCRIPTED_BLOCK_DEVICE_H_
#define MIRRANE_TESTS_SUPPORT_SCRIPTED_BLOCK_DEVICE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drives/drive_entry.h"
#include "drives/drive_kinds.h"
#include "platform/block_device.h"

namespace mirrane::testing {

class ScriptedBlockDevice : public platform::BlockDeviceSystem {
 public:
  struct Command {
    enum class Type { kOpen, kControl, kRead, kWrite, kClose, kBlockRead, kBlockWrite };
    Type type = Type::kOpen;
    std::wstring path;
    bool succeeded = false;
    // kOpen
    std::uint32_t access = 0;
    std::uint32_t share = 0;
    // kControl
    std::uint32_t code = 0;
    std::uint32_t inputSize = 0;
    std::uint32_t outputSize = 0;
    // kControl with kIoctlScsiPassThroughDirect: the record as received
    std::array<std::uint8_t, 16> cdb{};
    std::uint8_t cdbLength = 0;
    std::uint8_t dataIn = 0;
    std::uint32_t transferLength = 0;
    std::uint32_t timeout = 0;
    std::uint16_t recordLength = 0;
    // kRead, kWrite, kBlockRead, kBlockWrite
    std::uint64_t offset = 0;
    std::uint32_t length = 0;

    // For READ(10) and WRITE(10): the block address and count of the CDB.
    std::uint32_t cdbAddress() const;
    std::uint32_t cdbCount() const;
  };

  // A custom answer to a control code: fills the output and returns true, or sets
  // `lastError` and returns false.
  using Handler = std::function<bool(
      const std::wstring& path, const void* input, std::uint32_t inputSize, void* output,
      std::uint32_t outputSize, std::uint32_t* bytesReturned, std::uint32_t* lastError)>;

  ScriptedBlockDevice() = default;

  // The medium: `bytes` in blocks of `blockSize` (the size READ CAPACITY reports unless
  // SetReadCapacityData gives other data).
  void SetMedium(std::vector<std::uint8_t> bytes, std::uint32_t blockSize);
  // A medium of `blocks` blocks whose every byte is a function of its offset (PatternByte).
  void SetPatternMedium(std::uint32_t blocks, std::uint32_t blockSize);
  static std::uint8_t PatternByte(std::uint64_t offset);
  std::vector<std::uint8_t> Medium() const;

  void SetReadCapacityData(std::array<std::uint8_t, 8> data);
  void SetGeometry(std::uint32_t mediaType, std::int64_t cylinders, std::uint32_t tracks,
                   std::uint32_t sectors, std::uint32_t bytesPerSector);
  void SetPartitionLength(std::int64_t length);

  // Failures.
  void FailOpen(std::uint32_t lastError);
  void FailControl(std::uint32_t code, std::uint32_t lastError);
  void ClearFailure(std::uint32_t code);
  void FailScsi(std::uint8_t operation, std::uint32_t lastError);
  // Pass-through commands succeed but report this SCSI status (0 is GOOD).
  void SetScsiStatus(std::uint8_t status);
  // The devices it opens offer plain block transfers (platform::BlockDevice::OffersBlockTransfers):
  // the medium's capacity, and block reads and writes of it.
  void OfferBlockTransfers(bool offer);
  // The data transfer with this number (0 is the first READ(10), WRITE(10), positioned read,
  // positioned write or block transfer) fails.
  void FailTransfer(int number, std::uint32_t lastError);
  // Positioned reads and writes move at most this many bytes per call.
  void LimitTransfers(std::uint32_t maxBytes);
  // Positioned writes report success with 0 bytes written.
  void SetZeroByteWrites(bool zero);
  void SetMaxPassThroughBytes(std::uint32_t bytes);
  void SetHandler(std::uint32_t code, Handler handler);

  std::vector<Command> Log() const;
  void ClearLog();
  std::vector<Command> Controls(std::uint32_t code) const;
  std::vector<Command> ScsiCommands(std::uint8_t operation) const;
  std::vector<Command> OfType(Command::Type type) const;
  int openDevices() const;

  std::unique_ptr<platform::BlockDevice> Open(const std::wstring& path, std::uint32_t access,
                                              std::uint32_t share,
                                              std::uint32_t* lastError) override;

 private:
  class Handle;
  friend class Handle;

  bool Control(const std::wstring& path, std::uint32_t code, const void* input,
               std::uint32_t inputSize, void* output, std::uint32_t outputSize,
               std::uint32_t* bytesReturned, std::uint32_t* lastError);
  bool PassThrough(platform::SCSI_PASS_THROUGH_DIRECT& request, std::uint32_t* lastError);
  bool ReadAt(const std::wstring& path, std::uint64_t offset, void* buffer, std::uint32_t size,
              std::uint32_t* done, std::uint32_t* lastError);
  bool WriteAt(const std::wstring& path, std::uint64_t offset, const void* buffer,
               std::uint32_t size, std::uint32_t* done, std::uint32_t* lastError);
  bool offersBlockTransfers() const;
  bool BlockCapacity(std::uint32_t* blockSize, std::uint64_t* blocks, std::uint32_t* lastError);
  bool BlockTransfer(const std::wstring& path, bool write, std::uint64_t offset, void* buffer,
                     std::uint32_t length, std::uint32_t* lastError);
  void Closed(const std::wstring& path);
  bool TransferFails(std::uint32_t* lastError);
  std::uint32_t maxPassThroughBytes() const;

  mutable std::mutex mutex_;
  std::vector<std::uint8_t> medium_;
  std::uint32_t blockSize_ = 512;
  std::optional<std::array<std::uint8_t, 8>> capacityData_;
  std::optional<platform::DISK_GEOMETRY> geometry_;
  std::optional<std::int64_t> partitionLength_;
  std::optional<std::uint32_t> openFailure_;
  std::map<std::uint32_t, std::uint32_t> controlFailures_;
  std::map<std::uint8_t, std::uint32_t> scsiFailures_;
  std::map<std::uint32_t, Handler> handlers_;
  std::uint8_t scsiStatus_ = 0;
  int failTransferNumber_ = -1;
  std::uint32_t failTransferError_ = 0;
  int transfers_ = 0;
  std::uint32_t transferLimit_ = 0xFFFFFFFFu;
  bool zeroByteWrites_ = false;
  std::uint32_t maxPassThrough_ = 65536;
  bool offersBlockTransfers_ = false;
  std::vector<Command> log_;
  int openDevices_ = 0;
};

// An enumeration entry whose drive opens the scripted device: kind 0 a removable drive, 1 a
// partition, 2 a CD-ROM drive, 3 a whole hard disk. Works with every function that takes an
// entry (CDExtractionEstablishConnectionW, CDExtractionWriteImageW) in tests that link the drive
// classes. The device must outlive the entry and its drives.
class ScriptedEntry final : public RedirectableObject {
 public:
  ScriptedEntry(ScriptedBlockDevice* device, std::int32_t kind, std::wstring name = L"scripted")
      : RedirectableObject(std::move(name), kind, L"\\\\.\\Scripted:"), device_(device) {}

  RedirectableObject* Clone() const override {
    return new ScriptedEntry(device_, kind(), wideName());
  }
  std::unique_ptr<RedirectedObject> CreateRedirectedObject() const override {
    const wchar_t* path = devicePath().c_str();
    switch (kind()) {
      case 0:
        return std::make_unique<RedirectedRemovableDrive>(path, device_);
      case 1:
        return std::make_unique<RedirectedHardDrivePartition>(path, device_);
      case 2:
        return std::make_unique<RedirectedCdRomDrive>(path, device_);
      default:
        return std::make_unique<RedirectedHardDrive>(path, device_);
    }
  }

 private:
  ScriptedBlockDevice* device_;
};

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_SUPPORT_SCRIPTED_BLOCK_DEVICE_H_
