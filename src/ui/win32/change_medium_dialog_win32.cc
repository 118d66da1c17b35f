// The change-medium prompt on Windows: dialog 110 of the library's own module, the information
// icon left of "Please change the medium and press OK", with OK and Cancel.
#include <windows.h>

#include <string>
#include <utility>

#include "language/text.h"
#include "resources/resource_ids.h"
#include "ui/change_medium_dialog.h"
#include "ui/win32/my_dialog_box.h"

namespace mirrane {
namespace {

constexpr std::size_t kTextCapacity = 200;

// One object is both the modal box and the view its caller holds. The answer is the number
// HandleMessage passes to End: 1 for OK, 0 for Cancel or the close box. Dismiss gives 0 too, so a
// prompt taken away counts as Cancel.
class ChangeMediumPrompt final : public ui::MyDialogBox, public ChangeMediumDialogView {
 public:
  explicit ChangeMediumPrompt(HINSTANCE module) : MyDialogBox(module) {}

  int Show(MirraneWindow owner) override { return static_cast<int>(DoModal(owner)); }
  void Dismiss() override { End(0); }

  int GetTemplateId() const override { return IDD_CHANGE_MEDIUM; }

  // The template is the library's own, in English; the chosen language's texts replace its
  // texts where it has them, and the prompt grows to hold a longer one.
  void TakeTheLanguagesTexts() {
    HWND window = dialogWindow();
    const std::wstring caption = language::LoadText(IDS_CHANGE_MEDIUM_CAPTION, kTextCapacity);
    if (!caption.empty()) SetWindowTextW(window, caption.c_str());
    for (const auto& [id, text] :
         {std::pair{IDOK, IDS_CHANGE_MEDIUM_OK}, std::pair{IDCANCEL, IDS_CHANGE_MEDIUM_CANCEL}}) {
      const std::wstring words = language::LoadText(text, kTextCapacity);
      if (!words.empty()) SetDlgItemTextW(window, id, words.c_str());
    }
    const std::wstring prompt = language::LoadText(IDS_CHANGE_MEDIUM_TEXT, kTextCapacity);
    HWND label = GetDlgItem(window, IDC_UNNAMED);
    if (prompt.empty() || label == nullptr) return;
    SetWindowTextW(label, prompt.c_str());
    HDC dc = GetDC(label);
    // A fresh device context carries the system font, so the label's own is selected; otherwise
    // the width measured would not be the width drawn.
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0)));
    RECT needed{0, 0, 0, 0};
    // DT_CALCRECT draws nothing and only sets `needed`. On a single line, a longer text asks for
    // width, never for height.
    DrawTextW(dc, prompt.c_str(), -1, &needed, DT_CALCRECT | DT_SINGLELINE);
    SelectObject(dc, old);
    ReleaseDC(label, dc);
    RECT room{};
    GetClientRect(label, &room);
    // Both rectangles start at 0, so `right` is the width. A text of 260 in a label of 200 gives
    // 60; a text that fits leaves the layout alone, as the box never shrinks.
    const int grow = needed.right - room.right;
    if (grow <= 0) return;
    auto resize = [](HWND control, int width, int height) {
      SetWindowPos(control, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
    };
    RECT frame{};
    // The outer size, borders and title bar included, is what SetWindowPos expects; adding `grow`
    // to it widens the inside by as much.
    GetWindowRect(window, &frame);
    resize(window, frame.right - frame.left + grow, frame.bottom - frame.top);
    resize(label, room.right + grow, room.bottom);
    for (int id : {IDOK, IDCANCEL}) {
      HWND button = GetDlgItem(window, id);
      RECT place{};
      GetWindowRect(button, &place);
      // SetWindowPos places a child in its parent's client coordinates, while GetWindowRect gives
      // those of the screen.
      MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&place), 2);
      // Half the growth for each button keeps the pair centred and its gap unchanged: with 60
      // more, both move 30 to the right.
      SetWindowPos(button, nullptr, place.left + grow / 2, place.top, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER);
    }
  }

  INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM) override {
    switch (message) {
      case WM_INITDIALOG:
        TakeTheLanguagesTexts();
        // Centred after the texts are in, because growing keeps the top left corner in place and
        // would leave a wider box off centre.
        CenterOnWorkArea();
        // The icon is a shared one of the system, so it is not destroyed when the prompt ends.
        SendDlgItemMessageW(dialogWindow(), IDC_PROMPT_ICON, STM_SETICON,
                            reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_INFORMATION)), 0);
        return 1;
      case WM_CLOSE:
        End(0);
        return 1;
      case WM_COMMAND:
        // The keyboard arrives here as well: the dialog manager sends IDCANCEL for Esc, and for
        // Enter the identifier of the default button.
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
