/*
 * Tells disk image formats apart by the signatures in their bytes, and converts formats to and
 * from names through one shared table. Detection by path opens the file read-only, gathers its
 * head and, if the file is long enough, its tail, and hands both to a check that works on memory
 * alone. That check can therefore also judge a header that is not yet on disk, as HeaderStaysRaw
 * does before a write.
 */
#include <cstring>
#include <memory>
#include <vector>

#include "platform/block_device_image.h"
#include "platform/image_format.h"

namespace mirrane::platform {
namespace {

struct Named {
  ImageFormat format;
  const char* name;
};

constexpr Named kNames[] = {
    {ImageFormat::kAuto, "auto"}, {ImageFormat::kRaw, "raw"},   {ImageFormat::kQcow2, "qcow2"},
    {ImageFormat::kQcow, "qcow"}, {ImageFormat::kVmdk, "vmdk"}, {ImageFormat::kVhdx, "vhdx"},
    {ImageFormat::kVpc, "vpc"},   {ImageFormat::kVdi, "vdi"},   {ImageFormat::kQed, "qed"},
};

// The size test comes first, so a short or empty buffer is never read past its end. The explicit
// length lets a signature contain a zero byte, as "QED\0" does.
bool Has(const std::uint8_t* data, std::size_t size, std::size_t at, const char* text,
         std::size_t length) {
  return size >= at + length && std::memcmp(data + at, text, length) == 0;
}

// Widening each byte before its shift keeps a top byte of 0x80 or more out of the sign bit of int.
// Bytes 00 00 00 03 give 3.
std::uint32_t BigEndian32(const std::uint8_t* data) {
  return (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
         (std::uint32_t{data[2]} << 8) | data[3];
}

}  // namespace

const char* ImageFormatName(ImageFormat format) {
  for (const Named& named : kNames) {
    if (named.format == format) return named.name;
  }
  return "raw";
}

// The match is exact and case-sensitive; an unknown name leaves `format` untouched.
bool ParseImageFormat(const std::string& name, ImageFormat* format) {
  for (const Named& named : kNames) {
    if (name == named.name) {
      *format = named.format;
      return true;
    }
  }
  return false;
}

std::string ImageFormatNames(const char* separator) {
  std::string names;
  for (const Named& named : kNames) {
    if (!names.empty()) names += separator;
    names += named.name;
  }
  return names;
}

// The first matching signature wins. The tail may be null when its size is 0, since the size test
// then skips it and also keeps `tailSize - 512` from wrapping. A QFI header with version 0 matches
// neither qcow format and falls through to the later tests.
ImageFormat DetectImageFormat(const std::uint8_t* head, std::size_t headSize,
                              const std::uint8_t* tail, std::size_t tailSize) {
  if (Has(head, headSize, 0, "QFI\xfb", 4) && headSize >= 8) {
    const std::uint32_t version = BigEndian32(head + 4);
    if (version == 1) return ImageFormat::kQcow;
    if (version >= 2) return ImageFormat::kQcow2;
  }
  if (Has(head, headSize, 0, "QED\0", 4)) return ImageFormat::kQed;
  if (Has(head, headSize, 0, "vhdxfile", 8)) return ImageFormat::kVhdx;
  if (Has(head, headSize, 0, "conectix", 8)) return ImageFormat::kVpc;
  // A VDI's signature 0xbeda107f, little-endian, follows its 64-byte text.
  if (Has(head, headSize, 64, "\x7f\x10\xda\xbe", 4)) return ImageFormat::kVdi;
  // Sparse VMDK extents (VMware's and ESX's COW), or a descriptor file.
  if (Has(head, headSize, 0, "KDMV", 4) || Has(head, headSize, 0, "COWD", 4) ||
      Has(head, headSize, 0, "# Disk DescriptorFile", 21)) {
    return ImageFormat::kVmdk;
  }
  // A fixed VHD is the disk followed by its footer alone.
  if (tailSize >= 512 && Has(tail, tailSize, tailSize - 512, "conectix", 8)) {
    return ImageFormat::kVpc;
  }
  return ImageFormat::kRaw;
}

bool DetectImageFileFormat(const std::wstring& path, ImageFormat* format,
                           std::uint32_t* lastError) {
  *format = ImageFormat::kRaw;
  // An image behind a URL is not opened here: it succeeds as raw.
  if (NamesImageUrl(path)) return true;
  std::uint32_t error = 0;
  std::unique_ptr<PositionedFile> file = PositionedFile::Open(path, false, &error);
  auto failed = [lastError](std::uint32_t reason) {
    if (lastError) *lastError = reason;
    return false;
  };
  if (!file) return failed(error);
  auto readAt = [&file](std::uint64_t offset, std::vector<std::uint8_t>* bytes) {
    std::size_t filled = 0;
    while (filled < bytes->size()) {
      std::uint32_t done = 0;
      if (!file->ReadAt(offset + filled, bytes->data() + filled,
                        static_cast<std::uint32_t>(bytes->size() - filled), &done)) {
        return false;
      }
      if (done == 0) break;
      filled += done;
    }
    // Dropping the unfilled bytes keeps a short file's zero padding from being taken for its
    // contents.
    bytes->resize(filled);
    return true;
  };
  std::vector<std::uint8_t> head(kImageHeadBytes);
  if (!readAt(0, &head)) return failed(file->LastError());
  std::uint64_t size = 0;
  if (!file->Size(&size)) return failed(file->LastError());
  std::vector<std::uint8_t> tail;
  // A shorter file would make the offset below wrap around; its tail stays empty instead.
  if (size >= kImageTailBytes) {
    tail.resize(kImageTailBytes);
    if (!readAt(size - kImageTailBytes, &tail)) return failed(file->LastError());
  }
  *format = DetectImageFormat(head.data(), head.size(), tail.data(), tail.size());
  return true;
}

// A failure also gives raw, so a caller that must tell the two apart needs the other overload.
ImageFormat DetectImageFileFormat(const std::wstring& path) {
  ImageFormat format = ImageFormat::kRaw;
  DetectImageFileFormat(path, &format, nullptr);
  return format;
}

}  // namespace mirrane::platform
