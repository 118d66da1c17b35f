// Images behind URLs (POSIX): what PositionedFile::Open hands to libnbd instead of the file
// system.
#ifndef MIRRANE_PLATFORM_POSIX_DEVICE_IMAGE_URL_H_
#define MIRRANE_PLATFORM_POSIX_DEVICE_IMAGE_URL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/device_image.h"

namespace mirrane::platform {

// nbd://, nbds://, nbd+unix://, nbds+unix://, http:// or https://.
bool IsImageUrl(const std::string& path);
bool IsHttpUrl(const std::string& path);

// Connects to the image at `url`, read-only (a writable open fails with ERROR_WRITE_PROTECT).
// Null with the reason in `lastError` when the server cannot be reached or does not answer
// within the connection's deadline.
std::unique_ptr<PositionedFile> OpenImageUrl(const std::string& url, bool writable,
                                             std::uint32_t* lastError);

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_POSIX_DEVICE_IMAGE_URL_H_
