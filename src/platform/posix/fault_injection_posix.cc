// The socket errors of injected faults, as errno values.
#include <cerrno>

#include "platform/fault_injection.h"

namespace mirrane::platform::faults {

void SetSocketError(SocketError error) {
  switch (error) {
    case SocketError::kConnectionReset:
      errno = ECONNRESET;
      return;
    case SocketError::kConnectionRefused:
      errno = ECONNREFUSED;
      return;
    case SocketError::kTimedOut:
      errno = ETIMEDOUT;
      return;
    case SocketError::kWouldBlock:
      errno = EWOULDBLOCK;
      return;
  }
}

}  // namespace mirrane::platform::faults
