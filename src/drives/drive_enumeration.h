// The drive enumeration: the kinds of its entries (RedirectableRemovable, RedirectableCdRom,
// RedirectablePartition, RedirectableHardDriveByLetter, RedirectableHardDriveByNumber, and on
// POSIX systems RedirectableBlockDevice), the enumeration itself and the entries for image files
// (RedirectableImage).
#ifndef MIRRANE_DRIVES_DRIVE_ENUMERATION_H_
#define MIRRANE_DRIVES_DRIVE_ENUMERATION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drives/drive_entry.h"
#include "platform/block_device.h"
#include "platform/image_format.h"

namespace mirrane {

// Kind codes of the enumeration.
inline constexpr std::int32_t kKindRemovable = 0;
inline constexpr std::int32_t kKindPartition = 1;
inline constexpr std::int32_t kKindCdRom = 2;
inline constexpr std::int32_t kKindHardDisk = 3;
inline constexpr std::int32_t kKindNone = 4;

// What the enumeration asks of the system: the drive type of a root path, the devices (for the
// volume disk extents) and the block device listing. Tests give their own.
class DriveProbe {
 public:
  virtual ~DriveProbe() = default;
  virtual unsigned DriveType(const wchar_t* rootPath) const;
  virtual platform::BlockDeviceSystem* Devices() const;
  virtual std::vector<platform::BlockDeviceInfo> BlockDevices() const;

  static const DriveProbe& System();
};

class RedirectableDriveWithLetter : public RedirectableObject {
 public:
  RedirectableDriveWithLetter(wchar_t letter, std::int32_t kind);
  wchar_t letter() const { return letter_; }

 private:
  wchar_t letter_;
};

class RedirectableRemovable final : public RedirectableDriveWithLetter {
 public:
  explicit RedirectableRemovable(wchar_t letter)
      : RedirectableDriveWithLetter(letter, kKindRemovable) {}
  RedirectableObject* Clone() const override;
  std::unique_ptr<RedirectedObject> CreateRedirectedObject() const override;
};

class RedirectablePartition final : public RedirectableDriveWithLetter {
 public:
  explicit RedirectablePartition(wchar_t letter)
      : RedirectableDriveWithLetter(letter, kKindPartition) {}
  RedirectableObject* Clone() const override;
  std::unique_ptr<RedirectedObject> CreateRedirectedObject() const override;
};

class RedirectableCdRom final : public RedirectableDriveWithLetter {
 public:
  explicit RedirectableCdRom(wchar_t letter) : RedirectableDriveWithLetter(letter, kKindCdRom) {}
  RedirectableObject* Clone() const override;
  std::unique_ptr<RedirectedObject> CreateRedirectedObject() const override;
};

class RedirectableHardDriveByLetter final : public RedirectableDriveWithLetter {
 public:
  explicit RedirectableHardDriveByLetter(wchar_t letter)
      : RedirectableDriveWithLetter(letter, kKindHardDisk) {}
  RedirectableObject* Clone() const override;
  std::unique_ptr<RedirectedObject> CreateRedirectedObject() const override;
};

class RedirectableHardDriveByNumber final : public RedirectableObject {
 public:
  explicit RedirectableHardDriveByNumber(std::int32_t number);
  RedirectableObject* Clone() const override;
  std::unique_ptr<RedirectedObject> CreateRedirectedObject() const override;
  std::int32_t number() const { return number_; }

 private:
  std::int32_t number_;
};

// A block device of a system without drive letters, named by its kernel name.
class RedirectableBlockDevice final : public RedirectableObject {
 public:
  RedirectableBlockDevice(std::wstring name, std::int32_t kind, std::wstring devicePath);
  RedirectableObject* Clone() const override;
  std::unique_ptr<RedirectedObject> CreateRedirectedObject() const override;
};

// An image file: kind 2 serves it as a CD-ROM (2048-byte blocks, never written), kind 0 as a
// removable disk and kind 3 as a hard disk (512-byte blocks). Named by the file's name.
// The image is read as `format`: told by its header unless the caller says which.
class RedirectableImage final : public RedirectableObject {
 public:
  RedirectableImage(std::wstring path, std::int32_t kind,
                    platform::ImageFormat format = platform::ImageFormat::kAuto);
  RedirectableObject* Clone() const override;
  std::unique_ptr<RedirectedObject> CreateRedirectedObject() const override;
  platform::ImageFormat format() const { return format_; }

 private:
  platform::ImageFormat format_;
};

// Whether `drive` serves an image file (made by an image entry), whose image can be switched
// for another (RedirectedObject::SwitchDevicePath).
bool ServesImageFile(const RedirectedObject& drive);
// Whether the image file it serves holds the blocks as they are (raw), so that the file's own
// bytes may stand for the drive's.
bool ServesRawImageFile(const RedirectedObject& drive);

// The last component of a path (after the last '/' or '\').
std::wstring FileNameOf(const std::wstring& path);

// A new entry for a drive letter, or null for a letter without a drive of a kind that can be
// shared. `wholeDisk` makes a fixed drive a whole hard disk instead of a partition.
std::unique_ptr<RedirectableObject> CreateRedirectableForLetter(
    wchar_t letter, bool wholeDisk, const DriveProbe& probe = DriveProbe::System());

// The mask of the physical disks (0 to 31) that hold the volume behind a drive letter.
std::uint32_t QueryVolumeDisks(wchar_t letter, const DriveProbe& probe = DriveProbe::System());

// Every drive that can be shared: drive letters A to Z, then the whole disks behind fixed
// letters; then (systems without letters) the block devices.
std::vector<std::unique_ptr<RedirectableObject>> EnumerateDrives(
    const DriveProbe& probe = DriveProbe::System());

// The entries for a block device listing: CD-ROM drives (kind 2), removable disks (kind 0),
// partitions and device-mapper volumes (kind 1), and after them the whole fixed disks that hold
// partitions (kind 3). A fixed disk or bound loop device without partitions is one volume
// (kind 1). Memory disks, unbound loop devices and empty fixed devices are left out.
std::vector<std::unique_ptr<RedirectableObject>> EntriesForBlockDevices(
    const std::vector<platform::BlockDeviceInfo>& devices);

}  // namespace mirrane

#endif  // MIRRANE_DRIVES_DRIVE_ENUMERATION_H_
