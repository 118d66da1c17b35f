// POSIX systems keep their roots where OpenSSL's default verify paths point.
#include "platform/trust_roots.h"

namespace mirrane::platform {

SystemTrustRoots LoadSystemTrustRoots() {
  SystemTrustRoots roots;
  roots.useOpenSslDefaultPaths = true;
  return roots;
}

}  // namespace mirrane::platform
