// The drive enumeration through its seam: drive types, volume disk extents, block devices.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "drives/drive_enumeration.h"
#include "drives/drive_kinds.h"
#include "tests/support/scripted_block_device.h"

namespace mirrane {
namespace {

using testing::ScriptedBlockDevice;

class FakeProbe : public DriveProbe {
 public:
  FakeProbe() {
    // The handler captures this and looks extents up when a query arrives, so drives set after
    // construction are seen. The probe must therefore stay at its address while its device is in
    // use.
    devices_.SetHandler(
        platform::kIoctlVolumeGetVolumeDiskExtents,
        [this](const std::wstring& path, const void*, std::uint32_t, void* output,
               std::uint32_t outputSize, std::uint32_t* returned, std::uint32_t* lastError) {
          auto disks = extents_.find(path);
          if (disks == extents_.end()) {
            *lastError = platform::kErrorInvalidFunction;
            return false;
          }
          const std::uint32_t count = static_cast<std::uint32_t>(disks->second.size());
          // The reply is an 8 byte header followed by the extents. A list that does not fit is
          // refused as a whole; nothing is written and no partial count is returned.
          if (8 + count * sizeof(platform::DISK_EXTENT) > outputSize) {
            *lastError = 234;  // ERROR_MORE_DATA
            return false;
          }
          auto* bytes = static_cast<std::uint8_t*>(output);
          // The count fills the first 4 bytes only; the extents start at offset 8, where their
          // 64-bit fields are aligned.
          std::memcpy(bytes, &count, 4);
          for (std::uint32_t i = 0; i < count; ++i) {
            // Only the disk number is filled in; the start and length stay zero.
            platform::DISK_EXTENT extent{};
            extent.DiskNumber = disks->second[i];
            std::memcpy(bytes + 8 + i * sizeof extent, &extent, sizeof extent);
          }
          *returned = 8 + count * sizeof(platform::DISK_EXTENT);
          return true;
        });
  }

  void SetDrive(wchar_t letter, unsigned type, std::vector<std::uint32_t> disks = {}) {
    types_[letter] = type;
    // The key has to equal the device path that gets opened, such as \\.\C: for letter C. With an
    // empty list nothing is stored, and a query for a letter that never had extents fails.
    if (!disks.empty()) extents_[std::wstring(L"\\\\.\\") + letter + L":"] = std::move(disks);
  }
  void SetBlockDevices(std::vector<platform::BlockDeviceInfo> devices) {
    blockDevices_ = std::move(devices);
  }

  unsigned DriveType(const wchar_t* rootPath) const override {
    roots_.push_back(rootPath);
    auto type = types_.find(rootPath[0]);
    return type == types_.end() ? platform::kDriveNoRootDir : type->second;
  }
  platform::BlockDeviceSystem* Devices() const override { return &devices_; }
  std::vector<platform::BlockDeviceInfo> BlockDevices() const override { return blockDevices_; }

  mutable std::vector<std::wstring> roots_;
  mutable ScriptedBlockDevice devices_;

 private:
  std::map<wchar_t, unsigned> types_;
  std::map<std::wstring, std::vector<std::uint32_t>> extents_;
  std::vector<platform::BlockDeviceInfo> blockDevices_;
};

struct Expected {
  std::wstring name;
  std::int32_t kind;
  std::wstring path;
};

// Order counts as well as content. The size is asserted first, which leaves this helper before the
// loop could index past the end of a shorter result.
void ExpectEntries(const std::vector<std::unique_ptr<RedirectableObject>>& entries,
                   const std::vector<Expected>& expected) {
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i]->wideName(), expected[i].name) << i;
    EXPECT_EQ(entries[i]->kind(), expected[i].kind) << i;
    EXPECT_EQ(entries[i]->devicePath(), expected[i].path) << i;
    ASSERT_NE(entries[i]->narrowName(), nullptr);
    // Widening by character is enough for the comparison because the expected names are ASCII.
    EXPECT_EQ(std::string(entries[i]->narrowName()),
              std::string(expected[i].name.begin(), expected[i].name.end()));
  }
}

