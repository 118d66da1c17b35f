// A device on loopback, an image file served as a drive, and the library initialised: the
// pieces of an end-to-end connection test.
#ifndef MIRRANE_TESTS_CONNECTION_CONNECTION_FIXTURE_H_
#define MIRRANE_TESTS_CONNECTION_CONNECTION_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device/core/device.h"
#include "mirrane/mirrane.h"
#include "notification_probe.h"

namespace mirrane::testing {

// An image file with a recognisable pattern, removed with the object.
class TempImage {
 public:
  TempImage(const std::string& stem, std::size_t size);
  ~TempImage();
  const std::filesystem::path& path() const { return path_; }
  std::vector<std::uint8_t> Contents() const;
  void Resize(std::size_t size);
  const std::vector<std::uint8_t>& original() const { return original_; }

 private:
  std::filesystem::path path_;
  std::vector<std::uint8_t> original_;
};

// An entry of the library, released with the object.
using Entry = std::unique_ptr<RedirectableObject, void (*)(RedirectableObject*)>;
Entry ImageEntry(const TempImage& image, int kind);

class ConnectionTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "correct horse";

  void SetUp() override;
  void TearDown() override;

  // Starts the device with `config` (its users are set to the test user when empty).
  void StartDevice(device::DeviceConfig config = device::DeviceConfig());
  // Connects a new context to the device, sharing `entry`.
  int Connect(RedirectableObject* entry, bool writeSupport = false,
              const wchar_t* password = nullptr, int virtualDrive = 0);

  // Starts the device when none runs, shares a new image of `bytes` bytes as `kind` and
  // returns the device's session; null (with a test failure) when anything fails.
  std::unique_ptr<device::DeviceSession> ServeImage(int kind, std::size_t bytes);

  std::unique_ptr<device::DeviceServer> device_;
  std::unique_ptr<TempImage> image_;
  ExtractionContext* context_ = nullptr;
  std::unique_ptr<NotificationProbe> probe_;
};

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_CONNECTION_CONNECTION_FIXTURE_H_
