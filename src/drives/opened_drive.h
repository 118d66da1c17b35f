// RedirectedObject: an opened local drive being served: its block size and capacity, its volume
// lock, the medium-change flag, its own re-entrant lock, and the guarded block transfer. The
// protocol and the connection lifecycle use only this interface; the drive classes fill it in.
#ifndef MIRRANE_DRIVES_OPENED_DRIVE_H_
#define MIRRANE_DRIVES_OPENED_DRIVE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result_code.h"
#include "base/scoped_hold.h"
#include "platform/block_device.h"
#include "platform/thread.h"

namespace mirrane {

// Values of CheckMedium.
enum MediumState : int { kMediumUnchanged = 0, kMediumRemoved = 1, kMediumInserted = 2 };

// What Lock does with the volume: take it from local use, or give it back.
enum class LockMode { kLock, kUnlock };

// The largest block size a drive may have: a pass-through command (where the drive takes SCSI
// commands) carries at least one block and carries at most 65536 bytes.
inline constexpr std::uint32_t kMaxBlockSize = 65536;

class RedirectedObject {
 public:
  // `devices` opens the device path; the operating system's devices unless a caller (an image
  // entry, a test) gives others. It must outlive the object.
  explicit RedirectedObject(const wchar_t* devicePath, platform::BlockDeviceSystem* devices =
                                                           platform::BlockDeviceSystem::Default());
  virtual ~RedirectedObject();
  RedirectedObject(const RedirectedObject&) = delete;
  RedirectedObject& operator=(const RedirectedObject&) = delete;

  // Unlocks the volume if it is locked, then closes the device.
  virtual void Release();
  virtual bool IsOpen() = 0;
  virtual ResultCode UpdateCapacity() = 0;
  // Locks the volume against local use, or unlocks it (dismounting it first when it was
  // locked). A lock that cannot be taken returns kLockFailed and leaves the volume unlocked;
  // whether to serve it anyway is the caller's decision. A failed unlock is no failure. A closed
  // device gives kDriveIoError.
  virtual ResultCode Lock(LockMode mode);
  // Transfers count × blockSize() bytes under the object's lock.
  virtual ResultCode ReadBlocks(std::uint32_t firstBlock, std::uint32_t count, void* buffer) = 0;
  virtual ResultCode WriteBlocks(std::uint32_t firstBlock, std::uint32_t count,
                                 const void* buffer) = 0;
  // The system file whose bytes from *offset on are exactly what ReadBlocks would give for
  // these blocks, for a transfer without a copy (sendfile); null where there is none (no image
  // file, a range past what the file holds as last learned). Asks the system for nothing: the
  // opened device keeps the file. The file stays open, on the file the blocks were in, while the
  // pointer is held, also through a medium change.
  virtual std::shared_ptr<const platform::SystemFile> SendableBlocks(std::uint32_t firstBlock,
                                                                     std::uint32_t count,
                                                                     std::uint64_t* offset) {
    (void)firstBlock, (void)count, (void)offset;
    return nullptr;
  }
  virtual int CheckMedium();
  virtual bool SupportsMediumChange() = 0;
  // The device kind sent to the device: 0 CD-ROM, 1 removable disk with floppy media, 2 other
  // removable disk or partition, 3 whole hard disk.
  virtual int GetDeviceKind() = 0;

  // Opens the device path and learns the capacity. Expects a closed object. kCannotOpenDrive
  // when it cannot be opened, kDriveTypeNotSupported when nothing on this system opens it (an
  // image format that this system cannot read).
  virtual ResultCode Open();
  // Closes the device when it is open; always 0.
  virtual ResultCode Close();
  // Serves another device path of the same device system (another image file) in place of the
  // open one. The new device is opened and its capacity learnt while the current one stays
  // open; only then is the current one closed. On failure (the codes of Open) the object serves
  // the current device as before. Expects an open object whose volume is unlocked; the caller
  // holds the lock.
  ResultCode SwitchDevicePath(const std::wstring& devicePath);
  // The devices this object opens its device path with.
  platform::BlockDeviceSystem* devices() const { return devices_; }
  // Holds of the object's re-entrant lock (base::ScopedHold); not held when a wait gave up.
  using Hold = base::ScopedHold<platform::RecursiveLock>;
  platform::RecursiveLock& lock() { return lock_; }
  // Waits for the lock at most `milliseconds`.
  Hold HoldLockWithin(std::uint32_t milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (!lock_.EnterBefore(deadline)) return Hold(nullptr);
    return Hold(lock_, Hold::Adopt{});
  }
  // A block transfer holds the lock through HoldForTransfer: while the flag given here is
  // raised (a connection being closed), a transfer waiting for the lock gives up instead of
  // waiting for the closing thread, which holds the lock until the worker has ended. Whoever
  // raises the flag calls WakeTransfers, so that a transfer waiting for the lock sees it at once.
  void SetTransferAbortFlag(const std::atomic<bool>* flag) { transferAbort_ = flag; }
  void WakeTransfers() { lock_.WakeWaiters(); }
  Hold HoldForTransfer() {
    if (!lock_.EnterUnless([this] {
          return transferAbort_ != nullptr && transferAbort_->load(std::memory_order_acquire);
        })) {
      return Hold(nullptr);
    }
    return Hold(lock_, Hold::Adopt{});
  }

  const std::wstring& devicePath() const { return devicePath_; }
  // Whether the opened device takes writes (an image may have opened for reading only).
  bool Writable() const { return device_ != nullptr && device_->Writable(); }
  // How the source behind the opened device fares (an image behind a connection).
  platform::SourceHealth Health() const {
    return device_ != nullptr ? device_->Health() : platform::SourceHealth{};
  }
  std::uint32_t blockSize() const { return blockSize_; }
  std::uint32_t lastBlock() const { return lastBlock_; }
  bool volumeLocked() const { return volumeLocked_; }
  bool mediumChanging() const { return mediumChanging_.load(std::memory_order_acquire); }
  void set_mediumChanging(bool value) { mediumChanging_.store(value, std::memory_order_release); }

 protected:
  // The opened device, or null while closed (INVALID_HANDLE_VALUE).
  platform::BlockDevice* device() const { return device_.get(); }

  platform::RecursiveLock lock_;
  std::wstring devicePath_;
  std::uint32_t blockSize_ = 0;
  std::uint32_t lastBlock_ = 0;
  bool volumeLocked_ = false;
  std::atomic<bool> mediumChanging_{false};
  bool opened_ = false;
  const std::atomic<bool>* transferAbort_ = nullptr;

 private:
  std::unique_ptr<platform::BlockDevice> OpenDevice(const std::wstring& devicePath);
  // Learns the capacity of the opened device and checks that it can be served.
  ResultCode LearnCapacity();

  platform::BlockDeviceSystem* devices_;
  std::unique_ptr<platform::BlockDevice> device_;
  bool openNotSupported_ = false;  // the last OpenDevice failed: nothing here can open it
};

}  // namespace mirrane

#endif  // MIRRANE_DRIVES_OPENED_DRIVE_H_
