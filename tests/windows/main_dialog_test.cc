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

#include "main_dialog_fixture.h"
#include "mirrane/mirrane.h"
#include "resources/resource_ids.h"
#include "test_device.h"
#include "tests/support/test_certificates.h"
#include "window_driver.h"

namespace mirrane::testing {
namespace {

TEST_F(MainDialogTest, OpensWithItsDefaults) {
  Open();
  // A fatal assertion in Open returns only from Open, so the test checks for one itself before it
  // uses dialog_.
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(dialog_, FindDialog(dialogThread_, kTitle));
  EXPECT_EQ(L"443", ItemText(dialog_, IDC_PORT));
  EXPECT_TRUE(IsChecked(dialog_, IDC_SECURE));
  EXPECT_FALSE(IsChecked(dialog_, IDC_WRITE_SUPPORT));
  EXPECT_EQ(L"Drive 1", ItemText(dialog_, IDC_VIRTUAL_DRIVE));
  EXPECT_EQ(2, ItemCount(IDC_VIRTUAL_DRIVE));
  for (int id : {IDC_DEVICE, IDC_USER_NAME, IDC_PASSWORD}) EXPECT_EQ(L"", ItemText(dialog_, id));
  EXPECT_EQ(0, SendMessageW(GetDlgItem(dialog_, IDC_DRIVE_LIST), CB_GETCURSEL, 0, 0));
  // ChooseImage relies on this entry being the last one: it selects the last index to bring up the
  // file dialog.
  wchar_t last[100] = {};
  SendMessageW(GetDlgItem(dialog_, IDC_DRIVE_LIST), CB_GETLBTEXT, ItemCount(IDC_DRIVE_LIST) - 1,
               reinterpret_cast<LPARAM>(last));
  EXPECT_EQ(std::wstring(L"Image file..."), last);
  // Only the end of the status is compared, and what stands in front is left open. The size check
  // keeps the subtraction below from wrapping: for "2 redirectable drives found", 27 characters
  // less 26 gives substr(1).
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

// Escape does not close the dialog; Enter presses Connect, the default button, which asks for
// the device's address while the field is empty; neither ends the dialog.
TEST_F(MainDialogTest, EnterConnectsEscapeDoesNotCloseItAndMinimiseHidesIt) {
  Open();
  ASSERT_FALSE(HasFatalFailure());
  // The keys are posted to the edit field, as real ones would be, so the dialog's own message loop
  // decides what they do. In the key-up's 0xC0000001, bits 30 and 31 say that the key was down and
  // is now released.
  HWND device = GetDlgItem(dialog_, IDC_DEVICE);
  PostMessageW(device, WM_KEYDOWN, VK_ESCAPE, 1);
  PostMessageW(device, WM_KEYUP, VK_ESCAPE, 0xC0000001);
  // These are the bare commands a dialog manager makes of Enter and Escape. Neither may hide the
  // dialog or bring up the "Not connected" box.
  PostMessageW(dialog_, WM_COMMAND, IDOK, 0);
  PostMessageW(dialog_, WM_COMMAND, IDCANCEL, 0);
  // Nothing is expected to happen, so there is no event to wait for; the pause gives the dialog's
  // thread time to handle the four posted messages.
  Pump(300);
  EXPECT_TRUE(IsWindow(dialog_));
  EXPECT_TRUE(IsWindowVisible(dialog_));
  EXPECT_EQ(nullptr, FindDialog(dialogThread_, L"Not connected"));
  PostMessageW(device, WM_KEYDOWN, VK_RETURN, 1);
  PostMessageW(device, WM_KEYUP, VK_RETURN, 0xC0000001);
  // The device field is still empty, so this box can only come up if Enter was passed on to
  // Connect.
  HWND asked = WaitForDialog(dialogThread_, L"Not connected");
  ASSERT_NE(nullptr, asked) << "Enter did not press Connect";
  Click(asked, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return FindDialog(dialogThread_, L"Not connected") == nullptr; }));
  EXPECT_TRUE(IsWindowVisible(dialog_));
  EXPECT_FALSE(host_.Received(kEnded));

  // The minimise command has to hide the window and not turn it into an icon, so both states are
  // checked.
  PostMessageW(dialog_, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindowVisible(dialog_); }));
  EXPECT_FALSE(IsIconic(dialog_));
  // A double click on the tray icon brings it back.
  PostMessageW(dialog_, WM_APP + 1, 100, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(dialog_) != FALSE; }));
  Exit();
}

