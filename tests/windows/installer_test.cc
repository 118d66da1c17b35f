// The Windows installer as a person uses it: msiexec installs the package quietly, Mirrane.exe
// starts from Program Files and shows the dialog, which is driven through its own controls to
// share an image file with a reference device on loopback; after the dialog is left, msiexec
// removes the package and nothing of it is left.
#include <windows.h>

#include <msi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirrane/version.h"
#include "resources/resource_ids.h"
#include "test_device.h"
#include "window_driver.h"

namespace mirrane::testing {
namespace {

// The package's upgrade code (packaging/msi/Mirrane.wxs): it finds the installed product.
constexpr wchar_t kUpgradeCode[] = L"{8A92118E-2B86-414C-B4A9-7CCCF2C54506}";
constexpr wchar_t kTitle[] = L"Mirrane " MIRRANE_VERSION_STRING;
constexpr wchar_t kConnected[] = L"Successfully connected!";
constexpr DWORD kInstallerMilliseconds = 120000;
const wchar_t* const kInstalledFiles[] = {L"Mirrane.exe",
                                          L"Mirrane.dll",
                                          L"Mirrane_i18n_en.dll",
                                          L"Mirrane_i18n_fr.dll",
                                          L"Mirrane_i18n_de.dll",
                                          L"Mirrane_i18n_nl.dll",
                                          L"Mirrane_i18n_it.dll",
                                          L"Mirrane_i18n_es.dll",
                                          L"mirrane-share.exe",
                                          L"include\\mirrane\\mirrane.h",
                                          L"include\\mirrane\\result_codes.h",
                                          L"include\\mirrane\\version.h",
                                          L"lib\\Mirrane.lib",
                                          L"lib\\Mirrane.def"};

// Wine sees the root of the Unix file system as drive Z:.
std::wstring PackagePath() {
  std::wstring path = L"Z:";
  for (const char* c = MIRRANE_MSI_PATH; *c != '\0'; ++c) path += *c == '/' ? L'\\' : *c;
  return path;
}

std::wstring Folder(int csidl) {
  wchar_t path[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
  return path;
}

std::wstring InstallFolder() {
  return Folder(CSIDL_PROGRAM_FILES) + L"\\Mirrane";
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The Start-menu folders a per-machine package may use: the machine's, and the user's, where
// Wine's installer puts the entries of every package.
std::vector<std::wstring> StartMenuEntries() {
  return {Folder(CSIDL_COMMON_PROGRAMS) + L"\\Mirrane\\Mirrane.lnk",
          Folder(CSIDL_PROGRAMS) + L"\\Mirrane\\Mirrane.lnk"};
}

// Runs a program to its end; its exit code, or -1 when it did not start or end in time.
long RunToEnd(std::wstring commandLine, DWORD milliseconds = kInstallerMilliseconds) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return -1;
  }
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, milliseconds) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<long>(code);
}

// The product code of the installed package, empty when none is installed.
std::wstring InstalledProduct() {
  wchar_t product[39] = {};
  if (MsiEnumRelatedProductsW(kUpgradeCode, 0, 0, product) != ERROR_SUCCESS) return L"";
  return product;
}

std::wstring ShortcutTarget(const std::wstring& link) {
  std::wstring target;
  IShellLinkW* shell = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&shell)))) {
    return target;
  }
  IPersistFile* file = nullptr;
  if (SUCCEEDED(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    wchar_t path[MAX_PATH] = {};
    if (SUCCEEDED(file->Load(link.c_str(), STGM_READ)) &&
        SUCCEEDED(shell->GetPath(path, MAX_PATH, nullptr, 0))) {
      target = path;
    }
    file->Release();
  }
  shell->Release();
  return target;
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    // A package left by an earlier run that failed half-way goes first.
    const std::wstring left = InstalledProduct();
    if (!left.empty()) RunToEnd(L"msiexec.exe /x " + left + L" /qn");
    ASSERT_TRUE(InstalledProduct().empty()) << "an installed package cannot be removed";
    ASSERT_TRUE(Exists(PackagePath())) << "no package at " << MIRRANE_MSI_PATH;
  }
  void TearDown() override {
    if (program_.hProcess != nullptr) {
      if (WaitForSingleObject(program_.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(program_.hProcess, 1);
      }
      CloseHandle(program_.hThread);
      CloseHandle(program_.hProcess);
    }
    const std::wstring left = InstalledProduct();
    if (!left.empty()) RunToEnd(L"msiexec.exe /x " + left + L" /qn");
    if (device_) device_->Stop();
    CoUninitialize();
  }

  // Starts the installed program with `arguments`; false when it does not start.
  bool Start(const std::wstring& arguments) {
    if (program_.hProcess != nullptr) {
      CloseHandle(program_.hThread);
      CloseHandle(program_.hProcess);
      program_ = {};
    }
    std::wstring commandLine = L"\"" + InstallFolder() + L"\\Mirrane.exe\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    return CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          InstallFolder().c_str(), &startup, &program_) != FALSE;
  }

  // Waits for the program's dialog; null after the time-out.
  HWND WaitForProgramDialog() {
    HWND dialog = nullptr;
    WaitUntil([&] { return (dialog = FindProcessDialog(program_.dwProcessId, kTitle)); }, 30000);
    return dialog;
  }

  // Leaves the dialog with "Exit"; the program must end with status 0.
  void Exit(HWND dialog) {
    Click(dialog, IDC_EXIT);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(program_.hProcess, 20000))
        << "the program runs on";
    DWORD code = 1;
    GetExitCodeProcess(program_.hProcess, &code);
    EXPECT_EQ(0u, code);
  }

  // Chooses the image with the drive list's last item and the file dialog it opens.
  void ChooseImage(HWND dialog, const TestImage& image) {
    HWND list = GetDlgItem(dialog, IDC_DRIVE_LIST);
    ASSERT_TRUE(WaitUntil([&] { return SendMessageW(list, CB_GETCOUNT, 0, 0) > 0; }))
        << "the drive list stays empty";
    SendMessageW(list, CB_SETCURSEL, SendMessageW(list, CB_GETCOUNT, 0, 0) - 1, 0);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_DRIVE_LIST, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(list));
    HWND files = WaitForOtherDialog(GetWindowThreadProcessId(dialog, nullptr), dialog);
    ASSERT_NE(nullptr, files) << "no file dialog";
    HWND name = FileNameField(files);
    ASSERT_NE(nullptr, name);
    SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(image.path().c_str()));
    Click(files, IDOK);
    ASSERT_TRUE(WaitUntil([&] {
      return ShowsLabel(ItemText(dialog, IDC_DRIVE_LIST), image.name());
    })) << "the image was not chosen";
  }

  PROCESS_INFORMATION program_{};
  std::unique_ptr<device::DeviceServer> device_;
};

