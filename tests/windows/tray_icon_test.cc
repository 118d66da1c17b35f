// The tray icon's records as the shell receives them, through the seam in front of
// Shell_NotifyIconW; and once for real, against Wine's notification area.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/resource_ids.h"
#include "ui/win32/tray_icon.h"

namespace mirrane::ui {
namespace {

// Holds a copy of the record, because the pointer handed to Record need not outlive the call.
struct Call {
  DWORD message;
  NotifyIconDataV1 data;
};
std::vector<Call> calls;

// Answers TRUE, as a shell that took the record would, so the tests follow the path of success.
BOOL Record(DWORD message, const NotifyIconDataV1* data) {
  calls.push_back({message, *data});
  return TRUE;
}

// Record is in place before a test creates its TrayIcon and stays until TearDown, which runs after
// the test's locals are gone. The delete sent by a destructor therefore still lands in calls and
// not in the real notification area.
class TrayIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    SetNotifyIconForTesting(Record);
    window_ =
        CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    SetNotifyIconForTesting(nullptr);
    DestroyWindow(window_);
  }
  // LoadIconW returns a shared handle, the same for each load of one resource, so handles can be
  // compared for equality; a shared icon must not be destroyed.
  static HICON Icon(int id) { return LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id)); }
  HWND window_ = nullptr;
};

TEST_F(TrayIconTest, AddsTheDisconnectedIconWithItsTip) {
  TrayIcon tray;
  tray.LoadIcons(GetModuleHandleW(nullptr));
  tray.SetCallbackWindow(window_);
  tray.ShowDisconnected();
  EXPECT_TRUE(calls.empty()) << "nothing reaches the shell before Add";
  tray.Add();
  ASSERT_EQ(1u, calls.size());
  const NotifyIconDataV1& added = calls[0].data;
  EXPECT_EQ(static_cast<DWORD>(NIM_ADD), calls[0].message);
  // Six fields of four bytes and a tip of 64 two-byte characters: 24 + 128 = 152. The sum holds
  // for a 32-bit program, where handles take four bytes.
  EXPECT_EQ(152u, added.cbSize);
  EXPECT_EQ(window_, added.hWnd);
  EXPECT_EQ(100u, added.uID);
  // NIF_MESSAGE, NIF_ICON and NIF_TIP together: 1 + 2 + 4.
  EXPECT_EQ(7u, added.uFlags);
  // WM_APP + 1, the message by which the shell reports mouse events on the icon to the window.
  EXPECT_EQ(0x8001u, added.uCallbackMessage);
  EXPECT_EQ(Icon(IDI_DISCONNECTED), added.hIcon);
  EXPECT_NE(nullptr, added.hIcon);
  EXPECT_EQ(std::wstring(L"Drive disconnected"), added.szTip);
  tray.Add();
  EXPECT_EQ(1u, calls.size()) << "a second Add sends nothing";
}

TEST_F(TrayIconTest, ConnectedChangesTheIconThenTheTip) {
  TrayIcon tray;
  tray.LoadIcons(GetModuleHandleW(nullptr));
  tray.SetCallbackWindow(window_);
  tray.Add();
  // Drops the add, so that the indices below count from ShowConnected.
  calls.clear();
  tray.ShowConnected(L"device.example", L'H');
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(static_cast<DWORD>(NIM_MODIFY), calls[0].message);
  EXPECT_EQ(static_cast<UINT>(NIF_ICON), calls[0].data.uFlags);
  EXPECT_EQ(Icon(IDI_CONNECTED), calls[0].data.hIcon);
  EXPECT_EQ(static_cast<DWORD>(NIM_MODIFY), calls[1].message);
  EXPECT_EQ(static_cast<UINT>(NIF_TIP), calls[1].data.uFlags);
  EXPECT_EQ(std::wstring(L"device.example - Drive H: connected"), calls[1].data.szTip);
  EXPECT_EQ(window_, calls[1].data.hWnd);
  EXPECT_EQ(100u, calls[1].data.uID);
}