// Follows one share from end to end: what the device was told in the handshake, a read, then a
// disconnect seen from both the dialog and the device.
TEST_F(MainDialogTest, ConnectsAndShowsTheDisconnectWhenTheWorkerHasEnded) {
  auto session = OpenAndConnect();
  ASSERT_NE(nullptr, session);
  ASSERT_TRUE(session->handshake().announcement.has_value());
  const device::Announcement& announced = *session->handshake().announcement;
  EXPECT_EQ(kImageBlocks, announced.blockCount());
  EXPECT_EQ(kCdBlock, announced.blockSize);
  EXPECT_TRUE(announced.readOnly);
  // A read goes beyond the handshake: it shows that the image is really being served, starting
  // with its first block.
  device::ReadReply reply;
  ASSERT_TRUE(session->Read(0, 1, &reply));
  EXPECT_EQ(0, reply.status);
  ExpectInputsEnabled(false);

  Click(dialog_, IDC_DISCONNECT);
  EXPECT_TRUE(WaitUntil([&] { return Status() == kDisconnected; }));
  // The status shows only the dialog's side; the device has to see its session closed as well.
  EXPECT_TRUE(session->WaitForClose(10000));
  ExpectInputsEnabled(true);
  Exit();
}

// Two images of one name in two folders: the list names their folders, and Connect shares the
// one that is selected, whatever its text.
TEST_F(MainDialogTest, TwoImagesOfOneNameAreToldApartAndTheSelectedOneIsShared) {
  // The sizes differ on purpose: the announced block count, 500 or 400, later tells which of the
  // two files was shared.
  const TestImage a(L"disc.iso", 500, true, L"a");
  const TestImage b(L"disc.iso", 400, true, L"b");
  // The expected folder name is the process id, a dash and the last argument given to TestImage.
  // In process 1234, labelA is "disc.iso (1234-a)".
  const std::wstring folder = std::to_wstring(GetCurrentProcessId()) + L"-";
  const std::wstring labelA = L"disc.iso (" + folder + L"a)";
  const std::wstring labelB = L"disc.iso (" + folder + L"b)";
  Open();
  ASSERT_FALSE(HasFatalFailure());
  // As long as only one file has this name, it is expected under the bare name. Adding the second
  // one gives both entries their folder.
  ChooseImage(a, L"disc.iso");
  ASSERT_FALSE(HasFatalFailure());
  ChooseImage(b, labelB);
  ASSERT_FALSE(HasFatalFailure());
  // The images stand in front of the closing "Image file..." entry, in the order they were chosen:
  // a at size - 3 and b at size - 2. The copy also serves for the comparison of sizes further
  // down.
  const std::vector<std::wstring> items = DriveItems();
  ASSERT_GE(items.size(), 3u);
  EXPECT_TRUE(Shows(items[items.size() - 3], labelA)) << Narrow(items[items.size() - 3]);
  EXPECT_TRUE(Shows(items[items.size() - 2], labelB)) << Narrow(items[items.size() - 2]);
  FillIn();
  // The file chosen last is the selected one, so b comes first. The helper disconnects again
  // before it returns, which leaves the inputs enabled for the next selection.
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
  // Starts the plain set-up, then replaces its device with one that has a TLS identity. The
  // variable naming the trust file is set here, before a test opens the dialog.
  void SetUp() override {
    MainDialogTest::SetUp();
    // After a failed base SetUp, device_ may be null, and the Stop call below would use it.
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
  // The base class goes first because it joins the dialog's thread; only then is the variable
  // taken away. Passing nullptr deletes it, so later tests in the same process do not inherit the
  // path.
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
    // This has to follow FillIn, which unticks the box.
    SetChecked(dialog_, IDC_SECURE, true);
  }

  // Returns an empty string when the file cannot be opened, so a missing file and an empty one
  // look alike to the tests. At most 4095 bytes are read.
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

  // Asked of device_ at each call, so the answer belongs to the TLS device that SetUp put in place
  // of the first one.
  std::string Port() const { return std::to_string(device_->port()); }

  std::unique_ptr<TestCertificates> certificates_;
  // Describes the certificate the device presents; its sha256 is what the question and the trust
  // file are compared with.
  CertificateFiles own_;
  std::string trustFile_;
};

