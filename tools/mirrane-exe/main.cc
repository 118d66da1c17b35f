// Mirrane.exe: the program a person starts on Windows to share a drive or an image file through
// the library's own dialog. The dialog speaks the system's user-interface language when a language
// module for it lies beside the program, else English.
//   Mirrane.exe [/language:NAME]    NAME as the library's table has it: English, French, German,
//                                   Dutch, Italian, Spanish (letter case does not count)
// Exit status: 0 after the dialog, 1 when the library or the dialog cannot start, 2 for a bad
// command line.
#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <string>

#include "command_line.h"
#include "mirrane/mirrane.h"
#include "mirrane/version.h"

namespace {

constexpr wchar_t kTitle[] = L"Mirrane";

struct DialogSearch {
  DWORD self;
  HWND found;
};

BOOL CALLBACK MatchDialog(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<DialogSearch*>(parameter);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  wchar_t type[16] = {};
  wchar_t title[64] = {};
  GetClassNameW(window, type, 16);
  GetWindowTextW(window, title, 64);
  if (process != search->self && std::wcscmp(type, L"#32770") == 0 &&
      std::wcscmp(title, L"Mirrane " MIRRANE_VERSION_STRING) == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

// The dialog of a Mirrane.exe that runs already in this session, shown or hidden in the
// notification area; null when there is none.
HWND RunningDialog() {
  DialogSearch search{GetCurrentProcessId(), nullptr};
  EnumWindows(MatchDialog, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A second start brings the running dialog forward instead of opening another one (with a
// second icon in the notification area). True when one was there.
bool BringRunningForward(HANDLE* instance) {
  *instance = CreateMutexW(nullptr, FALSE, L"Local\\Mirrane.exe");
  if (*instance == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) return false;
  // The other one may still be starting: its dialog comes within a few seconds.
  for (int i = 0; i < 50; ++i) {
    if (HWND dialog = RunningDialog()) {
      DWORD process = 0;
      GetWindowThreadProcessId(dialog, &process);
      AllowSetForegroundWindow(process);
      PostMessageW(dialog, RegisterWindowMessageW(L"Mirrane.ShowDialog"), 0, 0);
      return true;
    }
    Sleep(100);
  }
  return false;
}

int Refuse(const std::wstring& message, int status) {
  MessageBoxW(nullptr, message.c_str(), kTitle, MB_OK | MB_ICONERROR);
  return status;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  mirrane::program::Options options;
  std::wstring error;
  const bool parsed = arguments != nullptr && mirrane::program::ParseCommandLine(
                                                  count - 1, arguments + 1, &options, &error);
  LocalFree(arguments);
  if (!parsed) return Refuse(error.empty() ? mirrane::program::Usage() : error, 2);
  if (options.help) {
    MessageBoxW(nullptr, mirrane::program::Usage().c_str(), kTitle, MB_OK | MB_ICONINFORMATION);
    return 0;
  }

  HANDLE instance = nullptr;
  if (BringRunningForward(&instance)) {
    CloseHandle(instance);
    return 0;
  }

  // The language comes first: the result-code messages take the language current when the
  // library starts.
  if (!options.language.empty()) {
    if (!CDExtractionSetLanguageW(options.language.c_str())) {
      return Refuse(L"The language \"" + options.language + L"\" is not available.\n\n" +
                        mirrane::program::Usage(),
                    2);
    }
  } else {
    // Without a module for the system's language the dialog stays in English.
    CDExtractionSetLanguageID(GetUserDefaultUILanguage());
  }

  const int started = CDExtractionInitLibrary(1, 1);
  if (started < 0) {
    const wchar_t* message = CDExtractionGetErrorStringW(started);
    return Refuse(std::wstring(L"Mirrane could not start: ") + (message ? message : L"") + L" (" +
                      std::to_wstring(started) + L")",
                  1);
  }
  const int result = CDExtractionShowDialogDontDisableWindow(nullptr, 0, 0);
  CDExtractionCleanupLibrary();
  if (instance != nullptr) CloseHandle(instance);
  if (result != 0) return Refuse(L"The dialog could not be shown.", 1);
  return 0;
}
