// The file of trusted devices: what is remembered is found again, for that address and port
// alone, and replacing one pin keeps every other line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ui/trusted_devices.h"

namespace mirrane::ui {
namespace {

// Checks that a fingerprint given to Remember comes back from Find, both in the same object and in
// a new one that has just the file to go by. Each test works in its own temporary folder, which
// the fixture clears before and after. Some tests write the file by hand first or look at its raw
// text afterwards, to see what an update does to the lines around it.
const std::string kPrintA(64, 'A');
// The lower-case end shows that a pin comes back in capitals: "bc" is stored and "BC" is found.
const std::string kPrintB = std::string(62, '0') + "bc";

class TrustedDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() /
        ("mirrane-trusted-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left under the same name. The folder is not made
    // again here, so a test starts without it.
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Gives an empty string when the file does not exist.
  std::string Contents() const {
    std::ifstream in(file());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Lies one folder deeper than the fixture's own, so Remember has to create the missing folders
  // itself.
  std::filesystem::path file() const { return folder_ / "profile" / "trusted-devices"; }

  std::filesystem::path folder_;
};

TEST_F(TrustedDevicesTest, NothingIsTrustedWithoutTheFile) {
  EXPECT_EQ("", TrustedDevices(file()).Find(L"device.example", 443));
}

TEST_F(TrustedDevicesTest, ARememberedPinIsFoundForItsAddressAndPortAlone) {
  TrustedDevices devices(file());
  ASSERT_TRUE(devices.Remember(L"Device.Example", 443, kPrintA));
  EXPECT_EQ(kPrintA, devices.Find(L"device.example", 443));
  EXPECT_EQ("", devices.Find(L"device.example", 444));
  EXPECT_EQ("", devices.Find(L"other.example", 443));
  // The colons are dropped on storing: two pairs of zeros and the remaining 60 digits make up the
  // 64 again.
  ASSERT_TRUE(devices.Remember(L"192.0.2.7", 10443, "00:00:" + kPrintB.substr(4)));
  EXPECT_EQ(std::string(62, '0') + "BC", devices.Find(L"192.0.2.7", 10443));
  // A new object has to read the file, which proves that the pin reached the disk; the capitals
  // show that case in the address is ignored.
  EXPECT_EQ(kPrintA, TrustedDevices(file()).Find(L"DEVICE.EXAMPLE", 443));
}

TEST_F(TrustedDevicesTest, ANewPinReplacesTheOldOneAndKeepsTheOtherLines) {
  std::filesystem::create_directories(file().parent_path());
  {
    // The inner block closes the stream, so the text is on disk before the file is read.
    std::ofstream out(file());
    out << "# mine\n[::1] 443 " << kPrintA << "\nnot a line\nhost 443 " << kPrintA << "\n";
  }
  TrustedDevices devices(file());
  EXPECT_EQ(kPrintA, devices.Find(L"[::1]", 443));
  ASSERT_TRUE(devices.Remember(L"host", 443, kPrintB));
  EXPECT_EQ(std::string(62, '0') + "BC", devices.Find(L"host", 443));
  EXPECT_EQ(kPrintA, devices.Find(L"[::1]", 443));
  const std::string text = Contents();
  EXPECT_NE(std::string::npos, text.find("# mine\n"));
  EXPECT_NE(std::string::npos, text.find("not a line\n"));
  // The search includes the address, because the line of [::1] rightly keeps the same fingerprint.
  EXPECT_EQ(std::string::npos, text.find("host 443 " + kPrintA));
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".new"));
}

TEST_F(TrustedDevicesTest, RefusesWhatItCouldNotReadBack) {
  TrustedDevices devices(file());
  EXPECT_FALSE(devices.Remember(L"host", 443, "not a fingerprint"));
  // Fields in a line are parted by spaces, so an address with a space would not read back as one
  // field.
  EXPECT_FALSE(devices.Remember(L"two words", 443, kPrintA));
  EXPECT_FALSE(devices.Remember(L"", 443, kPrintA));
  EXPECT_FALSE(devices.Remember(L"host", 0, kPrintA));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(TrustedDevicesTest, AFileThatCannotBeWrittenIsAFailure) {
  // The profile folder is a file: nothing can be made inside it.
  std::filesystem::create_directories(folder_);
  { std::ofstream(folder_ / "profile") << "x"; }
  EXPECT_FALSE(TrustedDevices(file()).Remember(L"host", 443, kPrintA));
}

TEST(GroupedFingerprintTest, PairsOfDigitsInTwoLines) {
  std::string print;
  // Each round adds a digit and an F, so round 0 gives 0F and round 17 gives 1F: 64 digits, or 16
  // pairs a line. The separator takes the place of the colon between the lines.
  for (int i = 0; i < 32; ++i) print += "0123456789ABCDEF"[i % 16], print += 'F';
  const std::wstring grouped = GroupedFingerprint(print, L"|");
  EXPECT_EQ(
      L"0F:1F:2F:3F:4F:5F:6F:7F:8F:9F:AF:BF:CF:DF:EF:FF|"
      L"0F:1F:2F:3F:4F:5F:6F:7F:8F:9F:AF:BF:CF:DF:EF:FF",
      grouped);
}

}  // namespace
}  // namespace mirrane::ui