// An image file has no drive letter: the tip names the image instead.
TEST_F(TrayIconTest, AnImageIsNamedByItsFileName) {
  TrayIcon tray;
  tray.LoadIcons(GetModuleHandleW(nullptr));
  tray.SetCallbackWindow(window_);
  tray.Add();
  calls.clear();
  tray.ShowConnectedImage(L"127.0.0.1", L"CD1.iso");
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(Icon(IDI_CONNECTED), calls[0].data.hIcon);
  EXPECT_EQ(std::wstring(L"127.0.0.1 - CD1.iso connected"), calls[1].data.szTip);
}

// The fixed part of the English tip takes 21 characters: a device text of more than 42 would
// make it longer than 63; it is shortened in its middle, and "connected" stays.
TEST_F(TrayIconTest, LongNamesAreShortenedInTheirMiddleAndTheStateWordStays) {
  struct Case {
    std::wstring device;
    std::wstring tip;
  };
  // The longest device text that stays whole: 42 + 21 = 63. One more character forces the cut,
  // which keeps the first 20 and the last 19 around three dots, 42 again; the second case ends in
  // "e" to show that the tail is the real end of the name.
  const std::wstring fits(42, L'd');
  const Case cases[] = {
      {fits, fits + L" - Drive C: connected"},
      {fits + L"e",
       std::wstring(20, L'd') + L"..." + std::wstring(18, L'd') + L"e - Drive C: connected"},
      {std::wstring(80, L'x'),
       std::wstring(20, L'x') + L"..." + std::wstring(19, L'x') + L" - Drive C: connected"},
  };
  for (const Case& c : cases) {
    TrayIcon tray;
    tray.LoadIcons(GetModuleHandleW(nullptr));
    tray.SetCallbackWindow(window_);
    tray.Add();
    // Drops this round's add and also the delete that the previous round's icon sent from its
    // destructor.
    calls.clear();
    tray.ShowConnected(c.device.c_str(), L'C');
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(c.tip, calls[1].data.szTip);
    // Each expected tip is exactly 63 characters long, so the last of the 64 places must hold the
    // terminator.
    EXPECT_EQ(L'\0', calls[1].data.szTip[63]);
  }
}

// Here the image name gives way and not the device. " - " and " connected" take 13 of the 63
// characters and the device 15, which leaves 35 for the image: its first 16, three dots and its
// last 16. The two pieces searched for below, 34 and 29 characters, make up the whole tip.
TEST_F(TrayIconTest, ALongImageNameKeepsTheDeviceAndTheStateWord) {
  TrayIcon tray;
  tray.LoadIcons(GetModuleHandleW(nullptr));
  tray.SetCallbackWindow(window_);
  tray.Add();
  calls.clear();
  tray.ShowConnectedImage(L"192.168.100.200",
                          L"debian-12.5.0-amd64-netinst-with-firmware-and-extras.iso");
  ASSERT_EQ(2u, calls.size());
  const std::wstring tip = calls[1].data.szTip;
  EXPECT_LE(tip.size(), 63u);
  EXPECT_EQ(0u, tip.find(L"192.168.100.200 - debian-12.5.0-am"))
      << std::string(tip.begin(), tip.end());
  EXPECT_NE(std::wstring::npos, tip.find(L"...e-and-extras.iso connected"))
      << std::string(tip.begin(), tip.end());
}

TEST_F(TrayIconTest, ReconnectingShowsTheDisconnectedIconAndSaysSo) {
  TrayIcon tray;
  tray.LoadIcons(GetModuleHandleW(nullptr));
  tray.SetCallbackWindow(window_);
  tray.ShowConnected(L"device.example", L'C');
  tray.Add();
  // Whatever ShowConnected and Add sent is dropped, so both records counted below come from
  // ShowReconnecting, which must turn the connected icon back.
  calls.clear();
  tray.ShowReconnecting(L"device.example");
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(Icon(IDI_DISCONNECTED), calls[0].data.hIcon);
  EXPECT_EQ(std::wstring(L"device.example - reconnecting"), calls[1].data.szTip);
}

// Balloons pass through a seam of their own with the full NOTIFYICONDATAW, so they are kept apart
// from calls; the texts are copied into strings for the same reason as there.
struct BalloonRecord {
  UINT flags;
  HWND window;
  UINT id;
  std::wstring title;
  std::wstring text;
};
std::vector<BalloonRecord> balloons;

