// The keyboard in the main dialog: Tab and Shift+Tab, every Alt key and Enter, with the
// messages a keyboard makes, delivered to the dialog's own loop. Its own program, run alone:
// another test's window would take the focus away.
#include <windows.h>

#include <gtest/gtest.h>

#include <iterator>

#include "main_dialog_fixture.h"

namespace mirrane::testing {
namespace {

// The keyboard, with the messages a keyboard makes, delivered to the dialog's own loop.
class KeyboardTest : public MainDialogTest {
 protected:
  HWND Focus() {
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    if (!GetGUIThreadInfo(dialogThread_, &info)) return nullptr;
    return info.hwndFocus;
  }
  int FocusedId() {
    HWND focus = Focus();
    return focus != nullptr ? GetDlgCtrlID(focus) : 0;
  }
  // A key pressed and let go on the focused control; with Shift held when `shift`.
  void Press(WPARAM key, bool shift = false) {
    HWND focus = Focus();
    ASSERT_NE(nullptr, focus) << "nothing has the focus";
    if (shift) Shift(true);
    PostMessageW(focus, WM_KEYDOWN, key, 1);
    PostMessageW(focus, WM_KEYUP, key, 0xC0000001);
    Pump(60);
    if (shift) Shift(false);
  }
  // Alt and `letter`: the system character the dialog manager reads mnemonics from.
  void Alt(wchar_t letter) {
    HWND focus = Focus();
    ASSERT_NE(nullptr, focus);
    PostMessageW(focus, WM_SYSCHAR, letter, 0x20000001);
    Pump(60);
  }
  // The dialog's thread reads Shift's state from the input state it shares with this one.
  void Shift(bool down) {
    AttachThreadInput(GetCurrentThreadId(), dialogThread_, TRUE);
    BYTE keys[256] = {};
    GetKeyboardState(keys);
    keys[VK_SHIFT] = down ? 0x80 : 0;
    SetKeyboardState(keys);
    AttachThreadInput(GetCurrentThreadId(), dialogThread_, FALSE);
  }
};

// What Tab visits from the device field: row by row, left to right, then the buttons that can
// be pressed (Disconnect is disabled), and back to the start.
constexpr int kTabOrder[] = {IDC_DRIVE_LIST,    IDC_PORT,          IDC_REFRESH,      IDC_SECURE,
                             IDC_WRITE_SUPPORT, IDC_VIRTUAL_DRIVE, IDC_USER_NAME,    IDC_PASSWORD,
                             IDC_CONNECT,       IDC_EXIT,          IDC_HIDE_TO_TRAY, IDC_DEVICE};

TEST_F(KeyboardTest, TabAndShiftTabFollowTheLayout) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitUntil([&] { return FocusedId() == IDC_DEVICE; })) << "first: " << FocusedId();
  for (int id : kTabOrder) {
    Press(VK_TAB);
    EXPECT_EQ(id, FocusedId());
  }
  for (auto it = std::rbegin(kTabOrder) + 1; it != std::rend(kTabOrder); ++it) {
    Press(VK_TAB, true);
    EXPECT_EQ(*it, FocusedId()) << "Shift+Tab";
  }
  Exit();
}

struct AltCase {
  wchar_t letter;
  int focused;  // the control that has the focus afterwards
};

// Every English label's letter reaches its control; a check box's letter also ticks it.
constexpr AltCase kAltKeys[] = {
    {L'e', IDC_DEVICE},    {L'r', IDC_DRIVE_LIST}, {L'p', IDC_PORT},   {L'v', IDC_VIRTUAL_DRIVE},
    {L'u', IDC_USER_NAME}, {L'a', IDC_PASSWORD},   {L's', IDC_SECURE}, {L'w', IDC_WRITE_SUPPORT}};

TEST_F(KeyboardTest, EveryAltKeyReachesItsControl) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  for (const AltCase& c : kAltKeys) {
    const bool wasChecked = IsChecked(dialog_, c.focused);
    Alt(c.letter);
    EXPECT_TRUE(WaitUntil([&] { return FocusedId() == c.focused; }, 2000))
        << "Alt+" << static_cast<char>(c.letter) << ": " << FocusedId();
    if (c.focused == IDC_SECURE || c.focused == IDC_WRITE_SUPPORT) {
      EXPECT_NE(wasChecked, IsChecked(dialog_, c.focused)) << static_cast<char>(c.letter);
    }
  }
  // Alt+H hides, as "Hide to Tray" does.
  Alt(L'h');
  EXPECT_TRUE(WaitUntil([&] { return !IsWindowVisible(dialog_); }));
  PostMessageW(dialog_, WM_APP + 1, 100, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(dialog_) != FALSE; }));
  Exit();
}

// Enter in the password field connects; the focus moves to Disconnect, and after Alt+D back to
// Connect, so that Tab goes on from a button that can be pressed.
TEST_F(KeyboardTest, EnterConnectsAndTheFocusFollowsTheEnabledButton) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  ChooseImage();
  ASSERT_FALSE(HasFatalFailure());
  FillIn();
  Alt(L'a');
  ASSERT_TRUE(WaitUntil([&] { return FocusedId() == IDC_PASSWORD; }));
  Press(VK_RETURN);
  ASSERT_TRUE(WaitUntil([&] { return Status() == kConnected; })) << Narrow(Status());
  EXPECT_TRUE(WaitUntil([&] { return FocusedId() == IDC_DISCONNECT; })) << FocusedId();
  auto session = device_->WaitForSession(10000);
  ASSERT_NE(nullptr, session);
  Alt(L'd');
  ASSERT_TRUE(WaitUntil([&] { return Status() == kDisconnected; })) << Narrow(Status());
  EXPECT_TRUE(WaitUntil([&] { return FocusedId() == IDC_CONNECT; })) << FocusedId();
  Press(VK_TAB);
  EXPECT_EQ(IDC_EXIT, FocusedId());
  Exit();
}

}  // namespace
}  // namespace mirrane::testing
