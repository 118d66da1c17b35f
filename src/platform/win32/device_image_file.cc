// Positioned files on Windows: ReadFile and WriteFile with the offset in an OVERLAPPED record
// on a synchronous handle, one call each; FlushFileBuffers; LockFileEx for the advisory lock.
#include <windows.h>

#include "platform/device_image.h"
#include "platform/fault_injection.h"

namespace mirrane::platform {

using faults::Call;

namespace {

class Win32PositionedFile final : public PositionedFile {
 public:
  explicit Win32PositionedFile(HANDLE handle) : handle_(handle) {}
  ~Win32PositionedFile() override {
    if (locked_) Unlock();
    CloseHandle(handle_);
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

  std::uint32_t LastError() const override { return DeviceLastError(); }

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
    SetDeviceLastError(GetLastError());
    return false;
  }

  HANDLE handle_;
  bool locked_ = false;
};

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

std::unique_ptr<PositionedFile> PositionedFile::Open(const std::wstring& path, bool writable,
                                                     std::uint32_t* lastError) {
  if (faults::Injected(Call::kFileOpen, lastError)) return nullptr;
  return OpenWith(path, GENERIC_READ | (writable ? GENERIC_WRITE : 0), OPEN_EXISTING, lastError);
}

std::unique_ptr<PositionedFile> PositionedFile::Create(const std::wstring& path,
                                                       std::uint32_t* lastError) {
  if (faults::Injected(Call::kFileOpen, lastError)) return nullptr;
  return OpenWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, lastError);
}

}  // namespace mirrane::platform
