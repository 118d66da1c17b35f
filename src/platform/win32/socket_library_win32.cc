// Winsock 2.2 start-up and clean-up.
#include <windows.h>
#include <winsock2.h>

#include "platform/socket_library.h"

namespace mirrane::platform {

bool StartSockets() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  return LOBYTE(data.wVersion) == 2 && HIBYTE(data.wVersion) == 2;
}

void CleanupSockets() {
  WSACleanup();
}

}  // namespace mirrane::platform
