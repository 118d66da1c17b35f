// The change-medium prompt without a window system: the host's question callback is asked, OK
// as yes. Without a callback nobody can change the medium, so the prompt answers Cancel.
#include <string>

#include "language/text.h"
#include "platform/question.h"
#include "resources/dialogs/change_medium_texts.h"
#include "resources/resource_ids.h"
#include "ui/change_medium_dialog.h"

namespace mirrane {
namespace {

constexpr std::size_t kTextCapacity = 200;

class QuestionPrompt final : public ChangeMediumDialogView {
 public:
  int Show(MirraneWindow owner) override {
    // The chosen language's words where it has them, else the prompt's own English.
    std::wstring text = language::LoadText(IDS_CHANGE_MEDIUM_TEXT, kTextCapacity);
    std::wstring caption = language::LoadText(IDS_CHANGE_MEDIUM_CAPTION, kTextCapacity);
    if (text.empty()) text = L"" MIRRANE_CHANGE_MEDIUM_TEXT;
    if (caption.empty()) caption = L"" MIRRANE_CHANGE_MEDIUM_CAPTION;
    return platform::AskYesNo(owner, text.c_str(), caption.c_str(), platform::DefaultAnswer::kNo)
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
