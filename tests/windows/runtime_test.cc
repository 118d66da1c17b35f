// Runs under Wine: the Windows test pipeline (threads of the posix thread model, exit codes,
// output) and the shipped DLL as a Windows program meets it, loaded by name from its folder.
#include <windows.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(WindowsRuntime, ThreadsRunAndJoin) {
  std::atomic<int> runs{0};
  std::thread first([&] { ++runs; });
  std::thread second([&] { ++runs; });
  first.join();
  second.join();
  EXPECT_EQ(runs.load(), 2);
}

TEST(WindowsRuntime, ProcessIsThirtyTwoBit) {
  EXPECT_EQ(sizeof(void*), 4u);
}

class MirraneDll : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    module_ = LoadLibraryW(L"Mirrane.dll");
    ASSERT_NE(module_, nullptr) << "LoadLibraryW(Mirrane.dll) failed, error " << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) {
      FreeLibrary(module_);
    }
  }
  HMODULE module_ = nullptr;
};

TEST_P(MirraneDll, ExportsFunctionByPlainName) {
  EXPECT_NE(GetProcAddress(module_, GetParam()), nullptr) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(LibraryFrame, MirraneDll,
                         ::testing::Values("CDExtractionInitLibrary", "CDExtractionCleanupLibrary",
                                           "CDExtractionInit", "CDExtractionCleanup",
                                           "CDExtractionGetID",
                                           "CDExtractionGetNumberOfSupportedDrives",
                                           "CDExtractionGetErrorStringA",
                                           "CDExtractionGetErrorStringW"));

}  // namespace
