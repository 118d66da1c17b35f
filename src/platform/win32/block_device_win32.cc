// Devices on Windows: the requests of the drive classes go to the system unchanged.
#include <windows.h>

#include "platform/block_device.h"
#include "platform/fault_injection.h"

namespace mirrane::platform {

using faults::Call;

namespace {

class Win32BlockDevice final : public BlockDevice {
 public:
  explicit Win32BlockDevice(HANDLE handle) : handle_(handle) {}
  ~Win32BlockDevice() override {
    if (handle_ != INVALID_HANDLE_VALUE) Close();
  }

  bool Control(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
               std::uint32_t outputSize, std::uint32_t* bytesReturned) override {
    if (faults::Injected(Call::kDeviceControl)) return false;
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle_, code, const_cast<void*>(input), inputSize, output,
                                    outputSize, &returned, nullptr);
    if (bytesReturned) *bytesReturned = returned;
    return ok || Fail();
  }

  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size,
              std::uint32_t* bytesRead) override {
    if (faults::Injected(Call::kDeviceRead)) return false;
    *bytesRead = 0;
    if (!Seek(offset)) return false;
    DWORD done = 0;
    if (!ReadFile(handle_, buffer, size, &done, nullptr)) return Fail();
    *bytesRead = done;
    return true;
  }

  bool WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t size,
               std::uint32_t* bytesWritten) override {
    if (faults::Injected(Call::kDeviceWrite)) return false;
    *bytesWritten = 0;
    if (!Seek(offset)) return false;
    DWORD done = 0;
    if (!WriteFile(handle_, buffer, size, &done, nullptr)) return Fail();
    *bytesWritten = done;
    if (done > 0) written_ = true;
    return true;
  }

  // A handle that WriteFile wrote through is flushed before it is closed, so that nothing stays
  // in the system's cache.
  bool Close() override {
    if (faults::Injected(Call::kDeviceClose)) return false;
    if (handle_ == INVALID_HANDLE_VALUE) {
      SetBlockDeviceLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    const BOOL flushed = !written_ || FlushFileBuffers(handle_);
    const DWORD flushError = flushed ? 0 : GetLastError();
    const BOOL ok = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    written_ = false;
    if (!flushed) {
      SetBlockDeviceLastError(flushError);
      return false;
    }
    return ok || Fail();
  }

  std::uint32_t LastError() const override { return BlockDeviceLastError(); }

 private:
  bool Fail() {
    SetBlockDeviceLastError(GetLastError());
    return false;
  }

  bool Seek(std::uint64_t offset) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN) || Fail();
  }

  HANDLE handle_;
  bool written_ = false;
};

class Win32BlockDeviceSystem final : public BlockDeviceSystem {
 public:
  std::unique_ptr<BlockDevice> Open(const std::wstring& path, std::uint32_t access,
                                    std::uint32_t share, std::uint32_t* lastError) override {
    if (faults::Injected(Call::kDeviceOpen, lastError)) return nullptr;
    HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      if (lastError) *lastError = GetLastError();
      return nullptr;
    }
    return std::make_unique<Win32BlockDevice>(handle);
  }
};

}  // namespace

BlockDeviceSystem* BlockDeviceSystem::Default() {
  static Win32BlockDeviceSystem system;
  return &system;
}

unsigned GetDriveTypeOf(const wchar_t* rootPath) {
  return GetDriveTypeW(rootPath);
}
bool HasDriveLetters() {
  return true;
}

std::vector<BlockDeviceInfo> ListBlockDevices(const std::string&) {
  return {};
}
std::string DefaultBlockDeviceDirectory() {
  return {};
}

}  // namespace mirrane::platform