TEST(Enumeration, ExampleComputer) {
  FakeProbe probe;
  probe.SetDrive(L'C', platform::kDriveFixed, {0});
  probe.SetDrive(L'D', platform::kDriveCdRom);
  probe.SetDrive(L'E', platform::kDriveRemovable);
  probe.SetDrive(L'F', platform::kDriveFixed, {0});
  probe.SetDrive(L'G', platform::kDriveFixed, {1});
  probe.SetDrive(L'H', platform::kDriveRemote);
  probe.SetDrive(L'R', platform::kDriveRamDisk);
  probe.SetDrive(L'U', platform::kDriveUnknown);
  const auto entries = EnumerateDrives(probe);
  ExpectEntries(entries, {{L"C:", 1, L"\\\\.\\C:"},
                          {L"D:", 2, L"\\\\.\\D:"},
                          {L"E:", 0, L"\\\\.\\E:"},
                          {L"F:", 1, L"\\\\.\\F:"},
                          {L"G:", 1, L"\\\\.\\G:"},
                          {L"HD 1", 3, L"\\\\.\\PhysicalDrive0"},
                          {L"HD 2", 3, L"\\\\.\\PhysicalDrive1"}});
  // Letters A to Z were asked in order, by their root paths.
  ASSERT_EQ(probe.roots_.size(), 26u);
  EXPECT_EQ(probe.roots_.front(), L"A:\\");
  EXPECT_EQ(probe.roots_.back(), L"Z:\\");
  // Only the fixed volumes were opened, for reading, and closed again.
  const auto opens = probe.devices_.OfType(ScriptedBlockDevice::Command::Type::kOpen);
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0].access, platform::kGenericRead);
  EXPECT_EQ(opens[0].share, platform::kFileShareRead | platform::kFileShareWrite);
  EXPECT_EQ(probe.devices_.openDevices(), 0);
  const auto queries = probe.devices_.Controls(platform::kIoctlVolumeGetVolumeDiskExtents);
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[0].outputSize, 320u);
}

TEST(Enumeration, NoDrivesGivesAnEmptyList) {
  FakeProbe probe;
  EXPECT_TRUE(EnumerateDrives(probe).empty());
}

// A volume keeps its own entry even when its disks cannot be found out; only the whole disk
// entries depend on the query.
TEST(Enumeration, VolumesThatCannotBeQueriedGiveNoWholeDisks) {
  FakeProbe probe;
  probe.SetDrive(L'C', platform::kDriveFixed);                  // no extents: the query fails
  // Disk 31 is still listed, as "HD 32", but disk 40 gets no entry.
  probe.SetDrive(L'Q', platform::kDriveFixed, {0, 2, 31, 40});  // spans four disks
  const auto entries = EnumerateDrives(probe);
  ExpectEntries(entries, {{L"C:", 1, L"\\\\.\\C:"},
                          {L"Q:", 1, L"\\\\.\\Q:"},
                          {L"HD 1", 3, L"\\\\.\\PhysicalDrive0"},
                          {L"HD 3", 3, L"\\\\.\\PhysicalDrive2"},
                          {L"HD 32", 3, L"\\\\.\\PhysicalDrive31"}});

  FakeProbe denied;
  denied.SetDrive(L'C', platform::kDriveFixed, {0});
  // Here opening the volume fails, before any query could be sent; the result is the same as for a
  // failed query.
  denied.devices_.FailOpen(platform::kErrorAccessDenied);
  ExpectEntries(EnumerateDrives(denied), {{L"C:", 1, L"\\\\.\\C:"}});
}

// The query buffer is 320 bytes, as ExampleComputer checks. With 24 byte extents it holds 13,
// since 8 + 13 * 24 = 320, while 14 need 344. The failed query must add no disks at all, not the
// first 13.
TEST(Enumeration, VolumeWithMoreExtentsThanFitGivesNoDisks) {
  FakeProbe probe;
  probe.SetDrive(L'C', platform::kDriveFixed,
                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});  // 14 extents
  ExpectEntries(EnumerateDrives(probe), {{L"C:", 1, L"\\\\.\\C:"}});
}

