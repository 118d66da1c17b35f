// Puts the library's user interface into the states that docs/screenshots shows, one after the
// other, for scripts/screenshots: the main dialog disconnected and connected, the change-medium
// prompt, the tray icon with its tip, the question about an unverified certificate and the
// explanation of a failed connection. At each state it prints "READY <name> x y w h" (the
// part of the screen worth keeping) and waits until the file <folder>/<name>.done exists.
//   mirrane-screenshots.exe FOLDER [LANGUAGE_ID]
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "mirrane/mirrane.h"
#include "resources/resource_ids.h"
#include "test_device.h"
#include "tests/support/test_certificates.h"
#include "window_driver.h"

using namespace mirrane::testing;

namespace {

constexpr UINT kCreated = WM_APP + 10;
constexpr UINT kEnded = WM_APP + 11;
constexpr int kMargin = 12;
std::wstring folder;

void Fail(const char* what) {
  std::printf("FAILED %s\n", what);
  std::fflush(stdout);
  std::exit(1);
}

RECT Around(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

RECT Union(RECT a, RECT b) {
  RECT result{};
  UnionRect(&result, &a, &b);
  return result;
}

// Announces the state and waits (pumping) until the script has taken its picture.
void Shoot(const char* name, RECT rect) {
  Pump(800);  // let everything paint
  std::printf("READY %s %ld %ld %ld %ld\n", name, rect.left - kMargin, rect.top - kMargin,
              rect.right - rect.left + 2 * kMargin, rect.bottom - rect.top + 2 * kMargin);
  std::fflush(stdout);
  std::wstring done = folder + L"\\" + std::wstring(name, name + std::strlen(name)) + L".done";
  if (!WaitUntil([&] { return GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES; },
                 60000)) {
    Fail("no picture was taken");
  }
}

// The visible tooltip window, if one is up.
HWND VisibleTip() {
  HWND tip = nullptr;
  while ((tip = FindWindowExW(nullptr, tip, L"tooltips_class32", nullptr)) != nullptr) {
    if (IsWindowVisible(tip)) return tip;
  }
  return nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) Fail("usage: mirrane-screenshots.exe FOLDER [LANGUAGE_ID]");
  folder = argv[1];
  if (argc > 2) {
    // The language export, where the library has it.
    using SetLanguage = bool(__cdecl*)(int);
    auto set = reinterpret_cast<SetLanguage>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"Mirrane.dll"), "CDExtractionSetLanguageID")));
    const int language = _wtoi(argv[2]);
    if (language != LANG_ENGLISH && (set == nullptr || !set(language))) {
      Fail("the language module could not be chosen");
    }
  }
  if (CDExtractionInitLibrary(1, 1) != 0) Fail("init");
  auto device = StartTestDevice();
  if (!device) Fail("device");
  TestImage image(L"CD1.iso", 2000, true);

  MessageWindow host;
  std::atomic<bool> done{false};
  std::thread dialogThread([&] {
    CDExtractionShowDialogDontDisableWindow(host.window(), kCreated, kEnded);
    done = true;
  });
  bool arrived = false;
  HWND dialog = reinterpret_cast<HWND>(host.Wait(kCreated, &arrived));
  if (!arrived) Fail("no dialog");
  const DWORD thread = GetWindowThreadProcessId(dialog, nullptr);
  HWND list = GetDlgItem(dialog, IDC_DRIVE_LIST);
  WaitUntil([&] { return SendMessageW(list, CB_GETCOUNT, 0, 0) > 0; });

  // Disconnected, filled in.
  SetItemText(dialog, IDC_DEVICE, L"127.0.0.1");
  SetItemText(dialog, IDC_PORT, std::to_wstring(device->port()));
  SetChecked(dialog, IDC_SECURE, false);
  SetItemText(dialog, IDC_USER_NAME, kTestUserW);
  SetItemText(dialog, IDC_PASSWORD, kTestPasswordW);
  SendMessageW(list, CB_SETCURSEL, SendMessageW(list, CB_GETCOUNT, 0, 0) - 1, 0);
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_DRIVE_LIST, CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(list));
  HWND files = WaitForOtherDialog(thread, dialog);
  if (files == nullptr) Fail("no file dialog");
  SendMessageW(FileNameField(files), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(image.path().c_str()));
  Click(files, IDOK);
  if (!WaitUntil([&] { return ShowsLabel(ItemText(dialog, IDC_DRIVE_LIST), image.name()); })) {
    Fail("the image was not chosen");
  }
  Shoot("main-disconnected", Around(dialog));

  // Connected.
  Click(dialog, IDC_CONNECT);
  if (!WaitUntil([&] { return IsEnabled(dialog, IDC_DISCONNECT); })) Fail("not connected");
  auto session = device->WaitForSession(10000);
  Shoot("main-connected", Around(dialog));

  // The tray icon with its tip: the pointer rests on the icon, the first one from the right end
  // of the taskbar.
  HWND tray = FindWindowW(L"Shell_TrayWnd", nullptr);
  if (tray == nullptr) Fail("no taskbar");
  RECT bar = Around(tray);
  const int iconX = bar.right - GetSystemMetrics(SM_CXSMICON);
  const int iconY = (bar.top + bar.bottom) / 2;
  HWND tip = nullptr;
  for (int attempt = 0; attempt < 5 && tip == nullptr; ++attempt) {
    SetCursorPos(iconX - 1 - attempt, iconY);
    Pump(100);
    SetCursorPos(iconX - attempt, iconY);
    WaitUntil([&] { return (tip = VisibleTip()) != nullptr; }, 3000);
  }
  RECT area = bar;
  area.left = bar.right - 320;
  Shoot("tray", tip ? Union(area, Around(tip)) : area);

  // The change-medium prompt, on a connection of its own, in front of the dialog.
  auto promptDevice = StartTestDevice();
  RedirectableObject* entry =
      CDExtractionCreateImageObjectW(image.path().c_str(), MIRRANE_KIND_CDROM);
  ExtractionContext* context = CDExtractionInit();
  if (CDExtractionEstablishConnectionW(context, L"127.0.0.1", promptDevice->port(), 0, kTestUserW,
                                       kTestPasswordW, 0, entry, 0, nullptr) != 0) {
    Fail("second connection");
  }
  std::atomic<DWORD> promptThreadId{0};
  std::thread promptThread([&] {
    promptThreadId = GetCurrentThreadId();
    CDExtractionChangeMedium(context);
  });
  HWND prompt = nullptr;
  // Its caption is the language's: any dialog of that thread.
  WaitUntil([&] { return promptThreadId.load() != 0; });
  prompt = WaitForOtherDialog(promptThreadId.load(), nullptr);
  if (prompt == nullptr) Fail("no prompt");
  Shoot("change-medium", Around(prompt));
  Click(prompt, IDCANCEL);
  promptThread.join();
  CDExtractionCloseConnection(context);
  CDExtractionCleanup(context);
  CDExtractionReleaseRedirectableObject(entry);

  // The question about a certificate that cannot be verified: a device with a self-signed one.
  Click(dialog, IDC_DISCONNECT);
  WaitUntil([&] { return IsEnabled(dialog, IDC_CONNECT); });
  TestCertificates certificates;
  const CertificateFiles own = certificates.SelfSigned("127.0.0.1", "device");
  mirrane::device::TlsIdentity identity;
  identity.certificateFile = own.certificatePath;
  identity.privateKeyFile = own.keyPath;
  auto tlsDevice = StartTestDevice(2, identity);
  if (!tlsDevice) Fail("TLS device");
  SetEnvironmentVariableW(L"MIRRANE_TRUSTED_DEVICES", (folder + L"\\trusted.txt").c_str());
  SetItemText(dialog, IDC_PORT, std::to_wstring(tlsDevice->port()));
  SetChecked(dialog, IDC_SECURE, true);
  Click(dialog, IDC_CONNECT);
  HWND question = WaitForOtherDialog(thread, dialog);
  if (question == nullptr) Fail("no certificate question");
  Shoot("trust", Union(Around(dialog), Around(question)));
  Click(question, IDCANCEL);
  // A failure, with its cause and next step: the same device without a secure connection.
  WaitUntil([&] { return IsEnabled(dialog, IDC_CONNECT); });
  SetChecked(dialog, IDC_SECURE, false);
  Click(dialog, IDC_CONNECT);
  HWND failure = WaitForOtherDialog(thread, dialog);
  if (failure == nullptr) Fail("no failure's explanation");
  Shoot("failure", Union(Around(dialog), Around(failure)));
  Click(failure, IDOK);
  WaitUntil([&] { return IsEnabled(dialog, IDC_CONNECT); });
  tlsDevice->Stop();

  Click(dialog, IDC_EXIT);
  WaitUntil([&] { return done.load(); });
  dialogThread.join();
  device->Stop();
  promptDevice->Stop();
  CDExtractionCleanupLibrary();
  std::printf("DONE\n");
  std::fflush(stdout);
  return 0;
}
