/*
 * Serves blocks from a regular file or a Linux block device. Open must succeed before any
 * transfer, as it sets the descriptor and the geometry that turn block numbers into byte offsets.
 * Failures come back as errno values.
 */
#include "tools/mirrane-device/file_backend.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirrane::device {

FileBackend::~FileBackend() {
  if (fd_ >= 0) close(fd_);
}

bool FileBackend::Open(const std::string& path, uint32_t blockSize, bool readOnly,
                       std::string* error) {
  if (blockSize == 0) {
    *error = "block size 0";
    return false;
  }
  fd_ = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd_ < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  uint64_t bytes = 0;
  // For a block device st_size does not give the capacity, so the kernel is asked.
  if (fstat(fd_, &info) == 0 && S_ISBLK(info.st_mode)) {
    ioctl(fd_, BLKGETSIZE64, &bytes);
  } else {
    bytes = static_cast<uint64_t>(info.st_size);
  }
  blockSize_ = blockSize;
  // A partial block at the end is left out: 1000 bytes in blocks of 512 make 1 block.
  blockCount_ = bytes / blockSize;
  readOnly_ = readOnly;
  return true;
}

int FileBackend::ReadBlocks(uint64_t first, uint32_t count, uint8_t* buffer) {
  size_t want = size_t{count} * blockSize_;
  off_t at = static_cast<off_t>(first * blockSize_);
  while (want > 0) {
    // pread may return less than asked, so the loop continues behind what has arrived.
    ssize_t got = pread(fd_, buffer, want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    // End of file inside the request; without this the loop would never finish.
    if (got == 0) return EIO;
    buffer += got;
    want -= static_cast<size_t>(got);
    at += got;
  }
  return 0;
}

int FileBackend::WriteBlocks(uint64_t first, uint32_t count, const uint8_t* buffer) {
  if (readOnly_) return EPERM;
  size_t want = size_t{count} * blockSize_;
  off_t at = static_cast<off_t>(first * blockSize_);
  while (want > 0) {
    ssize_t put = pwrite(fd_, buffer, want, at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return put < 0 ? errno : EIO;
    buffer += put;
    want -= static_cast<size_t>(put);
    at += put;
  }
  return 0;
}

int FileBackend::Flush() {
  return fdatasync(fd_) == 0 ? 0 : errno;
}

}  // namespace mirrane::device
