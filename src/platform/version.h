// The facts the platform check rests on.
#ifndef MIRRANE_PLATFORM_VERSION_H_
#define MIRRANE_PLATFORM_VERSION_H_

#include <cstdint>

namespace mirrane::platform {

struct VersionFacts {
  bool obtained = false;         // version information could be obtained at all
  std::uint32_t platformId = 0;  // 2 is the NT family
  std::uint32_t majorVersion = 0;
};
// Asks the operating system afresh on every call.
VersionFacts QueryVersionFacts();

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_VERSION_H_
