/*
 * Finds the Windows platform and major version through a table of callbacks, so the steps of the
 * decision can run on other answers than the system's. GetVersionExW is looked up at run time and
 * preferred; GetVersion serves when it does not exist. If kernel32 is not found or both record
 * sizes are refused, the facts are returned as they were constructed.
 */
#include "platform/win32/version_win32.h"

#include <cstring>

namespace mirrane::platform {
namespace {

using GetVersionExWFunction = BOOL(WINAPI*)(OSVERSIONINFOW*);

GetVersionExWFunction FindGetVersionEx() {
  HMODULE kernel = GetModuleHandleW(L"KERNEL32.DLL");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<GetVersionExWFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "GetVersionExW")));
}

}  // namespace

VersionApi SystemVersionApi() {
  VersionApi api;
  api.kernelLoaded = [](void*) { return GetModuleHandleW(L"KERNEL32.DLL") != nullptr; };
  api.hasGetVersionEx = [](void*) { return FindGetVersionEx() != nullptr; };
  api.getVersionEx = [](void*, OSVERSIONINFOW* info) {
    GetVersionExWFunction function = FindGetVersionEx();
    return function != nullptr && function(info) != FALSE;
  };
  api.getVersion = [](void*) { return GetVersion(); };
  api.self = nullptr;
  return api;
}

VersionFacts QueryVersionFactsWith(const VersionApi& api) {
  VersionFacts facts;
  if (!api.kernelLoaded(api.self)) return facts;
  if (api.hasGetVersionEx(api.self)) {
    OSVERSIONINFOEXW extended;
    std::memset(&extended, 0, sizeof extended);
    extended.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    OSVERSIONINFOW* answered = reinterpret_cast<OSVERSIONINFOW*>(&extended);
    OSVERSIONINFOW plain;
    // The size field tells the system which record it was given; the plain one is the second try,
    // for systems that refuse the extended one.
    if (!api.getVersionEx(api.self, answered)) {
      std::memset(&plain, 0, sizeof plain);
      plain.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
      if (!api.getVersionEx(api.self, &plain)) return facts;
      // plain is declared outside this block because answered still points to it below.
      answered = &plain;
    }
    facts.obtained = true;
    facts.platformId = answered->dwPlatformId;
    facts.majorVersion = answered->dwMajorVersion;
    return facts;
  }
  // Without GetVersionExW the family is taken to be NT without a test.
  facts.obtained = true;
  facts.platformId = VER_PLATFORM_WIN32_NT;
  // The lowest byte is the major version: 0x1DB10106 has the low word 0x0106 and so gives 6.
  facts.majorVersion = LOBYTE(LOWORD(api.getVersion(api.self)));
  return facts;
}

// The extended record is the plain one plus 8 bytes, so both can be read through OSVERSIONINFOW.
static_assert(sizeof(OSVERSIONINFOEXW) == 284, "extended version record");
static_assert(sizeof(OSVERSIONINFOW) == 276, "plain version record");

VersionFacts QueryVersionFacts() {
  return QueryVersionFactsWith(SystemVersionApi());
}

}  // namespace mirrane::platform
