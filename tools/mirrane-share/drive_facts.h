// What the system tells about a drive beyond the library's entry: its size, model and label,
// where it is mounted and whether something else uses it. Read from /sys and /proc on POSIX
// systems; unknown (empty) elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirrane::share {

struct DriveFacts {
  uint64_t sizeBytes = 0;  // 0 when unknown
  std::string model;       // the drive's model, empty when unknown
  std::string label;       // the file-system label of the drive or its first labelled partition
  std::vector<std::string> mountPoints;  // of the drive and its partitions
  bool inUse = false;       // mounted, swapped on, or held by another block device (RAID, LVM)
  std::string backingFile;  // the file behind a loop device; empty for any other drive
  bool wholeDisk = false;   // a disk of its own, not a partition of one (it may hold a file
                            // system without a partition table)
  bool removable = false;   // the system calls the disk removable
};

// Where the system's tables are; tests point these at a tree of their own.
struct SystemRoots {
  std::string sys = "/sys";
  std::string proc = "/proc";
  std::string dev = "/dev";
};

// The facts of the drive called `name` ("sda", "sr0"; "/dev/sda" means the same).
DriveFacts ReadDriveFacts(const std::string& name, const SystemRoots& roots = {});

// Why the drive cannot be opened for sharing, with the next step ("permission denied: run as
// root or join the disk group"); empty when it can be opened or the reason is unknown.
std::string DriveOpenProblem(const std::string& name, const SystemRoots& roots = {});

}  // namespace mirrane::share
