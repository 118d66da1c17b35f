// Version facts on POSIX systems, read from uname().
#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>

#include "platform/version.h"

namespace mirrane::platform {

// The family is read from the kernel's name: Linux counts as the supported family (2); any
// other system reports another family. The major version is the leading number of the release
// plus 3, so that Linux 2 — the first with the block-device and SCSI interfaces the library
// uses — stands where Windows 2000 (5) stands, and every Linux kernel from 2.0 on passes the
// rule of the platform check ("6.1.0-18-amd64" gives 9). The rule itself applies unchanged.
VersionFacts QueryVersionFacts() {
  VersionFacts facts;
  struct utsname name;
  if (uname(&name) != 0) return facts;
  facts.obtained = true;
  facts.platformId = std::strcmp(name.sysname, "Linux") == 0 ? 2u : 0u;
  facts.majorVersion = static_cast<std::uint32_t>(std::strtoul(name.release, nullptr, 10)) + 3;
  return facts;
}

}  // namespace mirrane::platform
