// Helpers shared by the POSIX device adapters.
#ifndef MIRRANE_PLATFORM_POSIX_BLOCK_DEVICE_POSIX_H_
#define MIRRANE_PLATFORM_POSIX_BLOCK_DEVICE_POSIX_H_

#include <cstdint>
#include <string>

namespace mirrane::platform {

// The Windows last-error value that stands for an errno value.
std::uint32_t WindowsErrorFromErrno(int error);
// A wide path as the system's file name, byte for byte (WideToFileNameUnits); empty when the
// path has no exact narrow form.
std::string NarrowPath(const std::wstring& path);

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_POSIX_BLOCK_DEVICE_POSIX_H_
