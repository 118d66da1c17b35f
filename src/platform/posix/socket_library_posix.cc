// POSIX sockets need no start-up.
#include "platform/fault_injection.h"
#include "platform/socket_library.h"

namespace mirrane::platform {

using faults::Call;

bool StartSockets() {
  if (faults::Injected(Call::kSocketStartup)) return false;
  return true;
}
void CleanupSockets() {}

}  // namespace mirrane::platform