TEST(Enumeration, CreateRedirectableForLetter) {
  FakeProbe probe;
  // Set in lower case because the probe matches letters exactly; asking for C would find no drive.
  probe.SetDrive(L'c', platform::kDriveFixed);
  probe.SetDrive(L'D', platform::kDriveCdRom);
  probe.SetDrive(L'E', platform::kDriveRemovable);
  probe.SetDrive(L'N', platform::kDriveRemote);
  auto partition = CreateRedirectableForLetter(L'c', false, probe);
  ASSERT_TRUE(partition);
  EXPECT_EQ(partition->kind(), kKindPartition);
  EXPECT_STREQ(partition->wideName(), L"c:");  // the letter exactly as passed
  EXPECT_EQ(probe.roots_.back(), L"c:\\");
  // The flag asks for the whole disk behind a fixed volume. The kind changes but the name stays
  // the letter, and no extents were set for this drive, so creating the entry does not depend on
  // them.
  auto whole = CreateRedirectableForLetter(L'c', true, probe);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->kind(), kKindHardDisk);
  EXPECT_STREQ(whole->wideName(), L"c:");
  EXPECT_EQ(CreateRedirectableForLetter(L'D', false, probe)->kind(), kKindCdRom);
  // The flag makes no difference for a removable drive.
  EXPECT_EQ(CreateRedirectableForLetter(L'E', true, probe)->kind(), kKindRemovable);
  // A remote drive, a letter without a drive and the null character all give an empty pointer, so
  // callers have to test the result before using it.
  EXPECT_FALSE(CreateRedirectableForLetter(L'N', false, probe));
  EXPECT_FALSE(CreateRedirectableForLetter(L'X', false, probe));
  EXPECT_FALSE(CreateRedirectableForLetter(L'\0', false, probe));
}

template <typename T>
bool Creates(const RedirectableObject& entry) {
  // True when the entry yields a drive of class T that points at the same device; a null drive
  // counts as false instead of being dereferenced.
  auto drive = entry.CreateRedirectedObject();
  return drive && dynamic_cast<T*>(drive.get()) != nullptr &&
         drive->devicePath() == entry.devicePath();
}

TEST(Enumeration, EntriesCreateTheirDriveClassAndClone) {
  EXPECT_TRUE(Creates<RedirectedRemovableDrive>(RedirectableRemovable(L'E')));
  EXPECT_TRUE(Creates<RedirectedHardDrivePartition>(RedirectablePartition(L'C')));
  EXPECT_TRUE(Creates<RedirectedCdRomDrive>(RedirectableCdRom(L'D')));
  EXPECT_TRUE(Creates<RedirectedHardDrive>(RedirectableHardDriveByLetter(L'C')));
  EXPECT_TRUE(Creates<RedirectedHardDrive>(RedirectableHardDriveByNumber(4)));
  // A block device entry has no class per kind: the number passed in picks the drive, 2 giving the
  // CD-ROM class and 1 the partition class.
  EXPECT_TRUE(Creates<RedirectedCdRomDrive>(RedirectableBlockDevice(L"sr0", 2, L"/dev/sr0")));
  EXPECT_TRUE(
      Creates<RedirectedHardDrivePartition>(RedirectableBlockDevice(L"sda1", 1, L"/dev/sda1")));
  RedirectableHardDriveByNumber disk(4);
  // Clone returns a plain pointer that the caller owns, so it is wrapped at once.
  std::unique_ptr<RedirectableObject> clone(disk.Clone());
  EXPECT_STREQ(clone->wideName(), L"HD 5");
  EXPECT_EQ(clone->devicePath(), L"\\\\.\\PhysicalDrive4");
  EXPECT_EQ(clone->kind(), kKindHardDisk);
  // The drive outlives its entry.
  std::unique_ptr<RedirectedObject> drive;
  {
    // The entry is destroyed at the end of this block, so reading the path afterwards requires the
    // drive to hold its own copy.
    RedirectableCdRom entry(L'D');
    drive = entry.CreateRedirectedObject();
  }
  EXPECT_EQ(drive->devicePath(), L"\\\\.\\D:");
}

// Builds a device with just a name, path and size; tests set the flags that matter to their case.
platform::BlockDeviceInfo Device(const wchar_t* name, std::uint64_t size) {
  platform::BlockDeviceInfo info;
  info.name = name;
  info.devicePath = std::wstring(L"/dev/") + name;
  info.sizeBytes = size;
  return info;
}

