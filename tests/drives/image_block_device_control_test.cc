// The control requests of the image adapter, one code at a time, and the last-error slot that
// every device adapter shares.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/block_device.h"
#include "platform/block_device_image.h"
#include "tests/drives/test_files.h"

namespace mirrane {
namespace {

using testing::TempDir;

// Seven is prime, so three positive geometry factors can multiply to it only if two of them are 1.
// A geometry rounded to usual track sizes would not pass.
constexpr std::uint32_t kBlocks = 7;

class ImageBlockDeviceControl : public ::testing::Test {
 protected:
  // Writes the image anew under one fixed name at each call, so a test should be done with its
  // previous device before calling again. Write access is requested for a CD image too, and the
  // open still succeeds.
  std::unique_ptr<platform::BlockDevice> Open(platform::ImageMedium medium, std::size_t size) {
    testing::WriteWholeFile(directory_.Path("image"), testing::Pattern(size, 3));
    return platform::ImageBlockDevices(medium)->Open(
        directory_.WidePath("image"), platform::kGenericRead | platform::kGenericWrite,
        platform::kFileShareRead, nullptr);
  }

  TempDir directory_;
};

TEST_F(ImageBlockDeviceControl, GeometryAndPartitionCountWholeBlocks) {
  struct Case {
    platform::ImageMedium medium;
    std::uint32_t blockSize;
    std::uint32_t mediaType;
  };
  const Case cases[] = {
      {platform::ImageMedium::kCdRom, 2048, platform::kRemovableMedia},
      {platform::ImageMedium::kRemovable, 512, platform::kRemovableMedia},
      {platform::ImageMedium::kHardDisk, 512, platform::kFixedMedia},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blockSize);
    // A partial last block counts as a whole one.
    auto device = Open(c.medium, (kBlocks - 1) * c.blockSize + 1);
    ASSERT_TRUE(device);
    platform::DISK_GEOMETRY geometry{};
    std::uint32_t returned = 0;
    ASSERT_TRUE(device->Control(platform::kIoctlDiskGetDriveGeometry, nullptr, 0, &geometry,
                                sizeof geometry, &returned));
    EXPECT_EQ(returned, sizeof geometry);
    EXPECT_EQ(geometry.Cylinders * geometry.TracksPerCylinder * geometry.SectorsPerTrack,
              std::int64_t{kBlocks});
    EXPECT_EQ(geometry.BytesPerSector, c.blockSize);
    EXPECT_EQ(geometry.MediaType, c.mediaType);

    platform::PARTITION_INFORMATION partition{};
    ASSERT_TRUE(device->Control(platform::kIoctlDiskGetPartitionInfo, nullptr, 0, &partition,
                                sizeof partition, &returned));
    EXPECT_EQ(returned, sizeof partition);
    // The length is in whole blocks and can exceed the file: 3584 for the 3073-byte hard disk
    // image.
    EXPECT_EQ(partition.PartitionLength, std::int64_t{kBlocks} * c.blockSize);
    EXPECT_TRUE(
        device->Control(platform::kIoctlStorageCheckVerify, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_TRUE(device->Control(platform::kFsctlDismountVolume, nullptr, 0, nullptr, 0, nullptr));
  }
}

TEST_F(ImageBlockDeviceControl, FailedRequestsLeaveTheirReason) {
  auto device = Open(platform::ImageMedium::kHardDisk, kBlocks * 512);
  ASSERT_TRUE(device);
  // Too small for either structure. It serves as the output buffer of every case and also as the
  // input of the SCSI one.
  std::uint8_t small[8] = {};
  struct Case {
    const char* what;
    std::uint32_t code;
    const void* input;
    std::uint32_t inputSize;
    std::uint32_t error;
  };
  const Case cases[] = {
      {"geometry into a small buffer", platform::kIoctlDiskGetDriveGeometry, nullptr, 0,
       platform::kErrorInsufficientBuffer},
      {"partition into a small buffer", platform::kIoctlDiskGetPartitionInfo, nullptr, 0,
       platform::kErrorInsufficientBuffer},
      {"a SCSI command (an image takes none)", platform::kIoctlScsiPassThroughDirect, small,
       sizeof small, platform::kErrorInvalidFunction},
      {"unlock while not locked", platform::kFsctlUnlockVolume, nullptr, 0,
       platform::kErrorNotLocked},
      {"unknown code", 0x12345678u, nullptr, 0, platform::kErrorInvalidFunction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at a value other than zero, so the check below proves that a failed request sets the
    // count itself.
    std::uint32_t returned = 99;
    EXPECT_FALSE(device->Control(c.code, c.input, c.inputSize, small, sizeof small, &returned));
    EXPECT_EQ(device->LastError(), c.error);
    EXPECT_EQ(returned, 0u);
  }
  ASSERT_TRUE(device->Control(platform::kFsctlLockVolume, nullptr, 0, nullptr, 0, nullptr));
  // Locking again through the same device succeeds but is not counted: the single unlock below
  // frees it, and the next one finds nothing to undo.
  EXPECT_TRUE(device->Control(platform::kFsctlLockVolume, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_TRUE(device->Control(platform::kFsctlUnlockVolume, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_FALSE(device->Control(platform::kFsctlUnlockVolume, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(device->LastError(), platform::kErrorNotLocked);

  ASSERT_TRUE(device->Close());
  EXPECT_FALSE(
      device->Control(platform::kIoctlStorageCheckVerify, nullptr, 0, nullptr, 0, nullptr));
  // After Close, a request that would succeed on an open image fails because of the handle.
  EXPECT_EQ(device->LastError(), platform::kErrorInvalidHandle);
}

TEST_F(ImageBlockDeviceControl, EmptyImageHasNoMedium) {
  auto device = Open(platform::ImageMedium::kRemovable, 0);
  // An empty file still opens as a device; the missing medium shows up when the device is asked to
  // verify it.
  ASSERT_TRUE(device);
  EXPECT_FALSE(
      device->Control(platform::kIoctlStorageCheckVerify, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(device->LastError(), platform::kErrorNotReady);
}

TEST_F(ImageBlockDeviceControl, LastErrorBelongsToTheFailingThread) {
  auto device = Open(platform::ImageMedium::kHardDisk, kBlocks * 512);
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->Control(platform::kFsctlUnlockVolume, nullptr, 0, nullptr, 0, nullptr));
  ASSERT_EQ(device->LastError(), platform::kErrorNotLocked);
  std::uint32_t seenThere = 0;
  std::thread other([&] {
    // Fails for a different reason than the main thread's request, so the two stored errors can be
    // told apart.
    EXPECT_FALSE(device->Control(0x12345678u, nullptr, 0, nullptr, 0, nullptr));
    seenThere = device->LastError();
  });
  // The join has to come before seenThere is read, because the other thread writes it without a
  // lock.
  other.join();
  EXPECT_EQ(seenThere, platform::kErrorInvalidFunction);
  EXPECT_EQ(device->LastError(), platform::kErrorNotLocked);
  // The free function reads the same per-thread slot as the device's own LastError().
  EXPECT_EQ(platform::BlockDeviceLastError(), platform::kErrorNotLocked);
}

}  // namespace
}  // namespace mirrane
