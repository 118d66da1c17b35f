/*
 * Creates the library-wide state on the first call of Library() and treats a platform whose
 * version facts were not obtained as unsupported.
 */
#include "api/library_state.h"

namespace mirrane {

LibraryState& Library() {
  static LibraryState state;
  return state;
}

bool IsPlatformSupportedFor(const platform::VersionFacts& facts) {
  constexpr std::uint32_t kPlatformNt = 2;
  return facts.obtained && facts.platformId == kPlatformNt && facts.majorVersion > 4;
}

bool IsPlatformSupported() {
  return IsPlatformSupportedFor(platform::QueryVersionFacts());
}

}  // namespace mirrane
