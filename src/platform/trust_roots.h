// The system's trusted root certificates for TLS.
#ifndef MIRRANE_PLATFORM_TRUST_ROOTS_H_
#define MIRRANE_PLATFORM_TRUST_ROOTS_H_

#include <string>
#include <vector>

namespace mirrane::platform {

struct SystemTrustRoots {
  // True where the system keeps its roots where OpenSSL's default paths find them (POSIX).
  bool useOpenSslDefaultPaths = false;
  // Otherwise the roots themselves, DER-encoded (the Windows "ROOT" system store).
  std::vector<std::string> derCertificates;
};

SystemTrustRoots LoadSystemTrustRoots();

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_TRUST_ROOTS_H_
