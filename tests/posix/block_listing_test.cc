// The block device listing, read from a tree laid out like /sys/block.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/block_device.h"
#include "tests/drives/test_files.h"

namespace mirrane {
namespace {

// Creates the parent directories first, so calls can come in any order, one file each. The value
// ends in a newline, as sysfs attributes do, so the listing has to read past it.
void Put(const std::filesystem::path& path, const std::string& value) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << value << "\n";
}

TEST(BlockListing, ReadsDisksPartitionsAndTheirFlags) {
  testing::TempDir directory;
  const auto root = directory.Path("block");
  Put(root / "sda" / "size", "2097152");
  Put(root / "sda" / "removable", "0");
  Put(root / "sda" / "sda2" / "partition", "2");
  Put(root / "sda" / "sda2" / "size", "1024");
  Put(root / "sda" / "sda1" / "partition", "1");
  Put(root / "sda" / "sda1" / "size", "2048");
  Put(root / "sda" / "queue" / "rotational", "1");  // not a partition: no "partition" file
  Put(root / "sr0" / "size", "0");
  Put(root / "sr0" / "removable", "1");
  Put(root / "sr0" / "device" / "type", "5");
  Put(root / "loop0" / "size", "0");
  Put(root / "loop1" / "size", "8192");
  Put(root / "loop1" / "loop" / "backing_file", "/tmp/disk.img");
  Put(root / "zram0" / "size", "8192");
  Put(root / "dm-0" / "size", "8192");
  Put(root / "cciss!c0d0" / "size", "8192");
  std::filesystem::create_directories(root / "stray");  // no size: not a device

  const auto devices = platform::ListBlockDevices(root.string());
  std::vector<std::wstring> names;
  for (const auto& device : devices) names.push_back(device.name);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"cciss!c0d0", L"dm-0", L"loop0", L"loop1", L"sda",
                                              L"sda1", L"sda2", L"sr0", L"zram0"}));
  auto find = [&](const wchar_t* name) {
    for (const auto& device : devices) {
      if (device.name == name) return device;
    }
    ADD_FAILURE() << "missing device";
    return platform::BlockDeviceInfo{};
  };
  EXPECT_EQ(find(L"cciss!c0d0").devicePath, L"/dev/cciss/c0d0");
  EXPECT_TRUE(find(L"dm-0").deviceMapper);
  EXPECT_TRUE(find(L"loop0").loop);
  EXPECT_FALSE(find(L"loop0").loopBound);
  EXPECT_TRUE(find(L"loop1").loopBound);
  const auto sda = find(L"sda");
  EXPECT_TRUE(sda.hasPartitions);
  EXPECT_EQ(sda.sizeBytes, 2097152u * 512);
  EXPECT_FALSE(sda.removable);
  const auto sda1 = find(L"sda1");
  EXPECT_EQ(sda1.disk, L"sda");
  EXPECT_EQ(sda1.devicePath, L"/dev/sda1");
  EXPECT_EQ(sda1.sizeBytes, 2048u * 512);
  const auto sr0 = find(L"sr0");
  EXPECT_TRUE(sr0.cdRom);
  EXPECT_TRUE(sr0.removable);
  EXPECT_TRUE(find(L"zram0").memoryDisk);
}

// A root that does not exist gives an empty list, not an exception.
TEST(BlockListing, MissingDirectoryListsNothing) {
  EXPECT_TRUE(platform::ListBlockDevices("/nonexistent/block").empty());
}

}  // namespace
}  // namespace mirrane