// Widens one char at a time without decoding, which is right for ASCII only. Its callers pass port
// numbers and hex digits.
std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

// "AB:CD:..." as the question shows it, in two lines of 16 bytes.
std::wstring Grouped(const std::string& print) {
  // The index counts hex digits, two to a byte. "ABCD" becomes "AB:CD"; with 64 digits, the
  // separator at index 32, after 16 bytes, is the line break, and the other 30 are colons.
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
  // The question shows the fingerprint in groups, while the trust file, checked below, holds it as
  // one run of digits.
  EXPECT_EQ(Grouped(own_.sha256), ItemText(question, IDC_TRUST_FINGERPRINT));
  const std::wstring text = ItemText(question, IDC_TRUST_TEXT);
  EXPECT_NE(std::wstring::npos, text.find(L"127.0.0.1:" + Wide(Port()))) << Narrow(text);
  EXPECT_NE(std::wstring::npos, text.find(L"self-signed")) << Narrow(text);
  EXPECT_EQ(std::wstring::npos, text.find(L"Secure")) << "a hint to turn TLS off";
  Click(question, IDC_TRUST_DEVICE);
  EXPECT_TRUE(WaitUntil([&] { return Status() == kConnected; })) << Narrow(Status());
  // An entry is the address, the port and the fingerprint, with single spaces between them.
  EXPECT_NE(std::string::npos, TrustFile().find("127.0.0.1 " + Port() + " " + own_.sha256));
  Click(dialog_, IDC_DISCONNECT);
  // The disconnect has to be complete before Connect is clicked again, hence an assertion that
  // ends the test.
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
  // Passes whether the file was never made or is empty; either way nothing has been remembered.
  EXPECT_EQ("", TrustFile());
  Click(dialog_, IDC_DISCONNECT);
  ASSERT_TRUE(WaitUntil([&] { return Status() == kDisconnected; }));
  // Being asked a second time proves that "connect once" held for a single connection. This second
  // question is the one that gets cancelled.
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
  // Has the length of a SHA-256 fingerprint in hex, 64 digits, but is not the one of the device's
  // certificate.
  const std::string other(64, 'E');
  {
    // The file is opened without sharing, so the handle must be closed before the dialog can read
    // it. The entry has the same form the dialog writes, with the current device's port, so that
    // it applies to this device.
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
  // Question() would wait for the wrong window here: a device with a different pin gets a warning,
  // not the offer to trust it.
  Click(dialog_, IDC_CONNECT);
  HWND warning = WaitForDialog(dialogThread_, L"Certificate changed: not connected");
  ASSERT_NE(nullptr, warning) << "no warning";
  EXPECT_EQ(nullptr, FindDialog(dialogThread_, L"Unverified certificate"));
  Click(warning, IDOK);
  EXPECT_TRUE(WaitUntil([&] { return Status() == L"Certificate changed: not connected"; }))
      << Narrow(Status());
  EXPECT_TRUE(IsEnabled(dialog_, IDC_CONNECT));
  // The refusal must leave the old entry alone; otherwise the next connect would accept the new
  // certificate.
  EXPECT_NE(std::string::npos, TrustFile().find(other)) << "the trusted pin was replaced";
  Exit();
}

// A failed connection explains itself: the library's message, its cause and the next step, in a
// message box, and the error in the status line.
enum class Failing {
  kNoDevice,
  kSecureOnPlain,
  kSecureOffTls,
  kSilent,
  // The port is a real one whose device has been stopped just before the dialog opens.
  kNothingListens,
  kWrongPassword
};

struct AdviceCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  Failing failing;
  const wchar_t* advice;  // a part of the box's text
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base next to the one from MainDialogTest.
class AdviceTest : public MainDialogTest, public ::testing::WithParamInterface<AdviceCase> {
 protected:
  // The text of a message box: its static text.
  static std::wstring BoxText(HWND box) {
    // A message box's icon is a Static control too, so the longest Static text is taken as the
    // message. The result is empty if there is none.
    std::wstring found;
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
      wchar_t type[32] = {};
      GetClassNameW(child, type, 32);
      const std::wstring text = TextOf(child);
      if (_wcsicmp(type, L"Static") == 0 && text.size() > found.size()) found = text;
    }
    return found;
  }
};

