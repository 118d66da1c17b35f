/*
 * Builds the list of drives that can be shared and turns an entry into the object that serves it.
 * EnumerateDrives asks a DriveProbe about the letters A to Z, gathers the physical disks behind
 * the fixed volumes in a bit mask, and then adds the block devices that the probe lists. An entry
 * carries a name, a kind and a device path, from which CreateRedirectedObject makes the matching
 * drive. Image entries also pass a device system chosen by medium and format, and that system
 * later tells an image drive from a real one.
 */
#include "drives/drive_enumeration.h"

#include <cstring>
#include <cwchar>

#include "drives/drive_kinds.h"
#include "platform/block_device_image.h"
#include "platform/code_page.h"

// Members are initialised in the order of their declaration, so narrowName_ reads wideName before
// the next initialiser moves it away. Declaring wideName_ first would convert a moved-from string.
RedirectableObject::RedirectableObject(std::wstring wideName, std::int32_t kind,
                                       std::wstring devicePath)
    : narrowName_(mirrane::WideToNarrow(wideName.c_str())),
      wideName_(std::move(wideName)),
      kind_(kind),
      devicePath_(std::move(devicePath)) {}

RedirectableObject::~RedirectableObject() = default;

namespace mirrane {
namespace {

std::wstring LetterName(wchar_t letter) {
  // The braces make a string of two characters. Parentheses would select the constructor that
  // takes a count, and the letter C (67) would give 67 colons.
  return std::wstring{letter, L':'};
}
std::wstring LetterPath(wchar_t letter) {
  // For the letter C this is \\.\C: without a backslash at the end, which names the volume itself
  // and not its root directory.
  return std::wstring(L"\\\\.\\") + letter + L":";
}

// The format must hold exactly one %d. The longest text built here, the PhysicalDrive path, takes
// at most 28 characters, so it fits the buffer with its NUL.
std::wstring NumberedName(const wchar_t* format, std::int32_t number) {
  wchar_t text[64];
  std::swprintf(text, 64, format, number);
  return text;
}

}  // namespace

unsigned DriveProbe::DriveType(const wchar_t* rootPath) const {
  return platform::GetDriveTypeOf(rootPath);
}

platform::BlockDeviceSystem* DriveProbe::Devices() const {
  return platform::BlockDeviceSystem::Default();
}

std::vector<platform::BlockDeviceInfo> DriveProbe::BlockDevices() const {
  const std::string directory = platform::DefaultBlockDeviceDirectory();
  if (directory.empty()) return {};
  return platform::ListBlockDevices(directory);
}

// The probe is built at the first call, once even when several threads arrive together, and the
// reference stays valid afterwards.
const DriveProbe& DriveProbe::System() {
  static const DriveProbe probe;
  return probe;
}

RedirectableDriveWithLetter::RedirectableDriveWithLetter(wchar_t letter, std::int32_t kind)
    : RedirectableObject(LetterName(letter), kind, LetterPath(letter)), letter_(letter) {}

// The copy is rebuilt from the letter alone, since name, kind and path follow from it. The caller
// owns the returned object.
RedirectableObject* RedirectableRemovable::Clone() const {
  return new RedirectableRemovable(letter());
}
std::unique_ptr<RedirectedObject> RedirectableRemovable::CreateRedirectedObject() const {
  return std::make_unique<RedirectedRemovableDrive>(devicePath().c_str());
}

RedirectableObject* RedirectablePartition::Clone() const {
  return new RedirectablePartition(letter());
}
std::unique_ptr<RedirectedObject> RedirectablePartition::CreateRedirectedObject() const {
  return std::make_unique<RedirectedHardDrivePartition>(devicePath().c_str());
}

RedirectableObject* RedirectableCdRom::Clone() const {
  return new RedirectableCdRom(letter());
}
std::unique_ptr<RedirectedObject> RedirectableCdRom::CreateRedirectedObject() const {
  return std::make_unique<RedirectedCdRomDrive>(devicePath().c_str());
}

RedirectableObject* RedirectableHardDriveByLetter::Clone() const {
  return new RedirectableHardDriveByLetter(letter());
}
// The path is the same letter path that RedirectablePartition uses; only the drive class makes
// this entry the whole disk.
std::unique_ptr<RedirectedObject> RedirectableHardDriveByLetter::CreateRedirectedObject() const {
  return std::make_unique<RedirectedHardDrive>(devicePath().c_str());
}

// The name counts from 1 and the path from 0: number 0 is shown as "HD 1" and opens
// \\.\PhysicalDrive0.
RedirectableHardDriveByNumber::RedirectableHardDriveByNumber(std::int32_t number)
    : RedirectableObject(NumberedName(L"HD %d", number + 1), kKindHardDisk,
                         NumberedName(L"\\\\.\\PhysicalDrive%d", number)),
      number_(number) {}

RedirectableObject* RedirectableHardDriveByNumber::Clone() const {
  return new RedirectableHardDriveByNumber(number_);
}
std::unique_ptr<RedirectedObject> RedirectableHardDriveByNumber::CreateRedirectedObject() const {
  return std::make_unique<RedirectedHardDrive>(devicePath().c_str());
}

RedirectableBlockDevice::RedirectableBlockDevice(std::wstring name, std::int32_t kind,
                                                 std::wstring devicePath)
    : RedirectableObject(std::move(name), kind, std::move(devicePath)) {}

RedirectableObject* RedirectableBlockDevice::Clone() const {
  return new RedirectableBlockDevice(wideName(), kind(), devicePath());
}

std::unique_ptr<RedirectedObject> RedirectableBlockDevice::CreateRedirectedObject() const {
  const wchar_t* path = devicePath().c_str();
  switch (kind()) {
    case kKindRemovable:
      return std::make_unique<RedirectedRemovableDrive>(path);
    case kKindCdRom:
      return std::make_unique<RedirectedCdRomDrive>(path);
    case kKindHardDisk:
      return std::make_unique<RedirectedHardDrive>(path);
    // Partitions arrive here, and so does any kind without a case of its own.
    default:
      return std::make_unique<RedirectedHardDrivePartition>(path);
  }
}

// Either kind of slash ends the directory part: "images/disk.iso" gives "disk.iso". A path without
// a slash is returned whole.
std::wstring FileNameOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"/\\");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The path is copied, not moved, into the base class: FileNameOf reads it in the same argument
// list, where the order of evaluation is not fixed.
RedirectableImage::RedirectableImage(std::wstring path, std::int32_t kind,
                                     platform::ImageFormat format)
    : RedirectableObject(FileNameOf(path), kind, path), format_(format) {}

