// Notifications on POSIX systems go to the sink that the host passed as its window.
#include "platform/notification.h"

namespace mirrane::platform {

void PostNotification(MirraneWindow window, unsigned message, std::uintptr_t wParam,
                      std::intptr_t lParam) {
  if (window == nullptr || window->post == nullptr) return;
  window->post(window, message, wParam, lParam);
}

}  // namespace mirrane::platform
