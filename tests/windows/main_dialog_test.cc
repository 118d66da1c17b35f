// The main dialog through the shipped Mirrane.dll, driven as a user would with window messages:
// it runs on a thread of its own, opened with CDExtractionShowDialogDontDisableWindow (or
// CDExtractionShowDialog), and shares an image file with a reference device on loopback.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mirrane/mirrane.h"
#include "resources/resource_ids.h"
#include "test_device.h"
#include "tests/support/test_certificates.h"
#include "window_driver.h"

namespace mirrane::testing {
namespace {

constexpr UINT kCreated = WM_APP + 10;
constexpr UINT kEnded = WM_APP + 11;
constexpr wchar_t kTitle[] = L"Mirrane 1.5.0";
constexpr wchar_t kConnected[] = L"Successfully connected!";
constexpr wchar_t kDisconnected[] = L"Successfully disconnected!";
constexpr wchar_t kByDevice[] = L"Disconnected by the device!";
constexpr std::uint32_t kImageBlocks = 300;

constexpr int kInputs[] = {IDC_DEVICE,        IDC_PORT,      IDC_DRIVE_LIST,
                           IDC_SECURE,        IDC_REFRESH,   IDC_WRITE_SUPPORT,
                           IDC_VIRTUAL_DRIVE, IDC_USER_NAME, IDC_PASSWORD};

std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow += c < 128 ? static_cast<char>(c) : '?';
  return narrow;
}

RECT RectOf(HWND dialog, int id) {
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
    if (dialog_ != nullptr && IsWindow(dialog_)) PostMessageW(dialog_, WM_CLOSE, 0, 0);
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
    ASSERT_TRUE(WaitUntil([&] { return ItemText(dialog_, IDC_DRIVE_LIST) == label; }))
        << "the image was not listed and selected as " << std::string(label.begin(), label.end());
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
    const auto at = std::find(items.begin(), items.end(), label);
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

TEST_F(MainDialogTest, OpensWithItsDefaults) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(dialog_, FindDialog(dialogThread_, kTitle));
  EXPECT_EQ(L"443", ItemText(dialog_, IDC_PORT));
  EXPECT_TRUE(IsChecked(dialog_, IDC_SECURE));
  EXPECT_FALSE(IsChecked(dialog_, IDC_WRITE_SUPPORT));
  EXPECT_EQ(L"Drive 1", ItemText(dialog_, IDC_VIRTUAL_DRIVE));
  EXPECT_EQ(2, ItemCount(IDC_VIRTUAL_DRIVE));
  for (int id : {IDC_DEVICE, IDC_USER_NAME, IDC_PASSWORD}) EXPECT_EQ(L"", ItemText(dialog_, id));
  EXPECT_EQ(0, SendMessageW(GetDlgItem(dialog_, IDC_DRIVE_LIST), CB_GETCURSEL, 0, 0));
  wchar_t last[100] = {};
  SendMessageW(GetDlgItem(dialog_, IDC_DRIVE_LIST), CB_GETLBTEXT, ItemCount(IDC_DRIVE_LIST) - 1,
               reinterpret_cast<LPARAM>(last));
  EXPECT_EQ(std::wstring(L"Image file..."), last);
  const std::wstring status = Status();
  const std::wstring found = L" redirectable drives found";
  ASSERT_GE(status.size(), found.size());
  EXPECT_EQ(found, status.substr(status.size() - found.size()));
  ExpectInputsEnabled(true);
  EXPECT_FALSE(IsVisible(dialog_, IDC_CHANGE_MEDIUM));
  EXPECT_FALSE(IsVisible(dialog_, IDC_ISO));
  EXPECT_TRUE(IsVisible(dialog_, IDC_WRITE_WARNING));
  // "&Connect" above "Exit" (right edges), "&Disconnect" above "Hide to Tray" (left edges).
  EXPECT_EQ(RectOf(dialog_, IDC_EXIT).right, RectOf(dialog_, IDC_CONNECT).right);
  EXPECT_EQ(RectOf(dialog_, IDC_HIDE_TO_TRAY).left, RectOf(dialog_, IDC_DISCONNECT).left);
  Exit();
}

TEST_F(MainDialogTest, EnterAndEscapeDoNotCloseItAndMinimiseHidesIt) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  HWND device = GetDlgItem(dialog_, IDC_DEVICE);
  for (WPARAM key : {VK_RETURN, VK_ESCAPE}) {
    PostMessageW(device, WM_KEYDOWN, key, 1);
    PostMessageW(device, WM_KEYUP, key, 0xC0000001);
  }
  PostMessageW(dialog_, WM_COMMAND, IDOK, 0);
  PostMessageW(dialog_, WM_COMMAND, IDCANCEL, 0);
  Pump(300);
  EXPECT_TRUE(IsWindow(dialog_));
  EXPECT_TRUE(IsWindowVisible(dialog_));
  EXPECT_FALSE(host_.Received(kEnded));