TEST_P(AdviceTest, SaysTheCauseAndTheNextStep) {
  const AdviceCase& c = GetParam();
  // Declared outside the switch so that the object lasts until the test ends, not just until its
  // case is left.
  std::unique_ptr<TestCertificates> certificates;
  bool secure = false;
  switch (c.failing) {
    case Failing::kSecureOnPlain:
      secure = true;
      break;
    case Failing::kSecureOffTls: {
      certificates = std::make_unique<TestCertificates>();
      const CertificateFiles own = certificates->SelfSigned("127.0.0.1", "device");
      device::TlsIdentity identity;
      identity.certificateFile = own.certificatePath;
      identity.privateKeyFile = own.keyPath;
      device_->Stop();
      device_ = StartTestDevice(2, identity);
      break;
    }
    case Failing::kSilent: {
      device_->Stop();
      device::DeviceConfig config;
      config.versionLine = "";
      config.users.push_back({kTestUser, kTestPassword});
      std::string error;
      device_ = device::DeviceServer::Start(config, &error);
      break;
    }
    // The other three failures keep the plain device and are arranged further down: by stopping
    // it, or by changing a field after FillIn.
    default:
      break;
  }
  ASSERT_NE(nullptr, device_);
  const std::string port = std::to_string(device_->port());
  // The stopped device stays in device_ because FillIn still asks it for its port.
  if (c.failing == Failing::kNothingListens) device_->Stop();
  Open();
  ASSERT_FALSE(HasFatalFailure());
  ChooseImage();
  ASSERT_FALSE(HasFatalFailure());
  FillIn();
  // The changes for each case come after FillIn, which writes these same fields and would undo
  // them.
  SetChecked(dialog_, IDC_SECURE, secure);
  if (c.failing == Failing::kNoDevice) SetItemText(dialog_, IDC_DEVICE, L"");
  if (c.failing == Failing::kWrongPassword) SetItemText(dialog_, IDC_PASSWORD, L"wrong");
  Click(dialog_, IDC_CONNECT);
  // The silent device is reported only after 5 seconds, so the wait has to be clearly longer than
  // that.
  HWND box = WaitForDialog(dialogThread_, L"Not connected", 20000);
  ASSERT_NE(nullptr, box) << "no explanation; status: " << Narrow(Status());
  const std::wstring text = BoxText(box);
  EXPECT_NE(std::wstring::npos, text.find(c.advice)) << Narrow(text);
  // Without a device address there is nothing to name, and for a refused password the address is
  // not checked. The other four texts must name the address and port that were tried.
  if (c.failing != Failing::kNoDevice && c.failing != Failing::kWrongPassword) {
    EXPECT_NE(std::wstring::npos, text.find(L"127.0.0.1:" + Wide(port))) << Narrow(text);
  }
  Click(box, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return FindDialog(dialogThread_, L"Not connected") == nullptr; }));
  EXPECT_NE(Status(), L"");
  EXPECT_TRUE(IsEnabled(dialog_, IDC_CONNECT));
  Exit();
}

// The function at the end names each run after its case, as in
// Failures/AdviceTest.SaysTheCauseAndTheNextStep/NoDevice.
INSTANTIATE_TEST_SUITE_P(
    Failures, AdviceTest,
    ::testing::Values(AdviceCase{"NoDevice", Failing::kNoDevice, L"Enter the device's address"},
                      AdviceCase{"SecureOnPlain", Failing::kSecureOnPlain,
                                 L"does not answer with a secure connection"},
                      AdviceCase{"SecureOffTls", Failing::kSecureOffTls,
                                 L"probably expects a secure connection. Tick Secure Connection"},
                      AdviceCase{"Silent", Failing::kSilent, L"did not answer within 5 seconds"},
                      AdviceCase{"NothingListens", Failing::kNothingListens, L"Nothing answers at"},
                      AdviceCase{"WrongPassword", Failing::kWrongPassword,
                                 L"refused the user name or the password"}),
    [](const ::testing::TestParamInfo<AdviceCase>& info) { return std::string(info.param.name); });

