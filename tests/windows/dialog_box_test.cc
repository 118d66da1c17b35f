// The dialog framework: the dialog procedure's order of steps, the control colours, the cursor
// override, the created and ended messages, the thread hook of a modeless dialog and centring,
// on the change-medium template that the test program carries.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "resources/resource_ids.h"
#include "ui/win32/my_dialog_box.h"
#include "window_driver.h"

namespace mirrane::ui {
namespace {

constexpr UINT kCreated = WM_APP + 20;
constexpr UINT kEnded = WM_APP + 21;
constexpr UINT kEndTwice = WM_APP + 22;

// Records every message that reaches its handler, and handles none but WM_INITDIALOG.
class Probe final : public MyDialogBox {
 public:
  Probe() : MyDialogBox(GetModuleHandleW(nullptr)) {}
  int GetTemplateId() const override { return IDD_CHANGE_MEDIUM; }
  INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM) override {
    messages.push_back(message);
    if (message == WM_COMMAND) commands.push_back(LOWORD(wParam));
    if (message == kEndTwice) {
      End(5);
      ended = messages.size();
      End(5);
      return 1;
    }
    return message == WM_INITDIALOG ? 1 : 0;
  }
  bool Got(UINT message) const {
    for (UINT m : messages) {
      if (m == message) return true;
    }
    return false;
  }
  std::vector<UINT> messages;
  std::vector<WORD> commands;
  std::size_t ended = 0;
};

INT_PTR Call(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
  return DialogProcedure(window, message, wParam, lParam);
}

TEST(MyDialogBox, ModelessDialogIsMadeOnceAndSeesNeitherNullNorActivateApp) {
  Probe probe;
  HWND window = probe.CreateModeless(nullptr);
  ASSERT_NE(nullptr, window);
  EXPECT_EQ(window, probe.dialogWindow());
  EXPECT_TRUE(probe.Got(WM_INITDIALOG));
  EXPECT_EQ(window, probe.CreateModeless(nullptr)) << "the dialog that is up is reused";
  probe.messages.clear();
  EXPECT_EQ(0, Call(window, WM_NULL));
  EXPECT_EQ(0, Call(window, WM_ACTIVATEAPP, TRUE));
  EXPECT_FALSE(probe.Got(WM_NULL));
  EXPECT_FALSE(probe.Got(WM_ACTIVATEAPP));
  probe.DestroyModeless();
  EXPECT_EQ(nullptr, probe.dialogWindow());
  EXPECT_FALSE(IsWindow(window));
}

TEST(MyDialogBox, ControlColoursFollowTheRules) {
  Probe probe;
  HWND window = probe.CreateModeless(nullptr);
  ASSERT_NE(nullptr, window);
  HDC context = CreateCompatibleDC(nullptr);
  HWND ok = GetDlgItem(window, IDOK);
  // Without a colour: no brush, so the system's colours apply.
  EXPECT_EQ(0, Call(window, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(context),
                    reinterpret_cast<LPARAM>(ok)));

  probe.AddTextColor(IDOK, RGB(1, 2, 3));
  probe.AddTextColor(IDOK, RGB(4, 5, 6));  // the last entry wins
  struct Case {
    UINT message;
    bool brush;
  };
  for (const Case c : {Case{WM_CTLCOLORBTN, true}, Case{WM_CTLCOLORSTATIC, true},
                       Case{WM_CTLCOLORDLG, true}, Case{WM_CTLCOLOREDIT, false},
                       Case{WM_CTLCOLORLISTBOX, false}, Case{WM_CTLCOLORSCROLLBAR, false}}) {
    SCOPED_TRACE(c.message);
    SetTextColor(context, RGB(9, 9, 9));
    SetBkColor(context, RGB(9, 9, 9));
    const INT_PTR result =
        Call(window, c.message, reinterpret_cast<WPARAM>(context), reinterpret_cast<LPARAM>(ok));
    EXPECT_EQ(c.brush, result != 0);
    EXPECT_EQ(RGB(4, 5, 6), GetTextColor(context));
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), GetBkColor(context));
  }
  // Another control keeps its text colour.
  SetTextColor(context, RGB(9, 9, 9));
  Call(window, WM_CTLCOLORBTN, reinterpret_cast<WPARAM>(context),
       reinterpret_cast<LPARAM>(GetDlgItem(window, IDCANCEL)));
  EXPECT_EQ(RGB(9, 9, 9), GetTextColor(context));
  DeleteDC(context);
  probe.DestroyModeless();
}

