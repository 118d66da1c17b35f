/*
 * Builds the two things the Windows programs share: a device server that knows one user, and an
 * image file whose life is that of its object. The image's constructor settles name, folder and
 * path before it calls Write, since Write opens path_, and the destructor deletes by the same
 * members.
 */
#include "test_device.h"

#include <windows.h>

#include <vector>

namespace mirrane::testing {

std::unique_ptr<device::DeviceServer> StartTestDevice(int minor,
                                                      std::optional<device::TlsIdentity> tls) {
  device::DeviceConfig config;
  config.tls = std::move(tls);
  config.versionLine = device::VersionLine(1, minor);
  config.users.push_back({kTestUser, kTestPassword});
  std::string error;
  return device::DeviceServer::Start(config, &error);
}

TestImage::TestImage(const std::wstring& name, std::uint32_t blocks, bool exactName,
                     const std::wstring& folder)
    : name_(exactName ? name : std::to_wstring(GetCurrentProcessId()) + L"-" + name) {
  wchar_t temporary[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temporary);
  if (!folder.empty()) {
    folder_ = std::wstring(temporary) + std::to_wstring(GetCurrentProcessId()) + L"-" + folder;
    CreateDirectoryW(folder_.c_str(), nullptr);
    path_ = folder_ + L"\\" + name_;
  } else {
    path_ = std::wstring(temporary) + name_;
  }
  Write(blocks);
}

TestImage::~TestImage() {
  // The file goes first because RemoveDirectoryW takes only an empty folder.
  DeleteFileW(path_.c_str());
  if (!folder_.empty()) RemoveDirectoryW(folder_.c_str());
}

void TestImage::Write(std::uint32_t blocks) {
  std::vector<char> bytes(static_cast<std::size_t>(blocks) * kCdBlock);
  // 7 * 2048 is a multiple of 256, so byte 0 of a block equals its number modulo 256: block 3
  // starts 3, 10, 17. Blocks 256 apart are alike.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 7 + i / 2048) & 0xFF);
  HANDLE file = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace mirrane::testing
