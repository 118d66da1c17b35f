// Notifications posted to the host's window.
#ifndef MIRRANE_PLATFORM_NOTIFICATION_H_
#define MIRRANE_PLATFORM_NOTIFICATION_H_

#include <cstdint>

#include "mirrane/mirrane.h"

namespace mirrane::platform {

// Posts a notification to a host's window (PostMessageW on Windows, the sink's post elsewhere).
// A null window is ignored.
void PostNotification(MirraneWindow window, unsigned message, std::uintptr_t wParam,
                      std::intptr_t lParam);

}  // namespace mirrane::platform

#endif  // MIRRANE_PLATFORM_NOTIFICATION_H_
