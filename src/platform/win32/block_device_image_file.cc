// Positioned files on Windows: ReadFile and WriteFile with the offset in an OVERLAPPED record
// on a synchronous handle, one call each; FlushFileBuffers; LockFileEx for the advisory lock; a
// new file beside a target that replaces it with MoveFileExW.
#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <utility>

#include "platform/block_device_image.h"
#include "platform/fault_injection.h"

namespace mirrane::platform {

using faults::Call;

namespace {

class Win32PositionedFile final : public PositionedFile {
 public:
  explicit Win32PositionedFile(HANDLE handle) : handle_(handle) {}
  // A new file under the name `temporary` that takes the place of `target` on Commit.
  Win32PositionedFile(HANDLE handle, std::wstring temporary, std::wstring target)
      : handle_(handle), temporary_(std::move(temporary)), target_(std::move(target)) {}
  ~Win32PositionedFile() override {
    if (locked_) Unlock();
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    if (!temporary_.empty()) DeleteFileW(temporary_.c_str());
  }

  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size,
              std::uint32_t* done) override {
    if (faults::Injected(Call::kFileRead)) return false;
    *done = 0;
    OVERLAPPED position = At(offset);
    DWORD n = 0;
    if (!ReadFile(handle_, buffer, size, &n, &position)) {
      if (GetLastError() == ERROR_HANDLE_EOF) return true;  // the end of the file
      return Fail();
    }
    *done = n;
    return true;
  }

  bool WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t size,
               std::uint32_t* done) override {
    if (faults::Injected(Call::kFileWrite)) return false;
    *done = 0;
    OVERLAPPED position = At(offset);
    DWORD n = 0;
    if (!WriteFile(handle_, buffer, size, &n, &position)) return Fail();
    *done = n;
    return true;
  }

  bool Size(std::uint64_t* size) override {
    if (faults::Injected(Call::kFileSize)) return false;
    LARGE_INTEGER value;
    if (!GetFileSizeEx(handle_, &value)) return Fail();
    *size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
  }

  bool Flush() override {
    if (faults::Injected(Call::kFileFlush)) return false;
    return FlushFileBuffers(handle_) || Fail();
  }

  bool SetSize(std::uint64_t size) override {
    if (faults::Injected(Call::kFileWrite)) return false;
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    // The reads and writes carry their own offsets, so the file pointer is free for this.
    return (SetFilePointerEx(handle_, end, nullptr, FILE_BEGIN) && SetEndOfFile(handle_)) || Fail();
  }

  bool Commit() override {
    if (!Flush()) return false;
    if (temporary_.empty()) return true;
    // The file is closed first: a file open without FILE_SHARE_DELETE cannot be moved.
    if (locked_) Unlock();
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    if (!MoveFileExW(temporary_.c_str(), target_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Fail();
    }
    temporary_.clear();
    return true;
  }

  bool TryLock(bool exclusive) override {
    if (faults::Injected(Call::kFileLock)) return false;
    OVERLAPPED position = At(kLockOffset);
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (!LockFileEx(handle_, flags, 0, 1, 0, &position)) return Fail();
    locked_ = true;
    return true;
  }

  bool Unlock() override {
    if (faults::Injected(Call::kFileUnlock)) return false;
    OVERLAPPED position = At(kLockOffset);
    if (!UnlockFileEx(handle_, 0, 1, 0, &position)) return Fail();
    locked_ = false;
    return true;
  }

  std::uint32_t LastError() const override { return BlockDeviceLastError(); }

 private:
  // Windows locks byte ranges, and a locked range cannot be read or written through other
  // handles. The lock takes one byte far past the end of any image, so that it only meets
  // other locks and never the reads and writes of the image itself.
  static constexpr std::uint64_t kLockOffset = 0x7FFFFFFFFFFFFFFEull;

  static OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
  }

  bool Fail() {
    SetBlockDeviceLastError(GetLastError());
    return false;
  }

  HANDLE handle_;
  std::wstring temporary_;  // while the file has not taken the place of target_
  std::wstring target_;
  bool locked_ = false;
};

// True for a file of a file system. A named pipe, a console, a serial port or another
// character device would block a read until its other end writes, and a volume or a disk
// opened through its device name answers no file size: neither is served or written as an
// image.
bool IsFileOnDisk(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return false;
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  LARGE_INTEGER size;
  return GetFileSizeEx(handle, &size) != FALSE;
}

