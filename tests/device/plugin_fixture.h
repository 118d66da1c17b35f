// What the tests of the nbdkit plugin share: where the plugin is, how nbdkit must be started for
// it, and one library connection that shares an image with the device.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "mirrane/mirrane.h"

namespace mirrane::tools_test {

inline const std::string kPlugin = std::string(MIRRANE_TOOLS_LIB_DIR) + "/nbdkit-mirrane-plugin.so";

// nbdkit's environment for a sanitized build's plugin, whose runtime must be loaded first (see
// the top-level CMakeLists.txt); empty otherwise.
inline std::vector<std::string> NbdkitEnvironment() {
  if (std::strlen(MIRRANE_PLUGIN_PRELOAD) == 0) return {};
  return {std::string("LD_PRELOAD=") + MIRRANE_PLUGIN_PRELOAD, "ASAN_OPTIONS=detect_leaks=0"};
}

// A library connection sharing one image: closed and cleaned up with its object.
struct LibraryShare {
  RedirectableObject* entry = nullptr;
  ExtractionContext* context = nullptr;

  LibraryShare() = default;
  LibraryShare(const LibraryShare&) = delete;
  LibraryShare& operator=(const LibraryShare&) = delete;
  ~LibraryShare() {
    if (context != nullptr) {
      CDExtractionCloseConnection(context);
      CDExtractionCleanup(context);
    }
    if (entry != nullptr) CDExtractionReleaseRedirectableObject(entry);
  }
};

}  // namespace mirrane::tools_test
