// The socket errors of injected faults, as Winsock errors.
#include <winsock2.h>

#include "platform/fault_injection.h"

namespace mirrane::platform::faults {

// Stores the Winsock code that matches an injected fault as the calling thread's last error, so
// that callers which read WSAGetLastError, such as LastErrorWouldBlock, see it like a real one.
void SetSocketError(SocketError error) {
  switch (error) {
    case SocketError::kConnectionReset:
      WSASetLastError(WSAECONNRESET);
      return;
    case SocketError::kConnectionRefused:
      WSASetLastError(WSAECONNREFUSED);
      return;
    case SocketError::kTimedOut:
      WSASetLastError(WSAETIMEDOUT);
      return;
    case SocketError::kWouldBlock:
      WSASetLastError(WSAEWOULDBLOCK);
      return;
  }
}

}  // namespace mirrane::platform::faults
