#include "ui/change_medium_dialog.h"

namespace mirrane {

ChangeMediumDialog::ChangeMediumDialog(platform::ModuleHandle module,
                                       ChangeMediumDialog** registration)
    : prompt_(MakeChangeMediumDialogView(module)), registration_(registration) {
  if (registration_ != nullptr) *registration_ = this;
}

ChangeMediumDialog::~ChangeMediumDialog() {
  if (registration_ != nullptr && *registration_ == this) *registration_ = nullptr;
}

int ChangeMediumDialog::DoModal(MirraneWindow owner) {
  const int result = prompt_->Show(owner);
  // A prompt that cannot be interrupted (the host's question) still ends as closed.
  return closedByDisconnect() ? 0 : result;
}

void ChangeMediumDialog::AbortForDisconnect() {
  // Set before Dismiss, so that DoModal already sees the abort when Show returns, and answers 0
  // even after OK.
  closedByDisconnect_.store(true);
  if (registration_ != nullptr && *registration_ == this) *registration_ = nullptr;
  registration_ = nullptr;
  prompt_->Dismiss();
}

}  // namespace mirrane
