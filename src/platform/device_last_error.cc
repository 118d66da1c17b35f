#include "platform/device.h"

namespace mirrane::platform {
namespace {

thread_local std::uint32_t threadLastError = 0;

}  // namespace

std::uint32_t DeviceLastError() {
  return threadLastError;
}

void SetDeviceLastError(std::uint32_t error) {
  threadLastError = error;
}

// A device without plain block transfers (see OffersBlockTransfers).
bool Device::BlockCapacity(std::uint32_t*, std::uint64_t*) {
  SetDeviceLastError(kErrorInvalidFunction);
  return false;
}

bool Device::ReadBlocks(std::uint64_t, void*, std::uint32_t) {
  SetDeviceLastError(kErrorInvalidFunction);
  return false;
}

bool Device::WriteBlocks(std::uint64_t, const void*, std::uint32_t) {
  SetDeviceLastError(kErrorInvalidFunction);
  return false;
}

}  // namespace mirrane::platform
