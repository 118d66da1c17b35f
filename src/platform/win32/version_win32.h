// How the version facts are read on Windows, with the system calls behind a seam so that every
// path can be tested.
#ifndef MIRRANE_PLATFORM_WIN32_VERSION_WIN32_H_
#define MIRRANE_PLATFORM_WIN32_VERSION_WIN32_H_

#include <windows.h>

#include "platform/version.h"

namespace mirrane::platform {

struct VersionApi {
  // GetModuleHandleW(L"KERNEL32.DLL") is not null.
  bool (*kernelLoaded)(void* self);
  // GetProcAddress(kernel32, "GetVersionExW") is not null.
  bool (*hasGetVersionEx)(void* self);
  // GetVersionExW on a zero-filled record whose dwOSVersionInfoSize is already set (284 for the
  // extended record, 276 for the plain one).
  bool (*getVersionEx)(void* self, OSVERSIONINFOW* info);
  DWORD (*getVersion)(void* self);
  void* self;
};

VersionApi SystemVersionApi();
VersionFacts QueryVersionFactsWith(const VersionApi& api);

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_WIN32_VERSION_WIN32_H_
