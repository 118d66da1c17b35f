/*
 * Keeps one last-error value per thread, so a failure on one thread leaves others' alone.
 */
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

}  // namespace mirrane::platform
