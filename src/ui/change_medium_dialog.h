// ChangeMediumDialog, the change-medium prompt shown while the medium of a shared drive is changed:
// the device has been told that the drive is empty, and the prompt waits for the user to put the
// new medium in (OK) or to give up (Cancel). It registers itself in its connection's slot, so that
// closing the connection can end it at once.
#ifndef MIRRANE_UI_CHANGE_MEDIUM_DIALOG_H_
#define MIRRANE_UI_CHANGE_MEDIUM_DIALOG_H_

#include <atomic>
#include <memory>

#include "mirrane/mirrane.h"
#include "platform/module.h"

namespace mirrane {

// The system's part of the prompt: a dialog on Windows, the host's question elsewhere.
class ChangeMediumDialogView {
 public:
  virtual ~ChangeMediumDialogView() = default;
  // 1 after OK, 0 after Cancel or a closed prompt, -1 when it cannot be shown.
  virtual int Show(MirraneWindow owner) = 0;
  // Ends a prompt that is up with 0.
  virtual void Dismiss() = 0;
};
// Template and text from `module` (the library's own).
std::unique_ptr<ChangeMediumDialogView> MakeChangeMediumDialogView(platform::ModuleHandle module);

class ChangeMediumDialog {
 public:
  // Sets *registration (the connection's slot) to this prompt until it is destroyed or aborted.
  ChangeMediumDialog(platform::ModuleHandle module, ChangeMediumDialog** registration);
  ~ChangeMediumDialog();
  ChangeMediumDialog(const ChangeMediumDialog&) = delete;
  ChangeMediumDialog& operator=(const ChangeMediumDialog&) = delete;

  // Shows the prompt owned by `owner`: 1 after OK, 0 after Cancel, a closed prompt or
  // AbortForDisconnect, -1 when it cannot be shown.
  int DoModal(MirraneWindow owner);
  // The connection is being closed: the prompt ends with 0 and leaves the connection alone.
  void AbortForDisconnect();
  bool closedByDisconnect() const { return closedByDisconnect_.load(); }

 private:
  std::unique_ptr<ChangeMediumDialogView> prompt_;
  ChangeMediumDialog** registration_;
  std::atomic<bool> closedByDisconnect_{false};
};

}  // namespace mirrane

#endif  // MIRRANE_UI_CHANGE_MEDIUM_DIALOG_H_
