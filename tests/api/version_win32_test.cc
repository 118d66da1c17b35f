// How the version facts are read on Windows, through the seam over the system calls.
#include <gtest/gtest.h>

#include <vector>

#include "api/library_state.h"
#include "platform/win32/version_win32.h"

namespace mirrane::platform {
namespace {

// Scripted answers of the version calls.
struct Script {
  bool kernel = true;
  bool hasGetVersionEx = true;
  // Answer to a query with the 284-byte record; any other size gets plainSucceeds.
  bool extendedSucceeds = true;
  bool plainSucceeds = true;
  DWORD platformId = VER_PLATFORM_WIN32_NT;
  DWORD major = 5;
  DWORD getVersion = 0;
  // Sizes in the order of the queries. They add up over repeated calls with the same script.
  std::vector<DWORD> sizesAsked;
};

// The lambdas capture nothing and reach the script through self, so the script has to outlive the
// returned table.
VersionApi ApiFor(Script* script) {
  VersionApi api;
  api.self = script;
  api.kernelLoaded = [](void* self) { return static_cast<Script*>(self)->kernel; };
  api.hasGetVersionEx = [](void* self) { return static_cast<Script*>(self)->hasGetVersionEx; };
  api.getVersionEx = [](void* self, OSVERSIONINFOW* info) {
    auto* s = static_cast<Script*>(self);
    s->sizesAsked.push_back(info->dwOSVersionInfoSize);
    bool ok = info->dwOSVersionInfoSize == 284 ? s->extendedSucceeds : s->plainSucceeds;
    // A failed query leaves the record untouched, as no version fact may come from it.
    if (ok) {
      info->dwPlatformId = s->platformId;
      info->dwMajorVersion = s->major;
    }
    return ok;
  };
  api.getVersion = [](void* self) { return static_cast<Script*>(self)->getVersion; };
  return api;
}

bool Supported(Script& script) {
  return IsPlatformSupportedFor(QueryVersionFactsWith(ApiFor(&script)));
}

TEST(VersionWin32Test, ExtendedRecordFirst) {
  Script script;
  EXPECT_TRUE(Supported(script));
  EXPECT_EQ(std::vector<DWORD>{284}, script.sizesAsked);
}

TEST(VersionWin32Test, PlainRecordWhenTheExtendedOneFails) {
  Script script;
  script.extendedSucceeds = false;
  script.major = 4;
  EXPECT_FALSE(Supported(script));
  // Checked before the second run, which would append its own sizes. The extra parentheses keep
  // the macro from splitting the list at its comma.
  EXPECT_EQ((std::vector<DWORD>{284, 276}), script.sizesAsked);
  script.major = 6;
  EXPECT_TRUE(Supported(script));
}

TEST(VersionWin32Test, BothQueriesFailingIsUnsupported) {
  Script script;
  // The script still holds NT and major 5, which would pass if a failed answer were used.
  script.extendedSucceeds = false;
  script.plainSucceeds = false;
  EXPECT_FALSE(Supported(script));
}

TEST(VersionWin32Test, WithoutKernelModuleIsUnsupported) {
  Script script;
  script.kernel = false;
  EXPECT_FALSE(Supported(script));
  EXPECT_TRUE(script.sizesAsked.empty());
}

TEST(VersionWin32Test, GetVersionFallbackTestsOnlyTheMajorVersion) {
  Script script;
  script.hasGetVersionEx = false;
  script.platformId = VER_PLATFORM_WIN32_WINDOWS;  // not consulted on this path
  // The major version is the lowest byte: 0x0A280105 gives 5 and passes, 0x00000004 gives 4 and
  // does not.
  script.getVersion = 0x0A280105;                  // lowest byte 5
  EXPECT_TRUE(Supported(script));
  script.getVersion = 0x00000004;
  EXPECT_FALSE(Supported(script));
  EXPECT_TRUE(script.sizesAsked.empty());
}

TEST(VersionWin32Test, WindowsFamiliesOtherThanNtAreUnsupported) {
  for (DWORD platformId : {0ul, 1ul, 3ul}) {
    Script script;
    script.platformId = platformId;
    // Major 6 would pass under NT, so the platform alone decides here.
    script.major = 6;
    EXPECT_FALSE(Supported(script)) << platformId;
  }
}

}  // namespace
}  // namespace mirrane::platform