RedirectableObject* RedirectableImage::Clone() const {
  return new RedirectableImage(devicePath(), kind(), format_);
}

std::unique_ptr<RedirectedObject> RedirectableImage::CreateRedirectedObject() const {
  const wchar_t* path = devicePath().c_str();
  switch (kind()) {
    case kKindCdRom:
      return std::make_unique<RedirectedCdRomDrive>(
          path, platform::ImageBlockDevices(platform::ImageMedium::kCdRom, format_));
    case kKindRemovable:
      return std::make_unique<RedirectedRemovableDrive>(
          path, platform::ImageBlockDevices(platform::ImageMedium::kRemovable, format_));
    default:
      return std::make_unique<RedirectedHardDrive>(
          path, platform::ImageBlockDevices(platform::ImageMedium::kHardDisk, format_), true);
  }
}

namespace {

// ServesImageFile finds only what these two tables list, so a medium or format that
// CreateRedirectedObject can pass must stand here too, or its drives count as real devices.
constexpr platform::ImageMedium kImageMedia[] = {platform::ImageMedium::kCdRom,
                                                 platform::ImageMedium::kRemovable,
                                                 platform::ImageMedium::kHardDisk};
constexpr platform::ImageFormat kImageFormats[] = {
    platform::ImageFormat::kAuto, platform::ImageFormat::kRaw,  platform::ImageFormat::kQcow2,
    platform::ImageFormat::kQcow, platform::ImageFormat::kVmdk, platform::ImageFormat::kVhdx,
    platform::ImageFormat::kVpc,  platform::ImageFormat::kVdi,  platform::ImageFormat::kQed};

}  // namespace

