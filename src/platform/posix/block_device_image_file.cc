// Positioned files on POSIX systems: pread and pwrite; fsync; flock for the advisory lock; a new
// file beside a target (unnamed with O_TMPFILE where there is one) that replaces it by rename.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "platform/block_device_image.h"
#include "platform/fault_injection.h"
#include "platform/posix/block_device_image_url.h"
#include "platform/posix/block_device_posix.h"

namespace mirrane::platform {

using faults::Call;

namespace {

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

// A name for a new file beside `target`: hidden, after the target's name, with a random part.
std::string NameBeside(const std::string& target) {
  static std::atomic<std::uint64_t> counter{0};
  std::random_device random;
  const std::uint64_t value = (std::uint64_t{random()} << 32) ^ random() ^
                              (static_cast<std::uint64_t>(::getpid()) << 16) ^ counter++;
  const std::size_t slash = target.rfind('/');
  const std::size_t leaf = slash == std::string::npos ? 0 : slash + 1;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(value));
  return target.substr(0, leaf) + "." + target.substr(leaf) + suffix + ".part";
}

// Gives `make` names beside `target` until it makes one that was not taken: that name, or
// empty with errno set.
template <typename Make>
std::string MakeBeside(const std::string& target, Make make) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = NameBeside(target);
    if (make(name)) return name;
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

class PosixPositionedFile final : public PositionedFile {
 public:
  explicit PosixPositionedFile(int fd) : fd_(fd) {}
  // A new file that takes the place of `target` on Commit: under the name `temporary`, or with
  // no name at all (O_TMPFILE) until Commit gives it one.
  PosixPositionedFile(int fd, std::string temporary, std::string target)
      : fd_(fd), replaces_(true), temporary_(std::move(temporary)), target_(std::move(target)) {}
  ~PosixPositionedFile() override {
    ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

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

  bool CopyRangeFrom(PositionedFile& source, std::uint64_t offset, std::uint64_t size) override {
    auto* from = dynamic_cast<PosixPositionedFile*>(&source);
    if (from == nullptr) return false;
    const auto end = static_cast<off_t>(offset + size);
    auto at = static_cast<off_t>(offset);
    while (at < end) {
      // Only the source's data are copied; its holes stay holes here.
      if (!from->FindData(at)) return errno == ENXIO;  // nothing but a hole up to the end
      const off_t first = std::max(at, from->dataStart_);
      if (first >= end) return true;
      const off_t stop = std::min(from->dataEnd_, end);
      loff_t in = first;
      loff_t out = first;
      while (in < stop) {
        const ssize_t copied =
            ::copy_file_range(from->fd_, &in, fd_, &out, static_cast<size_t>(stop - in), 0);
        if (copied < 0 && errno == EINTR) continue;
        // EXDEV, ENOSYS, EOPNOTSUPP, EINVAL...: the caller copies these bytes itself.
        if (copied < 0) return false;
        if (copied == 0) return true;  // the source ended
      }
      at = stop;
    }
    return true;
  }

  std::intptr_t DuplicateHandle() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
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

  bool SetSize(std::uint64_t size) override {
    if (faults::Injected(Call::kFileWrite)) return false;
    int result;
    do {
      result = ::ftruncate(fd_, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0 || Fail();
  }

  bool Commit() override {
    if (!Flush()) return false;
    if (!replaces_) return true;
    if (temporary_.empty()) {
      // The file without a name gets one beside the target first: rename needs a name.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      temporary_ = MakeBeside(target_, [&self](const std::string& name) {
        return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
      });
      if (temporary_.empty()) return Fail();
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return Fail();
    temporary_.clear();
    replaces_ = false;
    SyncFolder(FolderOf(target_));
    return true;
  }

  bool TryLock(bool exclusive) override {
    if (faults::Injected(Call::kFileLock)) return false;
    int result;
    do {
      result = ::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    if (errno == EWOULDBLOCK) {
      SetBlockDeviceLastError(kErrorLockViolation);
      return false;
    }
    return Fail();
  }

  bool Unlock() override {
    if (faults::Injected(Call::kFileUnlock)) return false;
    return ::flock(fd_, LOCK_UN) == 0 || Fail();
  }

  std::uint32_t LastError() const override { return BlockDeviceLastError(); }

 private:
  bool Fail() {
    SetBlockDeviceLastError(WindowsErrorFromErrno(errno));
    return false;
  }

  // Makes a rename in `folder` durable; a failure leaves the file in place all the same, so it
  // is not reported.
  static void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
  }

  // Finds the run of data at or after `at` (SEEK_DATA, SEEK_HOLE) into dataStart_ and dataEnd_,
  // unless the run found last holds `at` or starts after it: a hole is looked for once per run,
  // as the look can take as long as the run. False with errno set (ENXIO: no data after `at`).
  bool FindData(off_t at) {
    if (dataStart_ >= 0 && at < dataEnd_) {
      if (at >= dataStart_) return true;
      const off_t data = ::lseek(fd_, at, SEEK_DATA);
      if (data < 0) return false;
      if (data == dataStart_) return true;
      dataStart_ = data;
    } else {
      dataStart_ = ::lseek(fd_, at, SEEK_DATA);
      if (dataStart_ < 0) return false;
    }
    dataEnd_ = ::lseek(fd_, dataStart_, SEEK_HOLE);
    if (dataEnd_ < 0) {
      dataStart_ = -1;
      return false;
    }
    return true;
  }

  int fd_;
  off_t dataStart_ = -1;  // the run of data that FindData found last
  off_t dataEnd_ = -1;
  bool replaces_ = false;  // until the file has taken the place of target_
  std::string temporary_;  // its name meanwhile; empty while it has none
  std::string target_;
};

}  // namespace

namespace {

// What a positioned file may be: a regular file, or for a new image also a block device.
enum class Kinds { kRegular, kRegularOrBlock };

bool IsAccepted(const struct stat& st, Kinds kinds) {
  if (S_ISREG(st.st_mode)) return true;
  return kinds == Kinds::kRegularOrBlock && S_ISBLK(st.st_mode);
}

// Opens without waiting on what the path names (a FIFO without a writer, a terminal, a device
// that waits for a carrier), then keeps it only when it is of an accepted kind; positioned
// transfers then run in blocking mode.
std::unique_ptr<PositionedFile> OpenWith(const std::wstring& path, int flags, Kinds kinds,
                                         std::uint32_t* lastError) {
  const std::string name = NarrowPath(path);
  if (name.empty()) {
    if (lastError) *lastError = kErrorFileNotFound;
    return nullptr;
  }
  int fd;
  do {
    fd = ::open(name.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (lastError) *lastError = WindowsErrorFromErrno(errno);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !IsAccepted(st, kinds)) {
    ::close(fd);
    if (lastError) *lastError = kErrorInvalidParameter;  // a directory, a FIFO, a socket, ...
    return nullptr;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    if (lastError) *lastError = WindowsErrorFromErrno(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixPositionedFile>(fd);
}

}  // namespace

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

namespace {

// Reads a pipe until its end: each read waits for data at most until `deadline`.
bool ReadPipe(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline,
              std::string* contents) {
  using Clock = std::chrono::steady_clock;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;  // the writer has closed it, or there never was one
    if (n > 0) {
      if (text.size() + static_cast<std::size_t>(n) > limit) return false;
      text.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 &&
        errno != EINTR) {
      return false;
    }
  }
  *contents = std::move(text);
  return true;
}

// Reads a regular file whole, from its start.
bool ReadRegular(int fd, std::size_t limit, std::uint64_t size, std::string* contents) {
  if (size > limit) return false;
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // the file became shorter while it was read
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  *contents = std::move(text);
  return true;
}

}  // namespace

bool ReadSmallFile(const std::wstring& path, std::size_t limit, std::chrono::milliseconds wait,
                   std::string* contents) {
  if (faults::Injected(Call::kFileRead)) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string name = NarrowPath(path);
  if (name.empty()) return false;
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st;
  bool read = false;
  if (::fstat(fd, &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      read = ReadRegular(fd, limit, static_cast<std::uint64_t>(st.st_size), contents);
    } else if (S_ISFIFO(st.st_mode)) {
      read = ReadPipe(fd, limit, deadline, contents);
    }
  }
  ::close(fd);
  return read;
}

std::unique_ptr<PositionedFile> PositionedFile::Open(const std::wstring& path, bool writable,
                                                     std::uint32_t* lastError) {
  if (faults::Injected(Call::kFileOpen, lastError)) return nullptr;
  if (const std::string name = NarrowPath(path); IsImageUrl(name)) {
    return OpenImageUrl(name, writable, nullptr, lastError);
  }
  return OpenWith(path, writable ? O_RDWR : O_RDONLY, Kinds::kRegular, lastError);
}

bool NamesImageUrl(const std::wstring& path) {
  return IsImageUrl(NarrowPath(path));
}

std::unique_ptr<PositionedFile> PositionedFile::OpenImage(const std::wstring& path,
                                                          const ImageOpening& opening,
                                                          ImageFacts* facts,
                                                          std::uint32_t* lastError) {
  ImageFacts ignored;
  if (facts == nullptr) facts = &ignored;
  if (faults::Injected(Call::kFileOpen, lastError)) return nullptr;
  const std::string name = NarrowPath(path);
  if (IsImageUrl(name)) {
    // The server's export is the disk: it is served as the server gives it.
    if (opening.format != ImageFormat::kAuto && opening.format != ImageFormat::kRaw) {
      facts->problem = ImageProblem::kCannotOpen;
      facts->detail = "an image behind a URL is served as the server gives it, as raw";
      if (lastError) *lastError = kErrorInvalidParameter;
      return nullptr;
    }
    return OpenImageUrl(name, opening.writable, facts, lastError);
  }
  facts->format = opening.format;
  if (opening.format == ImageFormat::kAuto) {
    if (!DetectImageFileFormat(path, &facts->format, lastError)) return nullptr;
    facts->probed = true;
  }
  if (facts->format == ImageFormat::kRaw) {
    return OpenWith(path, opening.writable ? O_RDWR : O_RDONLY, Kinds::kRegular, lastError);
  }
  // The file must be there and of a kind that is served before a helper is started for it.
  if (!OpenWith(path, O_RDONLY, Kinds::kRegular, lastError)) return nullptr;
  if (opening.writable && ::access(name.c_str(), W_OK) != 0) {
    if (lastError) *lastError = WindowsErrorFromErrno(errno);
    return nullptr;
  }
  std::unique_ptr<char, decltype(&std::free)> absolute(::realpath(name.c_str(), nullptr),
                                                       &std::free);
  if (!absolute) {
    if (lastError) *lastError = WindowsErrorFromErrno(errno);
    return nullptr;
  }
  return OpenQemuImage(absolute.get(), facts->format, opening.writable, facts, lastError);
}

std::unique_ptr<PositionedFile> PositionedFile::Create(const std::wstring& path,
                                                       std::uint32_t* lastError) {
  if (faults::Injected(Call::kFileOpen, lastError)) return nullptr;
  return OpenWith(path, O_RDWR | O_CREAT | O_TRUNC, Kinds::kRegularOrBlock, lastError);
}

namespace {

std::unique_ptr<PositionedFile> CreateFailed(std::uint32_t error, std::uint32_t* lastError) {
  if (lastError) *lastError = error;
  return nullptr;
}

}  // namespace

std::unique_ptr<PositionedFile> PositionedFile::CreateBeside(const std::wstring& target,
                                                             std::uint32_t* lastError) {
  if (faults::Injected(Call::kFileOpen, lastError)) return nullptr;
  std::string name = NarrowPath(target);
  if (name.empty() || name.back() == '/') return CreateFailed(kErrorInvalidParameter, lastError);
  // The file a link names is the one replaced, not the link.
  bool replaces = false;
  mode_t mode = 0;
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return CreateFailed(kErrorInvalidParameter, lastError);
    replaces = true;
    mode = st.st_mode & 0777;
    struct stat link;
    if (::lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(name.c_str(), nullptr),
                                                           &std::free);
      if (!resolved) return CreateFailed(WindowsErrorFromErrno(errno), lastError);
      name = resolved.get();
    }
  }
  // An existing target keeps its permissions (a private image stays private); a new one gets
  // those of any new file (0666 less the umask, applied by open).
  auto opened = [&](int fd, std::string temporary) -> std::unique_ptr<PositionedFile> {
    if (replaces && ::fchmod(fd, mode) != 0) {
      const std::uint32_t error = WindowsErrorFromErrno(errno);
      ::close(fd);
      if (!temporary.empty()) ::unlink(temporary.c_str());
      return CreateFailed(error, lastError);
    }
    return std::make_unique<PosixPositionedFile>(fd, std::move(temporary), std::move(name));
  };
#ifdef O_TMPFILE
  // A file with no name, where the system has them: a process that ends before Commit leaves
  // nothing behind. Commit names it through /proc.
  if (::access("/proc/self/fd", X_OK) == 0) {
    int fd;
    do {
      fd = ::open(FolderOf(name).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return opened(fd, std::string());
    // A file system without such files takes a named one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return CreateFailed(WindowsErrorFromErrno(errno), lastError);
    }
  }
#endif
  int fd = -1;
  std::string temporary = MakeBeside(name, [&fd](const std::string& candidate) {
    do {
      fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0;
  });
  if (temporary.empty()) return CreateFailed(WindowsErrorFromErrno(errno), lastError);
  return opened(fd, std::move(temporary));
}

SystemFile::~SystemFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace mirrane::platform
