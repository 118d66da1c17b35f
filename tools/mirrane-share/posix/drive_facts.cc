/*
 * Gathers what the system's tables tell about a block device and turns a drive that can't be used
 * into a sentence for the user. ReadDriveFacts reads sysfs, the mount and swap tables and the udev
 * label links, all below the folders in SystemRoots, and treats the drive and its partitions as
 * one set of names. DriveOpenProblem first tries to open the device and explains a failure; after
 * a successful open it uses ReadDriveFacts to find out whether the drive is in use.
 */
#include "drive_facts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mirrane::share {
namespace {

namespace fs = std::filesystem;

std::string BareName(const std::string& name) {
  return name.rfind("/dev/", 0) == 0 ? name.substr(5) : name;
}

// A name that cannot leave the folder it is looked up in.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// A missing or unreadable file gives an empty string, which callers take as "not known". Trailing
// spaces go too, since sysfs can pad a model name with them.
std::string FirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  return line;
}

// The drive and its partitions: the folders of /sys/class/block/<name> that hold "partition".
std::vector<std::string> DriveAndPartitions(const std::string& name, const SystemRoots& roots) {
  std::vector<std::string> names{name};
  std::error_code failed;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(fs::path(roots.sys) / "class/block" / name, failed)) {
    // For sdb, the folder sdb/sdb1 holds "partition" and is added, while folders such as sdb/queue
    // are not. The drive's own name stays first in the list.
    if (fs::exists(entry.path() / "partition", failed)) {
      names.push_back(entry.path().filename().string());
    }
  }
  return names;
}

// Undoes the escapes of the system's tables: "\040" (octal, mountinfo) and "\x20" (hex, the
// link names of udev) stand for a space.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Either escape is four characters long, so three must follow the backslash. "\040" gives the
    // digits "040" in base 8 and "\x20" gives "20" in base 16, both 32, a space. A backslash that
    // starts no valid escape is copied as it is.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const bool hex = text[i + 1] == 'x';
      const std::string digits = text.substr(i + (hex ? 2 : 1), hex ? 2 : 3);
      const char* allowed = hex ? "0123456789abcdefABCDEF" : "01234567";
      if (digits.size() == (hex ? 2u : 3u) &&
          digits.find_first_not_of(allowed) == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, hex ? 16 : 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The block device a mount source names, as a bare name; empty for anything else.
std::string SourceName(const std::string& source, const SystemRoots& roots) {
  const std::string prefix = roots.dev + "/";
  if (source.rfind(prefix, 0) != 0) return {};
  std::error_code failed;
  // Device names are often links: a mapper name may resolve to /dev/dm-0, and "dm-0" is the name
  // sysfs uses. If the link can't be resolved, the last part of the path serves instead.
  const fs::path resolved = fs::canonical(source, failed);
  return (failed ? fs::path(source) : resolved).filename().string();
}

// Mount points of the named devices, from mountinfo (or the older mounts table).
std::vector<std::string> MountPoints(const std::vector<std::string>& names,
                                     const SystemRoots& roots) {
  std::vector<std::string> points;
  std::ifstream info(fs::path(roots.proc) / "self/mountinfo");
  const bool detailed = static_cast<bool>(info);
  std::ifstream mounts;
  if (!detailed) mounts.open(fs::path(roots.proc) / "mounts");
  std::istream& in = detailed ? static_cast<std::istream&>(info) : mounts;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, point;
    if (detailed) {
      // id parent major:minor root mount-point options [optional...] - type source options
      std::string skip;
      fields >> skip >> skip >> skip >> skip >> point;
      // The number of optional fields varies, so only the lone "-" tells where the type and source
      // begin. From "36 25 8:17 / /media/usb rw shared:1 - vfat /dev/sdb1 rw" come the point
      // /media/usb and the source /dev/sdb1.
      while (fields >> skip && skip != "-") {
      }
      fields >> skip >> source;
    } else {
      fields >> source >> point;
    }
    // Unescaping has to wait until the line is split, as a decoded space would break a field in
    // two.
    const std::string device = SourceName(Unescape(source), roots);
    for (const std::string& name : names) {
      if (!device.empty() && device == name) points.push_back(Unescape(point));
    }
  }
  return points;
}

bool SwappedOn(const std::vector<std::string>& names, const SystemRoots& roots) {
  std::ifstream in(fs::path(roots.proc) / "swaps");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source;
    fields >> source;
    // A swap file outside the device folder gives an empty name here, which matches no device.
    const std::string device = SourceName(Unescape(source), roots);
    for (const std::string& name : names) {
      if (device == name) return true;
    }
  }
  return false;
}