// Compares the drive's device system with that of each pair, 3 media by 9 formats. This relies on
// ImageBlockDevices giving the same result for the same pair.
bool ServesImageFile(const RedirectedObject& drive) {
  for (const platform::ImageMedium medium : kImageMedia) {
    for (const platform::ImageFormat format : kImageFormats) {
      if (drive.devices() == platform::ImageBlockDevices(medium, format)) return true;
    }
  }
  return false;
}

bool ServesRawImageFile(const RedirectedObject& drive) {
  for (const platform::ImageMedium medium : kImageMedia) {
    if (drive.devices() == platform::ImageBlockDevices(medium, platform::ImageFormat::kRaw)) {
      return true;
    }
    if (drive.devices() == platform::ImageBlockDevices(medium, platform::ImageFormat::kAuto)) {
      // With kAuto the entry does not say what the file holds, so the file itself is examined at
      // the time of this call. A drive opened as kRaw is answered above without looking at the
      // file.
      return platform::DetectImageFileFormat(drive.devicePath()) == platform::ImageFormat::kRaw;
    }
  }
  return false;
}

// `wholeDisk` matters only for a fixed drive. A letter of any other type than removable, fixed or
// CD-ROM gives null, as does one without a drive.
std::unique_ptr<RedirectableObject> CreateRedirectableForLetter(wchar_t letter, bool wholeDisk,
                                                                const DriveProbe& probe) {
  // An empty root path would name the current directory's drive.
  if (letter == L'\0') return nullptr;
  const wchar_t root[4] = {letter, L':', L'\\', L'\0'};
  switch (probe.DriveType(root)) {
    case platform::kDriveRemovable:
      return std::make_unique<RedirectableRemovable>(letter);
    case platform::kDriveFixed:
      if (wholeDisk) return std::make_unique<RedirectableHardDriveByLetter>(letter);
      return std::make_unique<RedirectablePartition>(letter);
    case platform::kDriveCdRom:
      return std::make_unique<RedirectableCdRom>(letter);
    default:
      return nullptr;
  }
}

// Returns a mask with bit n set for each physical disk n that holds part of the volume: one
// spanning disks 0 and 2 gives 5. The result is 0 when the volume cannot be opened or queried;
// EnumerateDrives still lists the letter then, but gains no disk from it.
std::uint32_t QueryVolumeDisks(wchar_t letter, const DriveProbe& probe) {
  // A VOLUME_DISK_EXTENTS head and room for 13 extents.
  constexpr std::uint32_t kOutputSize = 320;
  // The extents start at byte 8, not 4: they hold 64-bit fields, so padding follows the 32-bit
  // count.
  constexpr std::uint32_t kHeadSize = 8;
  std::unique_ptr<platform::BlockDevice> volume =
      probe.Devices()->Open(LetterPath(letter), platform::kGenericRead,
                            platform::kFileShareRead | platform::kFileShareWrite, nullptr);
  if (!volume) return 0;
  alignas(8) std::uint8_t output[kOutputSize] = {};
  std::uint32_t returned = 0;
  if (!volume->Control(platform::kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, output, kOutputSize,
                       &returned)) {
    volume->Close();
    return 0;
  }
  std::uint32_t count = 0;
  std::memcpy(&count, output, sizeof count);
  std::uint32_t mask = 0;
  // (320 - 8) / 24 gives 13 extents. The loop stops there even if the device reports a larger
  // count, which would otherwise lead it past the buffer.
  const std::uint32_t room = (kOutputSize - kHeadSize) / sizeof(platform::DISK_EXTENT);
  for (std::uint32_t i = 0; i < count && i < room; ++i) {
    platform::DISK_EXTENT extent;
    std::memcpy(&extent, output + kHeadSize + i * sizeof extent, sizeof extent);
    // The mask has room for disks 0 to 31; a disk with a higher number is not offered whole.
    if (extent.DiskNumber < 32) mask |= 1u << extent.DiskNumber;
  }
  volume->Close();
  return mask;
}

