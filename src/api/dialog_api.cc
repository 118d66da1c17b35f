// Exported functions: the library's own dialog, which runs the whole workflow for the host.
#include "api/guard.h"
#include "mirrane/mirrane.h"
#include "ui/main_dialog.h"

using namespace mirrane;

namespace {
constexpr int kNoDialog = -1;
}  // namespace

extern "C" {

int MIRRANE_CALL CDExtractionShowDialog(MirraneWindow owner) {
  return Guarded<int>(kNoDialog, [&] { return ui::ShowMainDialog(owner); });
}

int MIRRANE_CALL CDExtractionShowDialogDontDisableWindow(MirraneWindow notifyWindow,
                                                         unsigned int createdMessage,
                                                         unsigned int endedMessage) {
  return Guarded<int>(kNoDialog, [&] {
    return ui::ShowMainDialogUnowned(notifyWindow, createdMessage, endedMessage);
  });
}

}  // extern "C"