// Alt+F4 or the close box while sharing hides the dialog; the share goes on.
TEST_F(MainDialogTest, ClosingWhileSharingHidesItAndTheShareGoesOn) {
  auto session = OpenAndConnect();
  ASSERT_NE(nullptr, session);
  PostMessageW(dialog_, WM_CLOSE, 0, 0);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindowVisible(dialog_); }));
  // If closing also ended the dialog, that would come shortly after the hiding; the pause lets it
  // show before the checks.
  Pump(200);
  EXPECT_TRUE(IsWindow(dialog_));
  EXPECT_FALSE(host_.Received(kEnded));
  device::ReadReply reply;
  // The session from before the close still answers, so the share itself has gone on and not just
  // the window.
  ASSERT_TRUE(session->Read(0, 1, &reply));
  EXPECT_EQ(0, reply.status);
  EXPECT_EQ(kConnected, Status());
  Exit();
}

// A connection lost while the dialog is hidden is made again, as the command line does.
TEST_F(MainDialogTest, ALossWhileHiddenIsFollowedByANewConnection) {
  auto session = OpenAndConnect();
  ASSERT_NE(nullptr, session);
  PostMessageW(dialog_, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  // The dialog must be hidden before the device quits: a visible one reports the loss and does not
  // connect again.
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(dialog_); }));
  ASSERT_TRUE(session->Quit());
  // The new connection arrives as a second session, and the checks from here on use that one.
  auto again = device_->WaitForSession(15000);
  ASSERT_NE(nullptr, again) << "no new connection; status " << Narrow(Status());
  ASSERT_TRUE(again->handshake().announcement.has_value());
  EXPECT_EQ(kImageBlocks, again->handshake().announcement->blockCount());
  // The device can have its session before the dialog has updated its status, so the text is
  // waited for.
  EXPECT_TRUE(WaitUntil([&] { return Status() == kConnected; })) << Narrow(Status());
  device::ReadReply reply;
  ASSERT_TRUE(again->Read(0, 1, &reply));
  EXPECT_EQ(0, reply.status);
  ExpectInputsEnabled(false);
  Exit();
}

// While the device is away the dialog keeps trying and says when; Disconnect ends the tries.
TEST_F(MainDialogTest, TheTriesGoOnUntilDisconnect) {
  auto session = OpenAndConnect();
  ASSERT_NE(nullptr, session);
  PostMessageW(dialog_, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(dialog_); }));
  // The device goes away: nothing listens for the tries that follow.
  device_->Stop();
  // Quitting comes after the device has stopped listening; in the other order the first new try
  // could succeed.
  ASSERT_TRUE(session->Quit());
  session.reset();
  const std::wstring trying = L"Connection lost; trying again in ";
  // The text goes on after this prefix, so only the start is compared: rfind from position 0 can
  // match nowhere else.
  ASSERT_TRUE(WaitUntil([&] { return Status().rfind(trying, 0) == 0; }, 15000)) << Narrow(Status());
  // Between tries the dialog still counts as connected: the inputs stay locked and Disconnect
  // stays available.
  ExpectInputsEnabled(false);
  PostMessageW(dialog_, WM_COMMAND, IDM_DISCONNECT, 0);
  EXPECT_TRUE(WaitUntil([&] { return Status() == kDisconnected; })) << Narrow(Status());
  ExpectInputsEnabled(true);
  // Leaves time for a try that was already scheduled; if one still ran, it would change the
  // status.
  Pump(1500);
  EXPECT_EQ(kDisconnected, Status()) << "a try after Disconnect";
  Exit();
}

