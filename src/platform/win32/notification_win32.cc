// Notifications on Windows are posted messages.
#include <windows.h>

#include "platform/notification.h"

namespace mirrane::platform {

void PostNotification(MirraneWindow window, unsigned message, std::uintptr_t wParam,
                      std::intptr_t lParam) {
  if (window == nullptr) return;
  PostMessageW(window, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
}

}  // namespace mirrane::platform