  PostMessageW(dialog_, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindowVisible(dialog_); }));
  EXPECT_FALSE(IsIconic(dialog_));
  // A double click on the tray icon brings it back.
  PostMessageW(dialog_, WM_APP + 1, 100, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(dialog_) != FALSE; }));
  Exit();
}

TEST_F(MainDialogTest, ConnectsAndShowsTheDisconnectWhenTheWorkerHasEnded) {
  auto session = OpenAndConnect();
  ASSERT_NE(nullptr, session);
  ASSERT_TRUE(session->handshake().announcement.has_value());
  const device::Announcement& announced = *session->handshake().announcement;
  EXPECT_EQ(kImageBlocks, announced.blockCount());
  EXPECT_EQ(kCdBlock, announced.blockSize);
  EXPECT_TRUE(announced.readOnly);
  device::ReadReply reply;
  ASSERT_TRUE(session->Read(0, 1, &reply));
  EXPECT_EQ(0, reply.status);
  ExpectInputsEnabled(false);

  Click(dialog_, IDC_DISCONNECT);
  EXPECT_TRUE(WaitUntil([&] { return Status() == kDisconnected; }));
  EXPECT_TRUE(session->WaitForClose(10000));
  ExpectInputsEnabled(true);
  Exit();
}

// Two images of one name in two folders: the list names their folders, and Connect shares the
// one that is selected, whatever its text.
TEST_F(MainDialogTest, TwoImagesOfOneNameAreToldApartAndTheSelectedOneIsShared) {
  const TestImage a(L"disc.iso", 500, true, L"a");
  const TestImage b(L"disc.iso", 400, true, L"b");
  const std::wstring folder = std::to_wstring(GetCurrentProcessId()) + L"-";
  const std::wstring labelA = L"disc.iso (" + folder + L"a)";
  const std::wstring labelB = L"disc.iso (" + folder + L"b)";
  Open();
  ASSERT_FALSE(HasFatalFailure());
  ChooseImage(a, L"disc.iso");
  ASSERT_FALSE(HasFatalFailure());
  ChooseImage(b, labelB);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::wstring> items = DriveItems();
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(labelA, items[items.size() - 3]);
  EXPECT_EQ(labelB, items[items.size() - 2]);
  FillIn();
  EXPECT_EQ(400u, ConnectAndReadTheAnnouncement());
  SelectDrive(labelA);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(500u, ConnectAndReadTheAnnouncement());
  // Choosing a listed file again selects its item; nothing is listed twice.
  ChooseImage(b, labelB);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(items.size(), DriveItems().size());
  EXPECT_EQ(400u, ConnectAndReadTheAnnouncement());
  Exit();
}

// A device whose self-signed certificate cannot be verified: the dialog asks, showing why and
// the fingerprint, and remembers a trusted device in the file of trusted devices.
class TrustTest : public MainDialogTest {
 protected:
  void SetUp() override {
    MainDialogTest::SetUp();
    if (HasFatalFailure()) return;
    certificates_ = std::make_unique<TestCertificates>();
    own_ = certificates_->SelfSigned("127.0.0.1", "device");
    device_->Stop();
    device::TlsIdentity identity;
    identity.certificateFile = own_.certificatePath;
    identity.privateKeyFile = own_.keyPath;
    device_ = StartTestDevice(2, identity);
    ASSERT_NE(nullptr, device_);
    trustFile_ = certificates_->PathFor("trusted-devices.txt");
    SetEnvironmentVariableA("MIRRANE_TRUSTED_DEVICES", trustFile_.c_str());
  }
  void TearDown() override {
    MainDialogTest::TearDown();
    SetEnvironmentVariableA("MIRRANE_TRUSTED_DEVICES", nullptr);
  }

