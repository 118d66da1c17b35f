// Without a window system there is no dialog to show.
#include "ui/main_dialog.h"

namespace mirrane::ui {

int ShowMainDialog(MirraneWindow) {
  return -1;
}

int ShowMainDialogUnowned(MirraneWindow, unsigned, unsigned) {
  return -1;
}

}  // namespace mirrane::ui
