// Positioned files on POSIX systems: pread and pwrite; fsync; flock for the advisory lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/device_image.h"
#include "platform/fault_injection.h"
#include "platform/posix/device_posix.h"

namespace mirrane::platform {

using faults::Call;

namespace {

// Positioned access to one open descriptor, for disk images on POSIX systems. IsSameFile compares
// two paths without opening them, while Open and Create go through OpenWith, which checks the
// descriptor and hands it to an object that closes it on destruction. Reads and writes carry their
// own offset, so no file position is shared between calls. A failed system call leaves its Windows
// error code in the device last-error value, not in the object, so LastError must be read before
// another device call replaces it.
class PosixPositionedFile final : public PositionedFile {
 public:
  explicit PosixPositionedFile(int fd) : fd_(fd) {}
  ~PosixPositionedFile() override { ::close(fd_); }

  // Success may come with fewer bytes than asked: in a 1000-byte file, 512 bytes at offset 768
  // give a count of 232, and a read at the end gives 0. Callers must look at the count as well as
  // the result.
  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size,
              std::uint32_t* done) override {
    if (faults::Injected(Call::kFileRead)) return false;
    *done = 0;
    ssize_t n;
    do {
      n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail();
    *done = static_cast<std::uint32_t>(n);
    return true;
  }

  bool WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t size,
               std::uint32_t* done) override {
    if (faults::Injected(Call::kFileWrite)) return false;
    *done = 0;
    ssize_t n;
    do {
      n = ::pwrite(fd_, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail();
    *done = static_cast<std::uint32_t>(n);
    return true;
  }

  bool Size(std::uint64_t* size) override {
    if (faults::Injected(Call::kFileSize)) return false;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail();
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
  }

  bool Flush() override {
    if (faults::Injected(Call::kFileFlush)) return false;
    int result;
    do {
      result = ::fsync(fd_);
    } while (result != 0 && errno == EINTR);
    return result == 0 || Fail();
  }

  // Never waits. The lock belongs to this open of the file, so a second open conflicts with it
  // even within one process, while a repeated call on the same object converts the lock it holds.
  bool TryLock(bool exclusive) override {
    if (faults::Injected(Call::kFileLock)) return false;
    int result;
    do {
      result = ::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    // A lock held elsewhere gets its own code, so that callers can tell a busy file from a failed
    // call.
    if (errno == EWOULDBLOCK) {
      SetDeviceLastError(kErrorLockViolation);
      return false;
    }
    return Fail();
  }

  bool Unlock() override {
    if (faults::Injected(Call::kFileUnlock)) return false;
    return ::flock(fd_, LOCK_UN) == 0 || Fail();
  }

  std::uint32_t LastError() const override { return DeviceLastError(); }

 private:
  bool Fail() {
    // errno must be read before any other system call can overwrite it.
    SetDeviceLastError(WindowsErrorFromErrno(errno));
    return false;
  }

  int fd_;
};

}  // namespace

namespace {

std::unique_ptr<PositionedFile> OpenWith(const std::wstring& path, int flags, bool regularOnly,
                                         std::uint32_t* lastError) {
  const std::string name = NarrowPath(path);
  if (name.empty()) {
    if (lastError) *lastError = kErrorFileNotFound;
    return nullptr;
  }
  int fd;
  do {
    // Close-on-exec keeps the descriptor out of started programs, where an inherited copy would
    // keep a flock alive after this object closes. The mode counts only with O_CREAT and is
    // narrowed by the umask.
    fd = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (lastError) *lastError = WindowsErrorFromErrno(errno);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || (regularOnly && !S_ISREG(st.st_mode))) {
    ::close(fd);
    if (lastError) *lastError = kErrorInvalidParameter;  // an image is a regular file
    return nullptr;
  }
  return std::make_unique<PosixPositionedFile>(fd);
}

}  // namespace

// False also covers a path that is missing or can't be examined, so it does not prove that the two
// differ. Symbolic links are followed, and hard links to one file match.
bool IsSameFile(const std::wstring& first, const std::wstring& second) {
  if (faults::Injected(Call::kFileIdentity)) return false;
  const std::string a = NarrowPath(first);
  const std::string b = NarrowPath(second);
  struct stat stA;
  struct stat stB;
  if (a.empty() || b.empty() || ::stat(a.c_str(), &stA) != 0 || ::stat(b.c_str(), &stB) != 0) {
    return false;
  }
  if (stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino) return true;
  // Two nodes of one block device are one device.
  return S_ISBLK(stA.st_mode) && S_ISBLK(stB.st_mode) && stA.st_rdev == stB.st_rdev;
}

std::unique_ptr<PositionedFile> PositionedFile::Open(const std::wstring& path, bool writable,
                                                     std::uint32_t* lastError) {
  if (faults::Injected(Call::kFileOpen, lastError)) return nullptr;
  return OpenWith(path, writable ? O_RDWR : O_RDONLY, true, lastError);
}

std::unique_ptr<PositionedFile> PositionedFile::Create(const std::wstring& path,
                                                       std::uint32_t* lastError) {
  if (faults::Injected(Call::kFileOpen, lastError)) return nullptr;
  // Existing contents are gone once the open succeeds. Targets other than regular files are
  // accepted here, unlike in Open.
  return OpenWith(path, O_RDWR | O_CREAT | O_TRUNC, false, lastError);
}

}  // namespace mirrane::platform
