// The pieces the Windows dialog tests share: a reference device on loopback that accepts one
// user, and an ISO image file in the temporary folder with a recognisable pattern.
#ifndef MIRRANE_TESTS_WINDOWS_TEST_DEVICE_H_
#define MIRRANE_TESTS_WINDOWS_TEST_DEVICE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device/core/device.h"

namespace mirrane::testing {

inline constexpr char kTestUser[] = "alice";
inline constexpr char kTestPassword[] = "correct horse";
inline constexpr wchar_t kTestUserW[] = L"alice";
inline constexpr wchar_t kTestPasswordW[] = L"correct horse";
inline constexpr std::uint32_t kCdBlock = 2048;

// A device of protocol version `minor` (1.0x) that knows the test user, speaking TLS with `tls`
// when given; null on failure.
std::unique_ptr<device::DeviceServer> StartTestDevice(
    int minor = 2, std::optional<device::TlsIdentity> tls = std::nullopt);

// An image file of `blocks` CD blocks in the temporary folder, removed with the object. Its
// name carries the process's identifier unless `exactName`, so that tests in parallel do not
// share one file. With a `folder`, the file is made in that folder of the temporary folder
// (made, and removed with the file when it is empty).
class TestImage {
 public:
  TestImage(const std::wstring& name, std::uint32_t blocks, bool exactName = false,
            const std::wstring& folder = L"");
  ~TestImage();
  const std::wstring& path() const { return path_; }
  const std::wstring& name() const { return name_; }

 private:
  void Write(std::uint32_t blocks);

  std::wstring name_;
  std::wstring folder_;
  std::wstring path_;
};

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_WINDOWS_TEST_DEVICE_H_
