// Temporary files for the drive tests.
#ifndef MIRRANE_TESTS_DRIVES_TEST_FILES_H_
#define MIRRANE_TESTS_DRIVES_TEST_FILES_H_

#ifdef __linux__
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/temp_dir.h"

namespace mirrane::testing {

inline std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void WriteWholeFile(const std::filesystem::path& path,
                           const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed = 1) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

#ifdef __linux__
// The dirty pages of the cache of the file (or block device) open as `fd`, through cachestat(2).
// False where that cannot be learned: a kernel without cachestat, or a file system that keeps
// its files in memory only (tmpfs, whose pages stay dirty for good).
inline bool DirtyPages(int fd, std::uint64_t* dirty) {
  struct Range {
    std::uint64_t offset;
    std::uint64_t length;  // 0: to the end
  } range{0, 0};
  struct Stat {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recentlyEvicted;
  } stat{};
  constexpr long kCachestat = 451;  // the same number on every architecture
  // (A device node's own file system is no matter: its cache is the device's.)
  struct stat node;
  struct statfs fs;
  constexpr long kTmpfsMagic = 0x01021994;
  if (::fstat(fd, &node) != 0) return false;
  if (S_ISREG(node.st_mode) &&
      (::fstatfs(fd, &fs) != 0 || static_cast<long>(fs.f_type) == kTmpfsMagic)) {
    return false;
  }
  if (::syscall(kCachestat, fd, &range, &stat, 0) != 0) return false;
  *dirty = stat.dirty;
  return true;
}
#endif

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_DRIVES_TEST_FILES_H_
