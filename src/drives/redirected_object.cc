#include "drives/redirected_object.h"

namespace mirrane {

RedirectedObject::RedirectedObject(const wchar_t* devicePath, platform::DeviceSystem* devices)
    : devicePath_(devicePath ? devicePath : L""),
      devices_(devices ? devices : platform::DeviceSystem::Default()) {}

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

ResultCode RedirectedObject::Open() {
  set_mediumChanging(false);
  device_ = devices_->Open(devicePath_, platform::kGenericRead | platform::kGenericWrite,
                           platform::kFileShareRead | platform::kFileShareWrite, nullptr);
  if (!device_) return code::kCannotOpenDrive;
  const ResultCode result = UpdateCapacity();
  if (result != code::kOk) return result;
  if (lastBlock_ == 0 || blockSize_ == 0) return code::kCannotOpenDrive;
  // No command could carry a block of a larger size.
  if (blockSize_ > kMaxBlockSize) return code::kDriveTypeNotSupported;
  opened_ = true;
  return code::kOk;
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