// Whole disks with partitions are moved behind all other entries, each group keeping the input
// order, so loop1 and sda come last. A partition is listed by itself unless its disk is removable,
// in which case the disk stands for it.
TEST(Enumeration, BlockDevicesAreClassified) {
  std::vector<platform::BlockDeviceInfo> devices;
  auto dm = Device(L"dm-0", 1 << 30);
  dm.deviceMapper = true;
  devices.push_back(dm);
  // An unbound loop device has nothing behind it and is dropped.
  auto loopUnbound = Device(L"loop0", 0);
  loopUnbound.loop = true;
  devices.push_back(loopUnbound);
  auto loopBound = Device(L"loop1", 1 << 20);
  loopBound.loop = loopBound.loopBound = true;
  loopBound.hasPartitions = true;
  devices.push_back(loopBound);
  auto loopPart = Device(L"loop1p1", 1 << 19);
  loopPart.disk = L"loop1";
  devices.push_back(loopPart);
  // Bound but without partitions, so it is listed as a partition, kind 1, whereas loop1 with its
  // partition becomes a hard disk, kind 3.
  auto loopPlain = Device(L"loop2", 1 << 20);
  loopPlain.loop = loopPlain.loopBound = true;
  devices.push_back(loopPlain);
  auto ram = Device(L"ram0", 1 << 20);
  ram.memoryDisk = true;
  devices.push_back(ram);
  // The shift needs a 64-bit operand, since 1 << 34 does not fit a 32-bit int.
  auto sda = Device(L"sda", std::uint64_t{1} << 34);
  sda.hasPartitions = true;
  devices.push_back(sda);
  auto sda1 = Device(L"sda1", std::uint64_t{1} << 33);
  sda1.disk = L"sda";
  devices.push_back(sda1);
  auto sda2 = Device(L"sda2", std::uint64_t{1} << 33);
  sda2.disk = L"sda";
  devices.push_back(sda2);
  // Size 0 does not drop a removable or CD-ROM drive, as a medium may be inserted later; the fixed
  // vdb below with size 0 is left out.
  auto sdb = Device(L"sdb", 0);  // an empty card reader
  sdb.removable = true;
  sdb.hasPartitions = true;
  devices.push_back(sdb);
  auto sdb1 = Device(L"sdb1", 1 << 20);
  sdb1.disk = L"sdb";
  sdb1.removable = true;
  devices.push_back(sdb1);
  auto sr0 = Device(L"sr0", 0);  // an empty CD-ROM drive
  sr0.cdRom = true;
  sr0.removable = true;
  devices.push_back(sr0);
  auto zram = Device(L"zram0", 1 << 20);
  zram.memoryDisk = true;
  devices.push_back(zram);
  auto empty = Device(L"vdb", 0);
  devices.push_back(empty);

  ExpectEntries(EntriesForBlockDevices(devices), {{L"dm-0", 1, L"/dev/dm-0"},
                                                  {L"loop1p1", 1, L"/dev/loop1p1"},
                                                  {L"loop2", 1, L"/dev/loop2"},
                                                  {L"sda1", 1, L"/dev/sda1"},
                                                  {L"sda2", 1, L"/dev/sda2"},
                                                  {L"sdb", 0, L"/dev/sdb"},
                                                  {L"sr0", 2, L"/dev/sr0"},
                                                  {L"loop1", 3, L"/dev/loop1"},
                                                  {L"sda", 3, L"/dev/sda"}});
}

}  // namespace
}  // namespace mirrane

namespace mirrane {
namespace {

TEST(ScriptedEntry, DrivesOpenTheScriptedDevice) {
  testing::ScriptedBlockDevice device;
  device.SetPatternMedium(50, 2048);
  testing::ScriptedEntry entry(&device, kKindCdRom, L"virtual");
  EXPECT_STREQ(entry.wideName(), L"virtual");
  auto drive = entry.CreateRedirectedObject();
  ASSERT_EQ(drive->Open(), code::kOk);
  EXPECT_EQ(drive->GetDeviceKind(), 0);
  EXPECT_EQ(drive->lastBlock(), 49u);
  drive->Release();
  EXPECT_EQ(device.openDevices(), 0);
}

}  // namespace
}  // namespace mirrane