TEST(MyDialogBox, CursorOverrideAnswersSetCursor) {
  Probe probe;
  HWND window = probe.CreateModeless(nullptr);
  ASSERT_NE(nullptr, window);
  probe.SetCursorOverride(LoadCursorW(nullptr, IDC_WAIT));
  EXPECT_EQ(1, Call(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window), HTCLIENT));
  EXPECT_EQ(LoadCursorW(nullptr, IDC_WAIT), GetCursor());
  probe.SetCursorOverride(nullptr);
  EXPECT_EQ(0, Call(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window), HTCLIENT));
  probe.DestroyModeless();
}

// Created once before the handler's first message; End twice posts the ended message twice, and
// nothing reaches the handler after End.
TEST(MyDialogBox, UnownedModalDialogAnnouncesItsStartAndEachEnd) {
  testing::MessageWindow host;
  Probe probe;
  // The dialog ends itself once it is up.
  host.OnMessage(kCreated, [&] { PostMessageW(probe.dialogWindow(), kEndTwice, 0, 0); });
  EXPECT_EQ(5, probe.DoModalUnowned(host.window(), kCreated, kEnded));
  testing::Pump(100);
  EXPECT_EQ(probe.ended, probe.messages.size()) << "a message reached the handler after End";
  EXPECT_FALSE(probe.Got(WM_DESTROY));
  EXPECT_EQ(nullptr, probe.dialogWindow());
  bool arrived = false;
  const WPARAM created = host.Wait(kCreated, &arrived);
  EXPECT_TRUE(arrived);
  EXPECT_NE(0u, created);
  EXPECT_EQ(created, host.Wait(kEnded, &arrived));
  EXPECT_TRUE(arrived);
  EXPECT_EQ(1, host.Count(kCreated));
  EXPECT_EQ(2, host.Count(kEnded));
}

// Keys in a host's loop that does not call IsDialogMessageW reach the dialog manager through
// the hook while the modeless dialog is active, and not after it is deactivated.
TEST(MyDialogBox, HookGivesKeyboardNavigationInTheHostsLoop) {
  Probe probe;
  HWND window = probe.CreateModeless(nullptr);
  ASSERT_NE(nullptr, window);
  auto pressEscape = [&] {
    probe.commands.clear();
    PostMessageW(GetDlgItem(window, IDOK), WM_KEYDOWN, VK_ESCAPE, 1);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    for (WORD command : probe.commands) {
      if (command == IDCANCEL) return true;
    }
    return false;
  };
  Call(window, WM_ACTIVATE, WA_ACTIVE);
  EXPECT_TRUE(pressEscape());
  Call(window, WM_ACTIVATE, WA_INACTIVE);
  EXPECT_FALSE(pressEscape());
  probe.DestroyModeless();
}

TEST(MyDialogBox, CentresOnTheWorkArea) {
  Probe probe;
  HWND window = probe.CreateModeless(nullptr);
  ASSERT_NE(nullptr, window);
  SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  probe.CenterOnWorkArea();
  RECT work{}, rect{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  GetWindowRect(window, &rect);
  EXPECT_EQ(work.left + (work.right - work.left - (rect.right - rect.left)) / 2, rect.left);
  EXPECT_EQ(work.top + (work.bottom - work.top - (rect.bottom - rect.top)) / 2, rect.top);
  EXPECT_TRUE(IsWindowVisible(window));
  probe.DestroyModeless();
}

}  // namespace
}  // namespace mirrane::ui
