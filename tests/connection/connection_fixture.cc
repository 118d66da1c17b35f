/*
 * Builds what an end-to-end test runs on: a temporary image with repeatable contents, a device on
 * loopback and a library context connected to it. ServeImage walks the whole path, from starting
 * the device and writing the image to connecting and waiting for the device's session. Connect
 * needs a running device and the probe made in SetUp. The context, device and image stay in the
 * fixture, so that TearDown can close the connection before it stops the device and shuts the
 * library down.
 */
#include "connection_fixture.h"

#include <fstream>
#include <random>

namespace mirrane::testing {

TempImage::TempImage(const std::string& stem, std::size_t size) {
  std::random_device seed;
  path_ = std::filesystem::temp_directory_path() /
          ("mirrane-" + stem + "-" + std::to_string(seed()) + ".img");
  original_.resize(size);
  // Seeded from the size, so images of one size hold the same bytes; a test that has to tell two
  // images apart gives them different sizes.
  std::mt19937 generator(static_cast<unsigned>(size) ^ 0x5A17u);
  for (std::size_t i = 0; i < size; ++i) original_[i] = static_cast<std::uint8_t>(generator());
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(original_.data()),
            static_cast<std::streamsize>(original_.size()));
}

TempImage::~TempImage() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::vector<std::uint8_t> TempImage::Contents() const {
  std::ifstream in(path_, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
}

void TempImage::Resize(std::size_t size) {
  // original() keeps the old bytes, so it no longer matches the file after this.
  std::filesystem::resize_file(path_, size);
}

Entry ImageEntry(const TempImage& image, int kind) {
  return Entry(CDExtractionCreateImageObjectW(image.path().wstring().c_str(), kind),
               CDExtractionReleaseRedirectableObject);
}

std::unique_ptr<device::DeviceSession> ConnectionTest::ServeImage(int kind, std::size_t bytes) {
  if (!device_) StartDevice();
  // StartDevice asserts, which returns only from that function, so a failed start has to be caught
  // again here.
  if (!device_) return nullptr;
  image_ = std::make_unique<TempImage>("served", bytes);
  Entry entry = ImageEntry(*image_, kind);
  EXPECT_NE(nullptr, entry);
  if (!entry) return nullptr;
  int result = Connect(entry.get());
  EXPECT_EQ(0, result);
  if (result != 0) return nullptr;
  std::unique_ptr<device::DeviceSession> session = device_->WaitForSession(10000);
  EXPECT_NE(nullptr, session);
  return session;
}

void ConnectionTest::SetUp() {
  ASSERT_EQ(0, CDExtractionInitLibrary(1, 1));
  probe_ = std::make_unique<NotificationProbe>();
}

void ConnectionTest::TearDown() {
  if (context_ != nullptr) {
    CDExtractionCloseConnection(context_);
    CDExtractionCleanup(context_);
    context_ = nullptr;
  }
  if (device_) device_->Stop();
  device_.reset();
  CDExtractionCleanupLibrary();
}

void ConnectionTest::StartDevice(device::DeviceConfig config) {
  if (config.users.empty()) config.users.push_back({kUser, kPassword});
  std::string error;
  device_ = device::DeviceServer::Start(config, &error);
  ASSERT_NE(nullptr, device_) << error;
}

int ConnectionTest::Connect(RedirectableObject* entry, bool writeSupport, const wchar_t* password,
                            int virtualDrive) {
  // Reused when set: a test that wants a fresh context cleans the old one up and sets the pointer
  // to null first.
  if (context_ == nullptr) context_ = CDExtractionInit();
  std::wstring user(kUser, kUser + std::char_traits<char>::length(kUser));
  std::wstring rightPassword(kPassword, kPassword + std::char_traits<char>::length(kPassword));
  return CDExtractionEstablishConnectionW(context_, L"127.0.0.1", device_->port(), 0, user.c_str(),
                                          password ? password : rightPassword.c_str(), virtualDrive,
                                          entry, writeSupport ? 1 : 0, probe_->window());
}

}  // namespace mirrane::testing