bool Held(const std::vector<std::string>& names, const SystemRoots& roots) {
  std::error_code failed;
  for (const std::string& name : names) {
    const fs::path holders = fs::path(roots.sys) / "class/block" / name / "holders";
    // An entry in "holders" is another block device built on this one, such as a RAID array or a
    // logical volume. Partitions are checked as well as the drive.
    if (fs::is_directory(holders, failed) && !fs::is_empty(holders, failed)) return true;
  }
  return false;
}

// The label of the first of `names` that /dev/disk/by-label names.
std::string Label(const std::vector<std::string>& names, const SystemRoots& roots) {
  std::error_code failed;
  for (const std::string& name : names) {
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(roots.dev) / "disk/by-label", failed)) {
      std::error_code unresolved;
      const fs::path target = fs::canonical(entry.path(), unresolved);
      // The links point to device nodes, so the target's file name is compared and the link's own
      // name is the label. Links that don't resolve are passed over.
      if (!unresolved && target.filename() == name) {
        return Unescape(entry.path().filename().string());
      }
    }
  }
  return {};
}

std::string GroupName(gid_t group) {
  const struct group* entry = getgrgid(group);
  return entry != nullptr ? entry->gr_name : "disk";
}

}  // namespace

// A name that isn't plain gives the default facts without touching the file system. Facts that
// can't be read stay empty, false or at their default.
DriveFacts ReadDriveFacts(const std::string& given, const SystemRoots& roots) {
  DriveFacts facts;
  const std::string name = BareName(given);
  if (!IsPlainName(name)) return facts;
  const fs::path block = fs::path(roots.sys) / "class/block" / name;
  std::istringstream sectors(FirstLine(block / "size"));
  uint64_t count = 0;
  // A size file of 2048 means 1048576 bytes, even on a drive with larger sectors.
  if (sectors >> count) facts.sizeBytes = count * 512;  // always in 512-byte units
  facts.model = FirstLine(block / "device/model");
  // SD and MMC cards have "name" where other drives have "model".
  if (facts.model.empty()) facts.model = FirstLine(block / "device/name");
  const std::vector<std::string> names = DriveAndPartitions(name, roots);
  facts.label = Label(names, roots);
  facts.mountPoints = MountPoints(names, roots);
  // One mounted, swapped-on or held partition is enough to mark the whole drive as in use.
  facts.inUse = !facts.mountPoints.empty() || SwappedOn(names, roots) || Held(names, roots);
  facts.backingFile = FirstLine(block / "loop/backing_file");
  std::error_code failed;
  facts.wholeDisk = fs::is_directory(block, failed) && !fs::exists(block / "partition", failed);
  facts.removable = FirstLine(block / "removable") == "1";
  return facts;
}

// Returns an empty string when there is nothing to report, which includes a name that isn't plain
// and open errors without a text of their own.
std::string DriveOpenProblem(const std::string& given, const SystemRoots& roots) {
  const std::string name = BareName(given);
  if (!IsPlainName(name)) return {};
  const std::string path = roots.dev + "/" + name;
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    // Saved at once, because the calls below may overwrite errno.
    const int error = errno;
    if (error == EACCES || error == EPERM) {
      struct stat status {};
      // Reading a node's owner and mode needs no read permission on the node, so this can work
      // after the open was refused.
      if (::stat(path.c_str(), &status) != 0) {
        return "permission denied on " + path + ": run as root or join the disk group";
      }
      // A group that may not read it, or root's own, opens no door.
      if ((status.st_mode & S_IRGRP) == 0 || status.st_gid == 0) {
        // Mode 0600 leads here, while 0660 with the group disk leads to the advice to join that
        // group. The inner `name` is the user and hides the device's name.
        const struct passwd* owner = getpwuid(status.st_uid);
        const std::string name = owner != nullptr ? owner->pw_name : "root";
        return "permission denied on " + path + ": only its owner " + name +
               " may open it; run as " + name;
      }
      return "permission denied on " + path + ": run as root or join the " +
             GroupName(status.st_gid) + " group";
    }
    if (error == ENOMEDIUM) return "there is no medium in " + path;
    if (error == EBUSY) return path + " is in use by another program";
    if (error == ENOENT) return "there is no " + path;
    return {};
  }
  ::close(descriptor);
  // A read-only open can succeed on a mounted drive, so use is checked separately.
  const DriveFacts facts = ReadDriveFacts(name, roots);
  if (!facts.mountPoints.empty()) {
    return path + " is in use: mounted on " + facts.mountPoints.front() + ": unmount it first";
  }
  // Mount points are ruled out above, so what remains is swap or a holder.
  if (facts.inUse) return path + " is in use by the system (swap, RAID or LVM)";
  return {};
}

}  // namespace mirrane::share
