// Images behind connections (POSIX): what PositionedFile::Open hands to libnbd instead of the
// file system, and the formats that qemu-nbd reads.
#ifndef MIRRANE_PLATFORM_POSIX_BLOCK_DEVICE_IMAGE_URL_H_
#define MIRRANE_PLATFORM_POSIX_BLOCK_DEVICE_IMAGE_URL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/block_device_image.h"

namespace mirrane::platform {

// nbd://, nbds://, nbd+unix://, nbds+unix://, http:// or https://.
bool IsImageUrl(const std::string& path);
bool IsHttpUrl(const std::string& path);

// A URL with its user name and password taken out ("http://user:secret@host/x" is
// "http://host/x", "user", "secret").
struct UrlParts {
  std::string url;
  std::string user;
  std::string password;
  bool hasPassword = false;
};
UrlParts SplitUrlCredentials(const std::string& url);

// Connects to the image at `url`: read-only for a web server (a writable open fails with
// ERROR_WRITE_PROTECT), writable for an NBD export that allows it (ERROR_WRITE_PROTECT for a
// read-only one). Null with the reason in `lastError` and `facts` when the server cannot be
// reached or does not answer within the connection's deadline.
std::unique_ptr<PositionedFile> OpenImageUrl(const std::string& url, bool writable,
                                             ImageFacts* facts, std::uint32_t* lastError);

// Serves the image file at the absolute `path`, of `format`, through a qemu-nbd of its own.
std::unique_ptr<PositionedFile> OpenQemuImage(const std::string& path, ImageFormat format,
                                              bool writable, ImageFacts* facts,
                                              std::uint32_t* lastError);

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_POSIX_BLOCK_DEVICE_IMAGE_URL_H_