std::unique_ptr<PositionedFile> OpenWith(const std::wstring& path, DWORD access, DWORD disposition,
                                         std::uint32_t* lastError) {
  if (path.empty()) {
    if (lastError) *lastError = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (lastError) *lastError = GetLastError();
    return nullptr;
  }
  if (!IsFileOnDisk(handle)) {
    CloseHandle(handle);
    if (lastError) *lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  return std::make_unique<Win32PositionedFile>(handle);
}

// The volume serial number and file index of an existing file or directory.
bool FileIdentity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION* information) {
  if (path.empty()) return false;
  HANDLE handle =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const BOOL ok = GetFileInformationByHandle(handle, information);
  CloseHandle(handle);
  return ok != FALSE;
}

}  // namespace

bool IsSameFile(const std::wstring& first, const std::wstring& second) {
  if (faults::Injected(Call::kFileIdentity)) return false;
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  if (!FileIdentity(first, &a) || !FileIdentity(second, &b)) return false;
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Only files of a file system are read: a named pipe's read could not be given up.
bool ReadSmallFile(const std::wstring& path, std::size_t limit, std::chrono::milliseconds,
                   std::string* contents) {
  std::unique_ptr<PositionedFile> file = PositionedFile::Open(path, false, nullptr);
  std::uint64_t size = 0;
  if (!file || !file->Size(&size) || size > limit) return false;
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    std::uint32_t read = 0;
    if (!file->ReadAt(done, text.data() + done, static_cast<std::uint32_t>(text.size() - done),
                      &read)) {
      return false;
    }
    if (read == 0) break;  // the file became shorter while it was read
    done += read;
  }
  text.resize(done);
  *contents = std::move(text);
  return true;
}

std::unique_ptr<PositionedFile> PositionedFile::Open(const std::wstring& path, bool writable,
                                                     std::uint32_t* lastError) {
  if (faults::Injected(Call::kFileOpen, lastError)) return nullptr;
  return OpenWith(path, GENERIC_READ | (writable ? GENERIC_WRITE : 0), OPEN_EXISTING, lastError);
}

bool NamesImageUrl(const std::wstring&) {
  return false;
}

// Windows has no QEMU block layer to read other formats through: a raw image alone is served,
// and any other is refused (ERROR_NOT_SUPPORTED) before the device sees it.
std::unique_ptr<PositionedFile> PositionedFile::OpenImage(const std::wstring& path,
                                                          const ImageOpening& opening,
                                                          ImageFacts* facts,
                                                          std::uint32_t* lastError) {
  ImageFacts ignored;
  if (facts == nullptr) facts = &ignored;
  facts->format = opening.format;
  if (opening.format == ImageFormat::kAuto) {
    if (!DetectImageFileFormat(path, &facts->format, lastError)) return nullptr;
    facts->probed = true;
  }
  if (facts->format != ImageFormat::kRaw) {
    facts->problem = ImageProblem::kFormatNotHere;
    if (lastError) *lastError = kErrorNotSupported;
    return nullptr;
  }
  return Open(path, opening.writable, lastError);
}

std::unique_ptr<PositionedFile> PositionedFile::Create(const std::wstring& path,
                                                       std::uint32_t* lastError) {
  if (faults::Injected(Call::kFileOpen, lastError)) return nullptr;
  return OpenWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, lastError);
}

std::unique_ptr<PositionedFile> PositionedFile::CreateBeside(const std::wstring& target,
                                                             std::uint32_t* lastError) {
  if (faults::Injected(Call::kFileOpen, lastError)) return nullptr;
  auto failed = [lastError](DWORD error) -> std::unique_ptr<PositionedFile> {
    if (lastError) *lastError = error;
    return nullptr;
  };
  if (target.empty() || target.back() == L'\\' || target.back() == L'/') {
    return failed(ERROR_INVALID_NAME);
  }
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return failed(ERROR_INVALID_PARAMETER);
  }
  static std::atomic<std::uint32_t> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Beside the target, after its name: the folder, and so the volume, is the target's.
    wchar_t suffix[32];
    swprintf(suffix, sizeof suffix / sizeof suffix[0], L".%08lx%04x.part",
             static_cast<unsigned long>(GetCurrentProcessId()),
             static_cast<unsigned>(counter++ & 0xFFFFu) ^ (GetTickCount() & 0xFFFFu));
    std::wstring temporary = target + suffix;
    HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return failed(error);
    }
    // The blocks of zeros that the copy skips then take no space; a file system without
    // sparse files fills them in.
    DWORD returned = 0;
    DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    return std::make_unique<Win32PositionedFile>(handle, std::move(temporary), target);
  }
  return failed(ERROR_FILE_EXISTS);
}

// No file is handed out on Windows (DuplicateHandle gives none), so none is closed.
SystemFile::~SystemFile() = default;

}  // namespace mirrane::platform
