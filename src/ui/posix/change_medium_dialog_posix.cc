// The change-medium prompt without a window system: the host's question callback is asked, OK
// as yes. Without a callback nobody can change the medium, so the prompt answers Cancel.
#include "platform/question.h"
#include "resources/dialogs/change_medium_texts.h"
#include "ui/change_medium_dialog.h"

namespace mirrane {
namespace {

class QuestionPrompt final : public ChangeMediumDialogView {
 public:
  int Show(MirraneWindow owner) override {
    return platform::AskYesNo(owner, L"" MIRRANE_CHANGE_MEDIUM_TEXT,
                              L"" MIRRANE_CHANGE_MEDIUM_CAPTION, platform::DefaultAnswer::kNo)
               ? 1
               : 0;
  }
  // The host's question cannot be interrupted; its answer is then ignored.
  void Dismiss() override {}
};

}  // namespace

std::unique_ptr<ChangeMediumDialogView> MakeChangeMediumDialogView(platform::ModuleHandle) {
  return std::make_unique<QuestionPrompt>();
}

}  // namespace mirrane
