// Winsock 2.2 start-up and clean-up.
#include <windows.h>
#include <winsock2.h>

#include "platform/fault_injection.h"
#include "platform/socket_library.h"

namespace mirrane::platform {

using faults::Call;

// Starts Winsock with a request for version 2.2 and releases it again; start-up counts as
// successful only if the library answers with exactly 2.2.
bool StartSockets() {
  if (faults::Injected(Call::kSocketStartup)) return false;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  return LOBYTE(data.wVersion) == 2 && HIBYTE(data.wVersion) == 2;
}

void CleanupSockets() {
  WSACleanup();
}

}  // namespace mirrane::platform