// Volumes come first and whole disks last, each group in the order of the input: a fixed disk sda
// with sda1 and sda2 gives sda1, sda2, sda.
std::vector<std::unique_ptr<RedirectableObject>> EntriesForBlockDevices(
    const std::vector<platform::BlockDeviceInfo>& devices) {
  std::vector<std::unique_ptr<RedirectableObject>> volumes;
  std::vector<std::unique_ptr<RedirectableObject>> disks;
  // Partitions follow their disk; a partition is offered when its disk is a fixed disk.
  std::wstring fixedDisk;
  for (const platform::BlockDeviceInfo& device : devices) {
    if (!device.disk.empty()) {
      // A partition whose disk was skipped, or is a CD-ROM or removable drive, does not match and
      // is dropped, as is one of size 0.
      if (device.disk == fixedDisk && device.sizeBytes > 0) {
        volumes.push_back(std::make_unique<RedirectableBlockDevice>(device.name, kKindPartition,
                                                                    device.devicePath));
      }
      continue;
    }
    // From here the device is a disk of its own. Its partitions are let through only if the branch
    // for fixed disks sets the name again.
    fixedDisk.clear();
    if (device.memoryDisk || (device.loop && !device.loopBound)) continue;
    // CD-ROM and removable drives are tested before the size, so that a drive without a medium, of
    // size 0, is still listed; any other device of size 0 is left out.
    if (device.cdRom) {
      volumes.push_back(
          std::make_unique<RedirectableBlockDevice>(device.name, kKindCdRom, device.devicePath));
    } else if (device.removable) {
      volumes.push_back(std::make_unique<RedirectableBlockDevice>(device.name, kKindRemovable,
                                                                  device.devicePath));
    } else if (device.sizeBytes == 0) {
      continue;
    } else if (device.hasPartitions && !device.deviceMapper) {
      // Remembering the name lets the partitions that follow through. A device-mapper device with
      // partitions takes the branch below instead: it is offered as one volume and its partitions
      // are dropped.
      fixedDisk = device.name;
      disks.push_back(
          std::make_unique<RedirectableBlockDevice>(device.name, kKindHardDisk, device.devicePath));
    } else {
      volumes.push_back(std::make_unique<RedirectableBlockDevice>(device.name, kKindPartition,
                                                                  device.devicePath));
    }
  }
  for (auto& disk : disks) volumes.push_back(std::move(disk));
  return volumes;
}

// Lists the lettered drives, then the whole disks behind them, then the block devices. Letters
// that share a disk set the same bit, so with C: and D: both on disk 0, "HD 1" appears once.
std::vector<std::unique_ptr<RedirectableObject>> EnumerateDrives(const DriveProbe& probe) {
  std::vector<std::unique_ptr<RedirectableObject>> entries;
  std::uint32_t diskMask = 0;
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    const wchar_t root[4] = {letter, L':', L'\\', L'\0'};
    switch (probe.DriveType(root)) {
      case platform::kDriveCdRom:
        entries.push_back(std::make_unique<RedirectableCdRom>(letter));
        break;
      case platform::kDriveRemovable:
        entries.push_back(std::make_unique<RedirectableRemovable>(letter));
        break;
      case platform::kDriveFixed:
        entries.push_back(std::make_unique<RedirectablePartition>(letter));
        diskMask |= QueryVolumeDisks(letter, probe);
        break;
      default:
        break;
    }
  }
  for (std::int32_t number = 0; number < 32; ++number) {
    // The 1 is unsigned so that the shift also reaches bit 31, the last disk the mask can hold.
    if (diskMask & (1u << number)) {
      entries.push_back(std::make_unique<RedirectableHardDriveByNumber>(number));
    }
  }
  // The returned vector lives until the loop ends, so its entries can be moved out one by one.
  for (auto& entry : EntriesForBlockDevices(probe.BlockDevices())) {
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace mirrane
