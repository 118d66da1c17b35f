// The ports file (device/core/ports_file.h) on a real file system: what it refuses to replace,
// that a reader never sees half of it, and that the device removes only its own.
#include "device/core/ports_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace mirrane::testing {
namespace {

namespace fs = std::filesystem;
using device::RemovePortsFile;
using device::WritePortsFile;

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class PortsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("mirrane-ports-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "device.ports";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Everything in the folder but `path_`: what a write left behind.
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path() != path_ && entry.path().filename() != "other") {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(PortsFileTest, WritesTheAddressesWholeAndLeavesNothingBeside) {
  std::string error;
  ASSERT_TRUE(WritePortsFile(path_.string(), "127.0.0.1:8443", "nbd://127.0.0.1:10809/", &error))
      << error;
  EXPECT_EQ(Contents(path_), "library=127.0.0.1:8443\nnbd=nbd://127.0.0.1:10809/\n");
  ASSERT_TRUE(WritePortsFile(path_.string(), "[::1]:9", "", &error)) << error;
  EXPECT_EQ(Contents(path_), "library=[::1]:9\n") << "a device's file of before is replaced";
  EXPECT_TRUE(Others().empty());
  EXPECT_TRUE(RemovePortsFile(path_.string()));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(RemovePortsFile(path_.string())) << "nothing left to remove";
}

// What is at the path already, when it is no ports file: left as it is, and the write refused.
struct ExistingCase {
  const char* name;
  std::function<void(const fs::path& path, const fs::path& other)> make;
};
void PrintTo(const ExistingCase& c, std::ostream* out) {
  *out << c.name;
}

class PortsFileExistingTest : public PortsFileTest,
                              public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(PortsFileExistingTest, IsNeitherReplacedNorRemoved) {
  const fs::path other = dir_ / "other";
  Put(other, "library=127.0.0.1:1\n");  // a ports file, but reached only through a link
  GetParam().make(path_, other);
  const auto status = fs::symlink_status(path_);
  const std::string before = fs::is_regular_file(status) ? Contents(path_) : "";

  std::string error;
  EXPECT_FALSE(WritePortsFile(path_.string(), "127.0.0.1:8443", "", &error));
  EXPECT_NE(error.find("left alone"), std::string::npos) << error;
  EXPECT_FALSE(RemovePortsFile(path_.string()));

  EXPECT_EQ(fs::symlink_status(path_).type(), status.type());
  if (fs::is_regular_file(status)) {
    EXPECT_EQ(Contents(path_), before);
  }
  EXPECT_EQ(Contents(other), "library=127.0.0.1:1\n") << "the link's target is untouched";
  EXPECT_TRUE(Others().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Existing, PortsFileExistingTest,
    ::testing::Values(
        ExistingCase{
            "LinkToAPortsFile",
            [](const fs::path& path, const fs::path& other) { fs::create_symlink(other, path); }},
        ExistingCase{"DanglingLink",
                     [](const fs::path& path, const fs::path& other) {
                       fs::create_symlink(other.string() + ".missing", path);
                     }},
        ExistingCase{"FileOfOtherContent",
                     [](const fs::path& path, const fs::path&) { Put(path, "precious data\n"); }},
        ExistingCase{"PortsLinesThenOther",
                     [](const fs::path& path, const fs::path&) {
                       Put(path, "library=127.0.0.1:1\nsomething else\n");
                     }},
        ExistingCase{"EmptyFile", [](const fs::path& path, const fs::path&) { Put(path, ""); }},
        ExistingCase{"Folder",
                     [](const fs::path& path, const fs::path&) { fs::create_directory(path); }}),
    [](const ::testing::TestParamInfo<ExistingCase>& info) { return info.param.name; });

// At stop the file goes only while it is still a ports file: one that somebody replaced since
// stays.
TEST_F(PortsFileTest, RemovedAtStopOnlyWhileStillAPortsFile) {
  std::string error;
  ASSERT_TRUE(WritePortsFile(path_.string(), "127.0.0.1:8443", "", &error)) << error;
  Put(path_, "replaced by somebody\n");
  EXPECT_FALSE(RemovePortsFile(path_.string()));
  EXPECT_EQ(Contents(path_), "replaced by somebody\n");

  fs::remove(path_);
  Put(dir_ / "other", "library=127.0.0.1:1\n");
  fs::create_symlink(dir_ / "other", path_);
  EXPECT_FALSE(RemovePortsFile(path_.string())) << "a link is never taken for the file";
  EXPECT_TRUE(fs::is_symlink(path_));
}

// Readers that look while the device writes see one whole file or the other, never a part.
TEST_F(PortsFileTest, ReaderNeverSeesHalfAFile) {
  const std::string shortText = "library=127.0.0.1:1\n";
  const std::string longText =
      "library=[fd00:1234:5678:9abc:def0:1234:5678:9abc]:65535\nnbd=nbd+unix:///?socket=" +
      std::string(200, 's') + "\n";
  std::string error;
  ASSERT_TRUE(WritePortsFile(path_.string(), "127.0.0.1:1", "", &error)) << error;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string seen = Contents(path_);
      if (seen != shortText && seen != longText) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 300; ++i) {
    const bool odd = i % 2 == 1;
    ASSERT_TRUE(WritePortsFile(
        path_.string(), odd ? "[fd00:1234:5678:9abc:def0:1234:5678:9abc]:65535" : "127.0.0.1:1",
        odd ? "nbd+unix:///?socket=" + std::string(200, 's') : "", &error))
        << error;
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(Others().empty()) << "no temporary file is left";
}

}  // namespace
}  // namespace mirrane::testing