// A long image name: the box shows its start and its end around "...", the open list shows it
// whole and is wide enough for it.
TEST_F(MainDialogTest, ALongNameIsShortenedInTheBoxAndWholeInTheList) {
  const std::wstring name = L"debian-12.5.0-amd64-netinst-with-firmware-and-extras.iso";
  const TestImage image(name, 20, true, L"long");
  Open();
  ASSERT_FALSE(HasFatalFailure());
  HWND list = GetDlgItem(dialog_, IDC_DRIVE_LIST);
  // These are the steps of ChooseImage, but with a different end: the wait is for the "..." of a
  // shortened name.
  SendMessageW(list, CB_SETCURSEL, ItemCount(IDC_DRIVE_LIST) - 1, 0);
  PostMessageW(dialog_, WM_COMMAND, MAKEWPARAM(IDC_DRIVE_LIST, CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(list));
  HWND files = WaitForOtherDialog(dialogThread_, dialog_);
  ASSERT_NE(nullptr, files);
  SendMessageW(FileNameField(files), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(image.path().c_str()));
  Click(files, IDOK);
  ASSERT_TRUE(WaitUntil([&] {
    return ItemText(dialog_, IDC_DRIVE_LIST).find(L"...") != std::wstring::npos;
  })) << Narrow(ItemText(dialog_, IDC_DRIVE_LIST));
  const std::wstring shown = ItemText(dialog_, IDC_DRIVE_LIST);
  EXPECT_EQ(0u, shown.find(L"debian-12")) << Narrow(shown);
  // The extension has four characters, so finding it at size - 4 means the shortened text still
  // ends with it.
  EXPECT_EQ(shown.size() - 4, shown.rfind(L".iso")) << Narrow(shown);
  EXPECT_LT(shown.size(), name.size());
  // Opened, the list holds the whole name.
  SendMessageW(list, CB_SHOWDROPDOWN, TRUE, 0);
  Pump(100);
  const std::vector<std::wstring> items = DriveItems();
  EXPECT_NE(items.end(), std::find(items.begin(), items.end(), name));
  RECT box{};
  GetWindowRect(list, &box);
  // The width of the open list is compared with that of the closed box, which is too narrow for
  // the whole name.
  EXPECT_GT(SendMessageW(list, CB_GETDROPPEDWIDTH, 0, 0), box.right - box.left);
  SendMessageW(list, CB_SHOWDROPDOWN, FALSE, 0);
  Pump(100);
  // Opening the list must not change the choice or leave the long name in the box once it is
  // closed.
  EXPECT_EQ(shown, ItemText(dialog_, IDC_DRIVE_LIST));
  Exit();
}

// The visible counterpart of the loss while hidden: the dialog reports that the device ended the
// connection and goes back to its unconnected state.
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
  // The parameter is the id of the button to click, IDYES or IDNO.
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
  // Both answers connect. No shares the image read-only and also unticks the box; Yes makes it
  // writable and leaves the tick.
  EXPECT_EQ(answer == IDNO, session->handshake().announcement->readOnly);
  EXPECT_EQ(answer == IDYES, IsChecked(dialog_, IDC_WRITE_SUPPORT));
  Exit();
}

INSTANTIATE_TEST_SUITE_P(Answers, WriteSupportWarning, ::testing::Values(IDYES, IDNO));

TEST_F(MainDialogTest, ExitWhileConnectedClosesTheConnectionFirst) {
  auto session = OpenAndConnect();
  ASSERT_NE(nullptr, session);
  bool closedBeforeEnd = false;
  // The handler must be set before Exit, which waits for this message. It notes whether the
  // device's session is closed, allowing up to 5 seconds.
  host_.OnMessage(kEnded, [&] { closedBeforeEnd = session->WaitForClose(5000); });
  Exit();
  EXPECT_TRUE(closedBeforeEnd);
}

// Does without Open and Exit, because this call takes only an owner and host_ gets no created or
// ended message from it.
TEST_F(MainDialogTest, ShowDialogDisablesItsOwnerWhileItRuns) {
  HWND owner = nullptr;
  std::atomic<bool> ownerEnabledAfter{false};
  std::atomic<DWORD> threadId{0};
  // The owner window is created on the thread that runs the dialog. The handle is stored before
  // the atomic threadId, so once the test sees a nonzero id it can read owner.
  thread_ = std::thread([&] {
    MessageWindow ownerWindow;
    owner = ownerWindow.window();
    threadId = GetCurrentThreadId();
    result_ = CDExtractionShowDialog(owner);
    // Read as soon as the dialog has returned, while ownerWindow still exists; it is destroyed
    // when the thread function ends.
    ownerEnabledAfter = IsWindowEnabled(owner) != FALSE;
    done_ = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return threadId.load() != 0; }));
  // With no created message to carry the handle, the dialog is looked up by its title on that
  // thread.
  dialog_ = WaitForDialog(threadId, kTitle);
  ASSERT_NE(nullptr, dialog_);
  EXPECT_FALSE(IsWindowEnabled(owner));
  EXPECT_EQ(owner, GetWindow(dialog_, GW_OWNER));
  Click(dialog_, IDC_EXIT);
  ASSERT_TRUE(WaitUntil([&] { return done_.load(); }));
  // After the join, result_ is final and TearDown finds no thread left to wait for.
  thread_.join();
  EXPECT_EQ(0, result_);
  EXPECT_TRUE(ownerEnabledAfter);
}

}  // namespace
}  // namespace mirrane::testing
