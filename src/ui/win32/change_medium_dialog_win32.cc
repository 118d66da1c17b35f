// The change-medium prompt on Windows: dialog 110 of the library's own module, the information
// icon left of "Please change the medium and press OK", with OK and Cancel.
#include <windows.h>

#include "resources/resource_ids.h"
#include "ui/change_medium_dialog.h"
#include "ui/win32/my_dialog_box.h"

namespace mirrane {
namespace {

class ChangeMediumPrompt final : public ui::MyDialogBox, public ChangeMediumDialogView {
 public:
  explicit ChangeMediumPrompt(HINSTANCE module) : MyDialogBox(module) {}

  int Show(MirraneWindow owner) override { return static_cast<int>(DoModal(owner)); }
  void Dismiss() override { End(0); }

  int GetTemplateId() const override { return IDD_CHANGE_MEDIUM; }

  INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM) override {
    switch (message) {
      case WM_INITDIALOG:
        CenterOnWorkArea();
        SendDlgItemMessageW(dialogWindow(), IDC_PROMPT_ICON, STM_SETICON,
                            reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_INFORMATION)), 0);
        return 1;
      case WM_CLOSE:
        End(0);
        return 1;
      case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
          End(1);
          return 1;
        }
        if (LOWORD(wParam) == IDCANCEL) {
          End(0);
          return 1;
        }
        return 0;
      default:
        return 0;
    }
  }
};

}  // namespace

std::unique_ptr<ChangeMediumDialogView> MakeChangeMediumDialogView(platform::ModuleHandle module) {
  return std::make_unique<ChangeMediumPrompt>(static_cast<HINSTANCE>(module));
}

}  // namespace mirrane