TEST_F(InstallerTest, InstallsRunsTheDialogAndUninstallsWithoutATrace) {
  ASSERT_EQ(0, RunToEnd(L"msiexec.exe /i \"" + PackagePath() + L"\" /qn")) << "installation failed";

  // Installed for the machine, every file under Program Files, with its Start-menu entry.
  const std::wstring product = InstalledProduct();
  ASSERT_FALSE(product.empty()) << "the package is not registered";
  // Registered in the machine's context, not in the user's.
  const auto stateIn = [&](MSIINSTALLCONTEXT context) {
    wchar_t state[8] = {};
    DWORD length = 8;
    if (MsiGetProductInfoExW(product.c_str(), nullptr, context, INSTALLPROPERTY_PRODUCTSTATE, state,
                             &length) != ERROR_SUCCESS) {
      return std::wstring(L"none");
    }
    return std::wstring(state);
  };
  EXPECT_EQ(L"5", stateIn(MSIINSTALLCONTEXT_MACHINE)) << "not installed for the machine";
  EXPECT_EQ(L"none", stateIn(MSIINSTALLCONTEXT_USERUNMANAGED));
  for (const wchar_t* file : kInstalledFiles) {
    const std::wstring name = file;
    EXPECT_TRUE(Exists(InstallFolder() + L"\\" + name))
        << "missing: " << std::string(name.begin(), name.end());
  }
  std::wstring entry;
  for (const std::wstring& candidate : StartMenuEntries()) {
    if (Exists(candidate)) entry = candidate;
  }
  ASSERT_FALSE(entry.empty()) << "no Start-menu entry";
  EXPECT_EQ(0,
            _wcsicmp((InstallFolder() + L"\\Mirrane.exe").c_str(), ShortcutTarget(entry).c_str()))
      << "the Start-menu entry does not start the program";

  // The installed program's dialog, connected through its own controls.
  device_ = StartTestDevice();
  ASSERT_NE(nullptr, device_);
  TestImage image(L"mirrane-installed.iso", 300);
  ASSERT_TRUE(Start(L"/language:English"));
  HWND dialog = WaitForProgramDialog();
  ASSERT_NE(nullptr, dialog) << "the program shows no dialog";
  ChooseImage(dialog, image);
  if (HasFatalFailure()) return;
  SetItemText(dialog, IDC_DEVICE, L"127.0.0.1");
  SetItemText(dialog, IDC_PORT, std::to_wstring(device_->port()));
  SetChecked(dialog, IDC_SECURE, false);
  SetItemText(dialog, IDC_USER_NAME, kTestUserW);
  SetItemText(dialog, IDC_PASSWORD, kTestPasswordW);
  Click(dialog, IDC_CONNECT);
  EXPECT_TRUE(WaitUntil([&] { return ItemText(dialog, IDC_STATUS) == kConnected; }, 20000))
      << "the status does not say connected";
  auto session = device_->WaitForSession(10000);
  ASSERT_NE(nullptr, session) << "the device saw no drive";

  // Leaving the dialog ends the program.
  Exit(dialog);
  if (HasFatalFailure()) return;

  // The session is German (the test runs with LC_ALL=de_DE.UTF-8, from which Wine takes the
  // user-interface language): the dialog speaks German, unless the command line chooses
  // otherwise.
  ASSERT_EQ(LANG_GERMAN, PRIMARYLANGID(GetUserDefaultUILanguage())) << "not a German session";
  struct LanguageCase {
    std::wstring arguments;
    std::wstring connect;
  };
  for (const LanguageCase& c :
       {LanguageCase{L"", L"&Verbinden"}, LanguageCase{L"/language:french", L"&Connecter"}}) {
    ASSERT_TRUE(Start(c.arguments));
    dialog = WaitForProgramDialog();
    ASSERT_NE(nullptr, dialog) << "the program shows no dialog";
    EXPECT_EQ(c.connect, ItemText(dialog, IDC_CONNECT));
    Exit(dialog);
    if (HasFatalFailure()) return;
  }

  // Uninstalled: no file, no entry, no registration left.
  ASSERT_EQ(0, RunToEnd(L"msiexec.exe /x \"" + PackagePath() + L"\" /qn")) << "removal failed";
  EXPECT_TRUE(InstalledProduct().empty());
  EXPECT_FALSE(Exists(InstallFolder())) << "the installation folder is left";
  for (const std::wstring& candidate : StartMenuEntries()) {
    EXPECT_FALSE(Exists(candidate));
    EXPECT_FALSE(Exists(candidate.substr(0, candidate.rfind(L'\\')))) << "the menu folder is left";
  }
  HKEY key = nullptr;
  EXPECT_NE(ERROR_SUCCESS,
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Mirrane", 0, KEY_READ, &key))
      << "the registry key is left";
  if (key != nullptr) RegCloseKey(key);
}

}  // namespace
}  // namespace mirrane::testing
