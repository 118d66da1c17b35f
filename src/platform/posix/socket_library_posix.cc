// POSIX sockets need no start-up.
#include "platform/socket_library.h"

namespace mirrane::platform {

bool StartSockets() {
  return true;
}
void CleanupSockets() {}

}  // namespace mirrane::platform
