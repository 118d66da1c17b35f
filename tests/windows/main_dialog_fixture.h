// The main dialog through the shipped Mirrane.dll, driven as a user would with window messages:
// the fixture that opens it on a thread of its own with CDExtractionShowDialogDontDisableWindow,
// chooses an image file and connects it to a reference device on loopback.
#ifndef MIRRANE_TESTS_WINDOWS_MAIN_DIALOG_FIXTURE_H_
#define MIRRANE_TESTS_WINDOWS_MAIN_DIALOG_FIXTURE_H_

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mirrane/mirrane.h"
#include "resources/resource_ids.h"
#include "test_device.h"
#include "window_driver.h"

namespace mirrane::testing {

inline constexpr UINT kCreated = WM_APP + 10;
inline constexpr UINT kEnded = WM_APP + 11;
inline constexpr wchar_t kTitle[] = L"Mirrane 1.5.0";
inline constexpr wchar_t kConnected[] = L"Successfully connected!";
inline constexpr wchar_t kDisconnected[] = L"Successfully disconnected!";
inline constexpr wchar_t kByDevice[] = L"Disconnected by the device!";
inline constexpr std::uint32_t kImageBlocks = 300;

inline constexpr int kInputs[] = {IDC_DEVICE,        IDC_PORT,      IDC_DRIVE_LIST,
                                  IDC_SECURE,        IDC_REFRESH,   IDC_WRITE_SUPPORT,
                                  IDC_VIRTUAL_DRIVE, IDC_USER_NAME, IDC_PASSWORD};

inline std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow += c < 128 ? static_cast<char>(c) : '?';
  return narrow;
}

inline RECT RectOf(HWND dialog, int id) {
  RECT rect{};
  GetWindowRect(GetDlgItem(dialog, id), &rect);
  return rect;
}

class MainDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, CDExtractionInitLibrary(1, 1));
    device_ = StartTestDevice();
    ASSERT_NE(nullptr, device_);
    image_ = std::make_unique<TestImage>(L"mirrane-dialog.iso", kImageBlocks);
  }

  void TearDown() override {
    // "Exit", not the close box: that only hides a dialog that shares.
    if (dialog_ != nullptr && IsWindow(dialog_)) {
      PostMessageW(dialog_, WM_COMMAND, MAKEWPARAM(IDC_EXIT, BN_CLICKED), 0);
    }
    if (thread_.joinable()) {
      WaitUntil([&] { return done_.load(); }, 20000);
      thread_.join();
    }
    if (device_) device_->Stop();
    CDExtractionCleanupLibrary();
  }

  // Opens the dialog without an owner and waits until its drive list is filled.
  void Open() {
    thread_ = std::thread([this] {
      result_ = CDExtractionShowDialogDontDisableWindow(host_.window(), kCreated, kEnded);
      done_ = true;
    });
    bool arrived = false;
    dialog_ = reinterpret_cast<HWND>(host_.Wait(kCreated, &arrived));
    ASSERT_TRUE(arrived) << "no created message";
    ASSERT_NE(nullptr, dialog_);
    dialogThread_ = GetWindowThreadProcessId(dialog_, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return ItemCount(IDC_DRIVE_LIST) > 0; }));
  }

  LRESULT ItemCount(int id) { return SendMessageW(GetDlgItem(dialog_, id), CB_GETCOUNT, 0, 0); }
  std::wstring Status() { return ItemText(dialog_, IDC_STATUS); }

  // Chooses the test image with the drive list's last item and the file dialog it opens.
  void ChooseImage() { ChooseImage(*image_, image_->name()); }

  // Chooses `image`, which the list then shows selected as `label`.
  void ChooseImage(const TestImage& image, const std::wstring& label) {
    HWND list = GetDlgItem(dialog_, IDC_DRIVE_LIST);
    const LRESULT last = ItemCount(IDC_DRIVE_LIST) - 1;
    SendMessageW(list, CB_SETCURSEL, last, 0);
    PostMessageW(dialog_, WM_COMMAND, MAKEWPARAM(IDC_DRIVE_LIST, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(list));
    HWND files = WaitForOtherDialog(dialogThread_, dialog_);
    ASSERT_NE(nullptr, files) << "no file dialog";
    HWND name = FileNameField(files);
    ASSERT_NE(nullptr, name);
    SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(image.path().c_str()));
    Click(files, IDOK);
    ASSERT_TRUE(WaitUntil([&] { return Shows(ItemText(dialog_, IDC_DRIVE_LIST), label); }))
        << "the image was not listed and selected as " << std::string(label.begin(), label.end());
  }

  static bool Shows(const std::wstring& text, const std::wstring& label) {
    return ShowsLabel(text, label);
  }

  // The drive list's items, in order.
  std::vector<std::wstring> DriveItems() {
    std::vector<std::wstring> items;
    HWND list = GetDlgItem(dialog_, IDC_DRIVE_LIST);
    for (LRESULT i = 0; i < ItemCount(IDC_DRIVE_LIST); ++i) {
      wchar_t text[300] = {};
      SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
      items.emplace_back(text);
    }
    return items;
  }

  // Selects the drive list's item `label` as a user does, with its change notification.
  void SelectDrive(const std::wstring& label) {
    HWND list = GetDlgItem(dialog_, IDC_DRIVE_LIST);
    const std::vector<std::wstring> items = DriveItems();
    const auto at = std::find_if(items.begin(), items.end(),
                                 [&](const std::wstring& item) { return Shows(item, label); });
    ASSERT_NE(items.end(), at);
    SendMessageW(list, CB_SETCURSEL, at - items.begin(), 0);
    PostMessageW(dialog_, WM_COMMAND, MAKEWPARAM(IDC_DRIVE_LIST, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(list));
    Pump(50);
  }

  // Connects with the fields filled in; the announced block count, 0 on failure.
  std::uint32_t ConnectAndReadTheAnnouncement() {
    Click(dialog_, IDC_CONNECT);
    EXPECT_TRUE(WaitUntil([&] { return Status() == kConnected; }));
    auto session = device_->WaitForSession(10000);
    if (session == nullptr || !session->handshake().announcement.has_value()) return 0;
    const std::uint32_t blocks = session->handshake().announcement->blockCount();
    Click(dialog_, IDC_DISCONNECT);
    EXPECT_TRUE(WaitUntil([&] { return Status() == kDisconnected; }));
    EXPECT_TRUE(session->WaitForClose(10000));
    return blocks;
  }

  void FillIn() {
    SetItemText(dialog_, IDC_DEVICE, L"127.0.0.1");
    SetItemText(dialog_, IDC_PORT, std::to_wstring(device_->port()));
    SetChecked(dialog_, IDC_SECURE, false);
    SetItemText(dialog_, IDC_USER_NAME, kTestUserW);
    SetItemText(dialog_, IDC_PASSWORD, kTestPasswordW);
  }

  // Opens the dialog, chooses the image and connects; the device's session.
  std::unique_ptr<device::DeviceSession> OpenAndConnect() {
    Open();
    if (HasFatalFailure()) return nullptr;
    ChooseImage();
    if (HasFatalFailure()) return nullptr;
    FillIn();
    Click(dialog_, IDC_CONNECT);
    EXPECT_TRUE(WaitUntil([&] { return Status() == kConnected; }));
    auto session = device_->WaitForSession(10000);
    EXPECT_NE(nullptr, session);
    return session;
  }

  void ExpectInputsEnabled(bool enabled) {
    for (int id : kInputs) EXPECT_EQ(enabled, IsEnabled(dialog_, id)) << "control " << id;
    EXPECT_EQ(enabled, IsEnabled(dialog_, IDC_CONNECT));
    EXPECT_EQ(!enabled, IsEnabled(dialog_, IDC_DISCONNECT));
  }

  // Leaves with "Exit" and waits for the ended message and the dialog's thread.
  void Exit() {
    Click(dialog_, IDC_EXIT);
    bool arrived = false;
    EXPECT_EQ(reinterpret_cast<WPARAM>(dialog_), host_.Wait(kEnded, &arrived));
    EXPECT_TRUE(arrived) << "no ended message";
    EXPECT_TRUE(WaitUntil([&] { return done_.load(); }));
    thread_.join();
    EXPECT_EQ(0, result_);
  }

  MessageWindow host_;
  std::unique_ptr<device::DeviceServer> device_;
  std::unique_ptr<TestImage> image_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  int result_ = 99;
  HWND dialog_ = nullptr;
  DWORD dialogThread_ = 0;
};

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_WINDOWS_MAIN_DIALOG_FIXTURE_H_
