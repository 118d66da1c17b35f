// The block devices of a Linux system, from /sys/block.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "platform/block_device.h"
#include "platform/code_page.h"
#include "platform/fault_injection.h"

namespace mirrane::platform {

using faults::Call;

namespace {

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string value;
  if (in) std::getline(in, value);
  return value;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct DirectoryCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::vector<std::string> SortedEntries(const std::string& directory) {
  std::vector<std::string> names;
  // Closed however the listing ends, also when memory runs out on the way.
  std::unique_ptr<DIR, DirectoryCloser> dir(::opendir(directory.c_str()));
  if (!dir) return names;
  while (struct dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  dir.reset();
  std::sort(names.begin(), names.end());
  return names;
}

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int needed = FileNameToWideUnits(text.c_str(), length, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  FileNameToWideUnits(text.c_str(), length, wide.data(), needed);
  return wide;
}

// Kernel names use '!' where the device's name under /dev has a '/'.
std::wstring DevicePathOf(const std::string& kernelName) {
  std::string name = kernelName;
  std::replace(name.begin(), name.end(), '!', '/');
  return Widen("/dev/" + name);
}

std::uint64_t SizeOf(const std::string& directory) {
  const std::string sectors = ReadFirstLine(directory + "/size");
  return sectors.empty() ? 0 : std::strtoull(sectors.c_str(), nullptr, 10) * 512;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::vector<BlockDeviceInfo> ListBlockDevices(const std::string& sysBlockDirectory) {
  if (faults::Injected(Call::kDeviceList)) return {};
  std::vector<BlockDeviceInfo> devices;
  for (const std::string& name : SortedEntries(sysBlockDirectory)) {
    const std::string directory = sysBlockDirectory + "/" + name;
    if (!Exists(directory + "/size")) continue;
    BlockDeviceInfo disk;
    disk.name = Widen(name);
    disk.devicePath = DevicePathOf(name);
    disk.sizeBytes = SizeOf(directory);
    disk.removable = ReadFirstLine(directory + "/removable") == "1";
    disk.cdRom = StartsWith(name, "sr") || ReadFirstLine(directory + "/device/type") == "5";
    disk.memoryDisk = StartsWith(name, "ram") || StartsWith(name, "zram");
    disk.loop = StartsWith(name, "loop");
    disk.loopBound = disk.loop && !ReadFirstLine(directory + "/loop/backing_file").empty();
    disk.deviceMapper = StartsWith(name, "dm-");
    std::vector<BlockDeviceInfo> partitions;
    for (const std::string& child : SortedEntries(directory)) {
      const std::string childDirectory = directory + "/" + child;
      if (!Exists(childDirectory + "/partition")) continue;
      BlockDeviceInfo partition;
      partition.name = Widen(child);
      partition.devicePath = DevicePathOf(child);
      partition.disk = disk.name;
      partition.sizeBytes = SizeOf(childDirectory);
      partition.removable = disk.removable;
      partition.loop = disk.loop;
      partition.loopBound = disk.loopBound;
      partitions.push_back(std::move(partition));
    }
    disk.hasPartitions = !partitions.empty();
    devices.push_back(std::move(disk));
    for (BlockDeviceInfo& partition : partitions) devices.push_back(std::move(partition));
  }
  return devices;
}

std::string DefaultBlockDeviceDirectory() {
  return "/sys/block";
}

}  // namespace mirrane::platform