  void OpenAndFillIn() {
    Open();
    ASSERT_FALSE(HasFatalFailure());
    ChooseImage();
    ASSERT_FALSE(HasFatalFailure());
    FillIn();
    SetChecked(dialog_, IDC_SECURE, true);
  }

  std::string TrustFile() const {
    HANDLE file = CreateFileA(trustFile_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    char bytes[4096] = {};
    DWORD read = 0;
    ReadFile(file, bytes, sizeof(bytes) - 1, &read, nullptr);
    CloseHandle(file);
    return std::string(bytes, read);
  }

  // The question, after a click on Connect.
  HWND Question() {
    Click(dialog_, IDC_CONNECT);
    return WaitForDialog(dialogThread_, L"Unverified certificate");
  }

  std::string Port() const { return std::to_string(device_->port()); }

  std::unique_ptr<TestCertificates> certificates_;
  CertificateFiles own_;
  std::string trustFile_;
};

std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

// "AB:CD:..." as the question shows it, in two lines of 16 bytes.
std::wstring Grouped(const std::string& print) {
  std::wstring text;
  for (std::size_t i = 0; i < print.size(); i += 2) {
    if (i > 0) text += (i == 32) ? L"\r\n" : L":";
    text += Wide(print.substr(i, 2));
  }
  return text;
}

TEST_F(TrustTest, TrustThisDeviceConnectsAndIsRememberedForLaterConnects) {
  OpenAndFillIn();
  ASSERT_FALSE(HasFatalFailure());
  HWND question = Question();
  ASSERT_NE(nullptr, question) << "no question about the certificate";
  EXPECT_EQ(Grouped(own_.sha256), ItemText(question, IDC_TRUST_FINGERPRINT));
  const std::wstring text = ItemText(question, IDC_TRUST_TEXT);
  EXPECT_NE(std::wstring::npos, text.find(L"127.0.0.1:" + Wide(Port()))) << Narrow(text);
  EXPECT_NE(std::wstring::npos, text.find(L"self-signed")) << Narrow(text);
  EXPECT_EQ(std::wstring::npos, text.find(L"Secure")) << "a hint to turn TLS off";
  Click(question, IDC_TRUST_DEVICE);
  EXPECT_TRUE(WaitUntil([&] { return Status() == kConnected; })) << Narrow(Status());
  EXPECT_NE(std::string::npos, TrustFile().find("127.0.0.1 " + Port() + " " + own_.sha256));
  Click(dialog_, IDC_DISCONNECT);
  ASSERT_TRUE(WaitUntil([&] { return Status() == kDisconnected; }));
  // The next connect pins the remembered fingerprint and asks nothing.
  Click(dialog_, IDC_CONNECT);
  EXPECT_TRUE(WaitUntil([&] { return Status() == kConnected; })) << Narrow(Status());
  EXPECT_EQ(nullptr, FindDialog(dialogThread_, L"Unverified certificate"));
  Exit();
}

TEST_F(TrustTest, ConnectOnceRemembersNothingAndCancelDoesNotConnect) {
  OpenAndFillIn();
  ASSERT_FALSE(HasFatalFailure());
  HWND question = Question();
  ASSERT_NE(nullptr, question);
  Click(question, IDC_TRUST_CONNECT_ONCE);
  EXPECT_TRUE(WaitUntil([&] { return Status() == kConnected; })) << Narrow(Status());
  EXPECT_EQ("", TrustFile());
  Click(dialog_, IDC_DISCONNECT);
  ASSERT_TRUE(WaitUntil([&] { return Status() == kDisconnected; }));
  question = Question();
  ASSERT_NE(nullptr, question) << "asked only once";
  Click(question, IDCANCEL);
  EXPECT_TRUE(WaitUntil([&] {
    return Status() == L"Error: The certificate of the device could not be verified";
  })) << Narrow(Status());
  EXPECT_TRUE(IsEnabled(dialog_, IDC_CONNECT));
  EXPECT_EQ("", TrustFile());
  Exit();
}

TEST_F(TrustTest, AChangedCertificateIsRefusedWithAWarning) {
  const std::string other(64, 'E');
  {
    HANDLE file =
        CreateFileA(trustFile_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    const std::string line = "127.0.0.1 " + Port() + " " + other + "\n";
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
  }
  OpenAndFillIn();
  ASSERT_FALSE(HasFatalFailure());
  Click(dialog_, IDC_CONNECT);
  HWND warning = WaitForDialog(dialogThread_, L"Certificate changed: not connected");
  ASSERT_NE(nullptr, warning) << "no warning";
  EXPECT_EQ(nullptr, FindDialog(dialogThread_, L"Unverified certificate"));
  Click(warning, IDOK);
  EXPECT_TRUE(WaitUntil([&] { return Status() == L"Certificate changed: not connected"; }))
      << Narrow(Status());
  EXPECT_TRUE(IsEnabled(dialog_, IDC_CONNECT));
  EXPECT_NE(std::string::npos, TrustFile().find(other)) << "the trusted pin was replaced";
  Exit();
}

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

TEST_F(MainDialogTest, AConnectionEndedByTheDeviceReenablesTheInputs) {
  auto session = OpenAndConnect();
  ASSERT_NE(nullptr, session);
  ASSERT_TRUE(session->Quit());
  EXPECT_TRUE(WaitUntil([&] { return Status() == kByDevice; }));
  ExpectInputsEnabled(true);
  Exit();
}

// The write-support warning is answered Yes or No by clicking its button.
class WriteSupportWarning : public MainDialogTest, public ::testing::WithParamInterface<int> {};

TEST_P(WriteSupportWarning, DecidesWhetherTheDeviceMayWrite) {
  const int answer = GetParam();
  Open();
  ASSERT_FALSE(HasFatalFailure());
  ChooseImage();
  ASSERT_FALSE(HasFatalFailure());
  FillIn();
  SetChecked(dialog_, IDC_WRITE_SUPPORT, true);
  Click(dialog_, IDC_CONNECT);
  HWND warning = WaitForDialog(dialogThread_, L"Warning");
  ASSERT_NE(nullptr, warning) << "no warning";
  Click(warning, answer);
  EXPECT_TRUE(WaitUntil([&] { return Status() == kConnected; }));
  auto session = device_->WaitForSession(10000);
  ASSERT_NE(nullptr, session);
  ASSERT_TRUE(session->handshake().announcement.has_value());
  EXPECT_EQ(answer == IDNO, session->handshake().announcement->readOnly);
  EXPECT_EQ(answer == IDYES, IsChecked(dialog_, IDC_WRITE_SUPPORT));
  Exit();
}

INSTANTIATE_TEST_SUITE_P(Answers, WriteSupportWarning, ::testing::Values(IDYES, IDNO));

TEST_F(MainDialogTest, ExitWhileConnectedClosesTheConnectionFirst) {
  auto session = OpenAndConnect();
  ASSERT_NE(nullptr, session);
  bool closedBeforeEnd = false;
  host_.OnMessage(kEnded, [&] { closedBeforeEnd = session->WaitForClose(5000); });
  Exit();
  EXPECT_TRUE(closedBeforeEnd);
}

TEST_F(MainDialogTest, ShowDialogDisablesItsOwnerWhileItRuns) {
  HWND owner = nullptr;
  std::atomic<bool> ownerEnabledAfter{false};
  std::atomic<DWORD> threadId{0};
  thread_ = std::thread([&] {
    MessageWindow ownerWindow;
    owner = ownerWindow.window();
    threadId = GetCurrentThreadId();
    result_ = CDExtractionShowDialog(owner);
    ownerEnabledAfter = IsWindowEnabled(owner) != FALSE;
    done_ = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return threadId.load() != 0; }));
  dialog_ = WaitForDialog(threadId, kTitle);
  ASSERT_NE(nullptr, dialog_);
  EXPECT_FALSE(IsWindowEnabled(owner));
  EXPECT_EQ(owner, GetWindow(dialog_, GW_OWNER));
  Click(dialog_, IDC_EXIT);
  ASSERT_TRUE(WaitUntil([&] { return done_.load(); }));
  thread_.join();
  EXPECT_EQ(0, result_);
  EXPECT_TRUE(ownerEnabledAfter);
}

}  // namespace
}  // namespace mirrane::testing