BOOL RecordBalloon(const NOTIFYICONDATAW* data) {
  balloons.push_back({data->uFlags, data->hWnd, data->uID, data->szInfoTitle, data->szInfo});
  return TRUE;
}

TEST_F(TrayIconTest, ABalloonNeedsTheIconAndCarriesItsTexts) {
  // SetUp empties only calls, so this list is cleared here.
  balloons.clear();
  SetBalloonForTesting(RecordBalloon);
  {
    TrayIcon tray;
    tray.LoadIcons(GetModuleHandleW(nullptr));
    tray.SetCallbackWindow(window_);
    // A balloon shown before Add is dropped, not kept for later: the final count of one would
    // otherwise be two.
    tray.ShowBalloon(L"Mirrane", L"before the icon");
    EXPECT_TRUE(balloons.empty());
    tray.Add();
    tray.ShowBalloon(L"Mirrane", L"The connection was lost.");
  }
  // Put back ahead of the first ASSERT, which leaves the function when it fails and would leave
  // the recorder installed for later tests.
  SetBalloonForTesting(nullptr);
  ASSERT_EQ(1u, balloons.size());
  EXPECT_EQ(static_cast<UINT>(NIF_INFO), balloons[0].flags);
  EXPECT_EQ(window_, balloons[0].window);
  EXPECT_EQ(100u, balloons[0].id);
  EXPECT_EQ(L"Mirrane", balloons[0].title);
  EXPECT_EQ(L"The connection was lost.", balloons[0].text);
}

TEST_F(TrayIconTest, RemoveSendsTheDeleteOnceAndOnlyAfterAdd) {
  TrayIcon tray;
  tray.LoadIcons(GetModuleHandleW(nullptr));
  tray.SetCallbackWindow(window_);
  tray.Remove();
  EXPECT_TRUE(calls.empty());
  tray.Add();
  tray.Remove();
  tray.Remove();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(static_cast<DWORD>(NIM_DELETE), calls[1].message);
  // A delete needs no flags, as the window and the identifier alone say which icon is meant.
  EXPECT_EQ(0u, calls[1].data.uFlags);
  EXPECT_EQ(window_, calls[1].data.hWnd);
  EXPECT_EQ(100u, calls[1].data.uID);
}

TEST_F(TrayIconTest, ANullIconChangesNothingAndNoIconAddsNothing) {
  {
    TrayIcon tray;  // no icons loaded
    tray.SetCallbackWindow(window_);
    tray.Add();
    EXPECT_TRUE(calls.empty());
  }
  TrayIcon tray;
  tray.LoadIcons(GetModuleHandleW(nullptr));
  tray.Add();
  calls.clear();
  // A null handle must not reach the shell as a NIM_MODIFY; the icon already shown stays.
  tray.SetIcon(nullptr);
  EXPECT_TRUE(calls.empty());
}

TEST_F(TrayIconTest, TheDestructorTakesTheIconAway) {
  {
    // The inner scope makes the destructor run before the records are counted: one add, then the
    // delete, without a call to Remove.
    TrayIcon tray;
    tray.LoadIcons(GetModuleHandleW(nullptr));
    tray.Add();
  }
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(static_cast<DWORD>(NIM_DELETE), calls[1].message);
}

// A plain TEST without the fixture, so Record is not installed and the records go to the system's
// own notification area.
TEST(TrayIconShell, AddsAndRemovesForReal) {
  HWND window =
      CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  TrayIcon tray;
  tray.LoadIcons(GetModuleHandleW(nullptr));
  tray.SetCallbackWindow(window);
  tray.ShowDisconnected();
  tray.Add();
  EXPECT_TRUE(tray.shown());
  // SetTip takes a format and its arguments; a result other than zero means that the shell
  // accepted the change.
  EXPECT_NE(0, tray.SetTip(L"%ls", L"real tip"));
  // The icon goes before its window, because the shell knows it by that window's handle.
  tray.Remove();
  EXPECT_FALSE(tray.shown());
  DestroyWindow(window);
}

}  // namespace
}  // namespace mirrane::ui
