// The operating system's device adapter, on what every machine has: regular files.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/result_code.h"
#include "drives/drive_kinds.h"
#include "platform/block_device.h"
#include "tests/drives/test_files.h"

namespace mirrane {
namespace {

using testing::TempDir;

// The same missing path is tried at two levels. The adapter reports the system's error through its
// out parameter, while the drive class answers with its own result code.
TEST(BlockDeviceSystem, MissingDeviceCannotBeOpened) {
  TempDir directory;
  std::uint32_t error = 0;
  EXPECT_FALSE(platform::BlockDeviceSystem::Default()->Open(
      directory.WidePath("missing"), platform::kGenericRead,
      platform::kFileShareRead | platform::kFileShareWrite, &error));
  // This test is compiled on all systems, so the adapter has to report a missing file with this
  // same value outside Windows too.
  EXPECT_EQ(error, platform::kErrorFileNotFound);
  RedirectedCdRomDrive drive(directory.WidePath("missing").c_str());
  EXPECT_EQ(drive.Open(), code::kCannotOpenDrive);
}

#ifdef _WIN32
// Windows opens a file like a device: positioned transfers work, device requests fail with
// the system's last error.
TEST(BlockDeviceSystem, FileTransfersAndFailedRequests) {
  TempDir directory;
  testing::WriteWholeFile(directory.Path("file.bin"), testing::Pattern(8192, 3));
  // The null error pointer is allowed: a caller that does not want the reason for a failed open
  // may leave it out.
  auto device = platform::BlockDeviceSystem::Default()->Open(
      directory.WidePath("file.bin"), platform::kGenericRead | platform::kGenericWrite,
      platform::kFileShareRead | platform::kFileShareWrite, nullptr);
  ASSERT_TRUE(device);
  std::vector<std::uint8_t> buffer(1000);
  std::uint32_t done = 0;
  ASSERT_TRUE(device->ReadAt(4096, buffer.data(), 1000, &done));
  EXPECT_EQ(done, 1000u);
  const auto pattern = testing::Pattern(8192, 3);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), pattern.begin() + 4096));
  // The file has 8192 bytes, so a read of 1000 at 8000 gets the remaining 192. A short read counts
  // as success, and the caller has to look at the number of bytes done.
  ASSERT_TRUE(device->ReadAt(8000, buffer.data(), 1000, &done));
  EXPECT_EQ(done, 192u);
  // Offset 9000 lies wholly past the end. That is a success with 0 bytes, not an error.
  ASSERT_TRUE(device->ReadAt(9000, buffer.data(), 1000, &done));
  EXPECT_EQ(done, 0u);
  const std::vector<std::uint8_t> data(100, 0x77);
  ASSERT_TRUE(device->WriteAt(100, data.data(), 100, &done));
  EXPECT_EQ(done, 100u);
  platform::DISK_GEOMETRY geometry{};
  std::uint32_t returned = 0;
  // A regular file does not answer this device request. The failure must leave a reason behind,
  // but the test does not fix which one.
  EXPECT_FALSE(device->Control(0x00220000u, nullptr, 0, &geometry, sizeof geometry, &returned));
  EXPECT_NE(device->LastError(), 0u);
  EXPECT_TRUE(device->Close());
  // The first Close gives up the handle, so the second has nothing to close and says so.
  EXPECT_FALSE(device->Close());
  // The file is read back after the close and by another way than the device, which shows that the
  // write at offset 100 reached the file.
  const auto file = testing::ReadWholeFile(directory.Path("file.bin"));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 100));
}
#else
// Only block and character devices are devices here.
TEST(BlockDeviceSystem, RegularFileIsNoDevice) {
  // The file exists and is asked for reading only, so the refusal comes from what it is. The error
  // differs from that of a missing path, which lets a caller tell the two apart.
  TempDir directory;
  testing::WriteWholeFile(directory.Path("file.bin"), testing::Pattern(8192, 3));
  std::uint32_t error = 0;
  EXPECT_FALSE(platform::BlockDeviceSystem::Default()->Open(directory.WidePath("file.bin"),
                                                            platform::kGenericRead, 0, &error));
  EXPECT_EQ(error, platform::kErrorInvalidParameter);
}
#endif

}  // namespace
}  // namespace mirrane
