// The drive kinds: what all drives share (RedirectedDrive) and the four kinds of drive
// (RedirectedCdRomDrive, RedirectedRemovableDrive, RedirectedHardDrive,
// RedirectedHardDrivePartition), which differ in how they learn their capacity and move their
// blocks.
#ifndef MIRRANE_DRIVES_DRIVE_KINDS_H_
#define MIRRANE_DRIVES_DRIVE_KINDS_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "drives/opened_drive.h"

namespace mirrane {

class RedirectedDrive : public RedirectedObject {
 public:
  using RedirectedObject::RedirectedObject;

  bool IsOpen() override { return opened_; }
  ResultCode UpdateCapacity() override;
  ResultCode Lock(LockMode mode) override;
  ResultCode ReadBlocks(std::uint32_t firstBlock, std::uint32_t count, void* buffer) override;
  ResultCode WriteBlocks(std::uint32_t firstBlock, std::uint32_t count,
                         const void* buffer) override;
  std::shared_ptr<const platform::SystemFile> SendableBlocks(std::uint32_t firstBlock,
                                                             std::uint32_t count,
                                                             std::uint64_t* offset) override;
  int CheckMedium() override;

 protected:
  virtual ResultCode QueryCapacity() = 0;
  virtual bool ReadBlocksDirect(std::uint32_t firstBlock, std::uint32_t count, void* buffer) = 0;
  virtual bool WriteBlocksDirect(std::uint32_t firstBlock, std::uint32_t count,
                                 const void* buffer) = 0;
  virtual bool Dismount();
  virtual bool LockVolume(bool unlock);

  // Sources of capacity.
  ResultCode QueryGeometry(bool* useFileIoOut);
  ResultCode ReadCapacity();
  ResultCode QueryPartitionLength();
  // Methods of transfer. A device that offers plain block transfers moves its blocks through
  // them whatever the method (BlockRead, BlockWrite); the methods choose for the others.
  bool PassThroughRead(std::uint32_t firstBlock, std::uint32_t count, void* buffer);
  bool PassThroughWrite(std::uint32_t firstBlock, std::uint32_t count, const void* buffer);
  bool FileRead(std::uint32_t firstBlock, std::uint32_t count, void* buffer);
  bool FileWrite(std::uint32_t firstBlock, std::uint32_t count, const void* buffer);

 private:
  // Whether a transfer may go to the device at all (see ReadBlocks).
  bool TransferFits(std::uint32_t firstBlock, std::uint32_t count, bool write) const;
  ResultCode CheckTransfer(std::uint32_t firstBlock, std::uint32_t count, bool write) const;
  bool PassThrough(std::uint8_t operation, std::uint32_t firstBlock, std::uint32_t count,
                   std::uint8_t* buffer);
  // Plain block transfers. A read by file (`zerosPastEnd`) gives zeros for the blocks past the
  // drive's last, as a file read does; a read by SCSI command fails there.
  bool BlockRead(std::uint32_t firstBlock, std::uint32_t count, void* buffer, bool zerosPastEnd);
  bool BlockWrite(std::uint32_t firstBlock, std::uint32_t count, const void* buffer);
  // A transfer that failed because the medium may have changed: the drive gives that signal once,
  // so the next CheckMedium reports the change instead of the drive's later, ready answer.
  void NoteFailedTransfer();

  std::atomic<bool> mediumChangeMet_{false};
};

class RedirectedCdRomDrive final : public RedirectedDrive {
 public:
  using RedirectedDrive::RedirectedDrive;
  bool SupportsMediumChange() override { return true; }
  int GetDeviceKind() override { return 0; }

 protected:
  ResultCode QueryCapacity() override { return ReadCapacity(); }
  bool ReadBlocksDirect(std::uint32_t firstBlock, std::uint32_t count, void* buffer) override {
    return PassThroughRead(firstBlock, count, buffer);
  }
  bool WriteBlocksDirect(std::uint32_t, std::uint32_t, const void*) override { return false; }
};

class RedirectedRemovableDrive final : public RedirectedDrive {
 public:
  using RedirectedDrive::RedirectedDrive;
  bool SupportsMediumChange() override { return true; }
  int GetDeviceKind() override { return useFileIo_ ? 1 : 2; }
  bool useFileIo() const { return useFileIo_; }

 protected:
  ResultCode QueryCapacity() override;
  bool ReadBlocksDirect(std::uint32_t firstBlock, std::uint32_t count, void* buffer) override {
    return useFileIo_ ? FileRead(firstBlock, count, buffer)
                      : PassThroughRead(firstBlock, count, buffer);
  }
  bool WriteBlocksDirect(std::uint32_t firstBlock, std::uint32_t count,
                         const void* buffer) override {
    return useFileIo_ ? FileWrite(firstBlock, count, buffer)
                      : PassThroughWrite(firstBlock, count, buffer);
  }

 private:
  bool useFileIo_ = false;
};

class RedirectedHardDrive final : public RedirectedDrive {
 public:
  // A whole hard disk is never locked or dismounted: its volumes belong to the system. An image
  // file served as a hard disk has no such volumes and is locked like any other drive
  // (`lockable`).
  explicit RedirectedHardDrive(
      const wchar_t* devicePath,
      platform::BlockDeviceSystem* devices = platform::BlockDeviceSystem::Default(),
      bool lockable = false)
      : RedirectedDrive(devicePath, devices), lockable_(lockable) {}
  bool SupportsMediumChange() override { return false; }
  int GetDeviceKind() override { return 3; }

 protected:
  ResultCode QueryCapacity() override { return ReadCapacity(); }
  bool ReadBlocksDirect(std::uint32_t firstBlock, std::uint32_t count, void* buffer) override {
    return PassThroughRead(firstBlock, count, buffer);
  }
  bool WriteBlocksDirect(std::uint32_t firstBlock, std::uint32_t count,
                         const void* buffer) override {
    return PassThroughWrite(firstBlock, count, buffer);
  }
  bool Dismount() override { return lockable_ && RedirectedDrive::Dismount(); }
  bool LockVolume(bool unlock) override { return lockable_ && RedirectedDrive::LockVolume(unlock); }

 private:
  bool lockable_;
};

class RedirectedHardDrivePartition final : public RedirectedDrive {
 public:
  using RedirectedDrive::RedirectedDrive;
  bool SupportsMediumChange() override { return false; }
  int GetDeviceKind() override { return 2; }

 protected:
  ResultCode QueryCapacity() override;
  bool ReadBlocksDirect(std::uint32_t firstBlock, std::uint32_t count, void* buffer) override {
    return FileRead(firstBlock, count, buffer);
  }
  bool WriteBlocksDirect(std::uint32_t firstBlock, std::uint32_t count,
                         const void* buffer) override {
    return FileWrite(firstBlock, count, buffer);
  }
};

}  // namespace mirrane

#endif  // MIRRANE_DRIVES_DRIVE_KINDS_H_
