// The library's own user interface: the main dialog, which runs the whole workflow (choose a
// drive, connect to a device, change the medium, disconnect) for a host that has none.
#ifndef MIRRANE_UI_MAIN_DIALOG_H_
#define MIRRANE_UI_MAIN_DIALOG_H_

#include "mirrane/mirrane.h"

namespace mirrane::ui {

// Runs the main dialog modally on the calling thread, `owner` (may be null) disabled meanwhile.
// 0 after every way out of it; -1 when it cannot be made or the system has no windows.
int ShowMainDialog(MirraneWindow owner);
// The same without an owner: `createdMessage` and `endedMessage` are posted to `notifyWindow`
// with the dialog's window in wParam when it starts and when it ends.
int ShowMainDialogUnowned(MirraneWindow notifyWindow, unsigned createdMessage,
                          unsigned endedMessage);

}  // namespace mirrane::ui

#endif  // MIRRANE_UI_MAIN_DIALOG_H_
