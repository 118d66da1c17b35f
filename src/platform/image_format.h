// Disk image formats: their names, and how a file's own first and last bytes tell which one it
// holds (the signatures QEMU probes for).
#ifndef MIRRANE_PLATFORM_IMAGE_FORMAT_H_
#define MIRRANE_PLATFORM_IMAGE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace mirrane::platform {

enum class ImageFormat {
  kAuto,  // told by the file's header
  kRaw,   // the disk's bytes, as they are
  kQcow2,
  kQcow,
  kVmdk,
  kVhdx,
  kVpc,  // Virtual PC and Hyper-V's VHD
  kVdi,
  kQed,
};

// "auto", "raw", "qcow2", ...: the names QEMU gives them.
const char* ImageFormatName(ImageFormat format);
// The format of a name (case matters, as for QEMU); false for an unknown name.
bool ParseImageFormat(const std::string& name, ImageFormat* format);
// Every name ParseImageFormat takes, separated by `separator`.
std::string ImageFormatNames(const char* separator);

// How many bytes of the start and of the end DetectImageFormat wants to see.
inline constexpr std::size_t kImageHeadBytes = 512;
inline constexpr std::size_t kImageTailBytes = 512;

// The format whose signature `head` (the file's first bytes) or `tail` (its last 512 bytes,
// where a fixed VHD keeps its only copy of the footer) carries; kRaw when none does. Either may
// be shorter than asked for (a short file) or empty.
ImageFormat DetectImageFormat(const std::uint8_t* head, std::size_t headSize,
                              const std::uint8_t* tail, std::size_t tailSize);

// The format behind `path` read through the system's files: false with the system's reason in
// `lastError` when the file cannot be opened or read (a URL is raw without being read).
bool DetectImageFileFormat(const std::wstring& path, ImageFormat* format, std::uint32_t* lastError);
// The same, kRaw for a file that cannot be read.
ImageFormat DetectImageFileFormat(const std::wstring& path);

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_IMAGE_FORMAT_H_
