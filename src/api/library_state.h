// The library-wide state: one per process. Starting and ending the library write it while no
// other thread uses the library; contexts are made on any thread, so their counter is atomic.
#ifndef MIRRANE_API_LIBRARY_STATE_H_
#define MIRRANE_API_LIBRARY_STATE_H_

#include <atomic>
#include <cstdint>

#include "api/message_table.h"
#include "platform/version.h"

namespace mirrane {

struct LibraryState {
  bool libraryInitialised = false;
  std::int32_t winsockRequested = 0;
  std::int32_t sslRequested = 0;
  std::atomic<std::int32_t> contextCounter{0};
  MessageTable messages;
};

LibraryState& Library();

// The platform check: true on the NT family from major version 5 on (on POSIX systems the facts
// are read from uname(), and every Linux from 2.0 on passes).
bool IsPlatformSupported();
bool IsPlatformSupportedFor(const platform::VersionFacts& facts);

}  // namespace mirrane

#endif  // MIRRANE_API_LIBRARY_STATE_H_
