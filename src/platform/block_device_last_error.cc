#include "platform/block_device.h"

namespace mirrane::platform {
namespace {

thread_local std::uint32_t threadLastError = 0;

}  // namespace

std::uint32_t BlockDeviceLastError() {
  return threadLastError;
}

void SetBlockDeviceLastError(std::uint32_t error) {
  threadLastError = error;
}

// A device without plain block transfers (see OffersBlockTransfers).
bool BlockDevice::BlockCapacity(std::uint32_t*, std::uint64_t*) {
  SetBlockDeviceLastError(kErrorInvalidFunction);
  return false;
}

bool BlockDevice::ReadBlocks(std::uint64_t, void*, std::uint32_t) {
  SetBlockDeviceLastError(kErrorInvalidFunction);
  return false;
}

bool BlockDevice::WriteBlocks(std::uint64_t, const void*, std::uint32_t) {
  SetBlockDeviceLastError(kErrorInvalidFunction);
  return false;
}

}  // namespace mirrane::platform
