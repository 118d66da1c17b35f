#include "drives/opened_drive.h"

namespace mirrane {

RedirectedObject::RedirectedObject(const wchar_t* devicePath, platform::BlockDeviceSystem* devices)
    : devicePath_(devicePath ? devicePath : L""),
      devices_(devices ? devices : platform::BlockDeviceSystem::Default()) {}

RedirectedObject::~RedirectedObject() = default;

void RedirectedObject::Release() {
  if (volumeLocked_) Lock(LockMode::kUnlock);
  if (device_) Close();
}

ResultCode RedirectedObject::Lock(LockMode) {
  return code::kOk;
}

int RedirectedObject::CheckMedium() {
  return kMediumUnchanged;
}

std::unique_ptr<platform::BlockDevice> RedirectedObject::OpenDevice(
    const std::wstring& devicePath) {
  std::uint32_t error = 0;
  std::unique_ptr<platform::BlockDevice> device =
      devices_->Open(devicePath, platform::kGenericRead | platform::kGenericWrite,
                     platform::kFileShareRead | platform::kFileShareWrite, &error);
  openNotSupported_ = !device && error == platform::kErrorNotSupported;
  return device;
}

ResultCode RedirectedObject::LearnCapacity() {
  const ResultCode result = UpdateCapacity();
  if (result != code::kOk) return result;
  if (lastBlock_ == 0 || blockSize_ == 0) return code::kCannotOpenDrive;
  // No command could carry a block of a larger size.
  if (blockSize_ > kMaxBlockSize) return code::kDriveTypeNotSupported;
  return code::kOk;
}

ResultCode RedirectedObject::Open() {
  set_mediumChanging(false);
  device_ = OpenDevice(devicePath_);
  // What this system cannot serve at all (an image format it cannot read) says so.
  if (!device_) return openNotSupported_ ? code::kDriveTypeNotSupported : code::kCannotOpenDrive;
  const ResultCode result = LearnCapacity();
  if (result != code::kOk) return result;
  opened_ = true;
  return code::kOk;
}

ResultCode RedirectedObject::SwitchDevicePath(const std::wstring& devicePath) {
  if (!opened_ || !device_) return code::kDriveIoError;
  std::wstring path = devicePath;  // copied before anything changes
  // `other` holds the device not being served: first the new one, then the one it replaced.
  std::unique_ptr<platform::BlockDevice> other = OpenDevice(path);
  if (!other) return code::kCannotOpenDrive;
  const std::uint32_t previousBlockSize = blockSize_;
  const std::uint32_t previousLastBlock = lastBlock_;
  device_.swap(other);
  devicePath_.swap(path);
  const ResultCode result = LearnCapacity();
  if (result == code::kOk) {
    other->Close();
    return code::kOk;
  }
  device_->Close();
  device_.swap(other);
  devicePath_.swap(path);
  // The drive class learns again how it serves the device; should the device no longer answer,
  // its transfers fail as they would have before.
  if (UpdateCapacity() != code::kOk) {
    blockSize_ = previousBlockSize;
    lastBlock_ = previousLastBlock;
  }
  return result;
}

ResultCode RedirectedObject::Close() {
  if (device_) {
    device_->Close();
    device_.reset();
  }
  opened_ = false;
  return code::kOk;
}

}  // namespace mirrane
