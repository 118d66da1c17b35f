// Mirrane.exe: the program a person starts on Windows to share a drive or an image file through
// the library's own dialog. The dialog speaks the system's user-interface language when a language
// module for it lies beside the program, else English.
//   Mirrane.exe [/language:NAME]    NAME a language's code (de), its English name (German) or its
//                                   own (Deutsch), in any letter case
// Its own messages are in the chosen language, else in the system's when it is one of them.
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

// Whether `process` runs a program named Mirrane.exe (another program may show the library's
// dialog too).
bool IsMirraneExe(DWORD process) {
  HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (handle == nullptr) return false;
  wchar_t path[MAX_PATH] = {};
  DWORD length = MAX_PATH;
  const bool named = QueryFullProcessImageNameW(handle, 0, path, &length) != 0;
  CloseHandle(handle);
  if (!named) return false;
  const wchar_t* file = std::wcsrchr(path, L'\\');
  return _wcsicmp(file != nullptr ? file + 1 : path, L"Mirrane.exe") == 0;
}

BOOL CALLBACK MatchDialog(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<DialogSearch*>(parameter);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  wchar_t type[16] = {};
  wchar_t title[64] = {};
  GetClassNameW(window, type, 16);
  GetWindowTextW(window, title, 64);
  if (process != search->self && std::wcscmp(type, L"#32770") == 0 &&
      std::wcscmp(title, L"Mirrane " MIRRANE_VERSION_STRING) == 0 && IsMirraneExe(process)) {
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
  using mirrane::program::LanguageOf;
  using mirrane::program::Message;
  using mirrane::program::UsageText;
  const mirrane::program::ProgramLanguage* speaking =
      &LanguageOf(PRIMARYLANGID(GetUserDefaultUILanguage()));
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  mirrane::program::Options options;
  std::wstring error;
  const bool parsed =
      arguments != nullptr && mirrane::program::ParseCommandLine(count - 1, arguments + 1, &options,
                                                                 &error, *speaking->texts);
  LocalFree(arguments);
  if (!parsed) {
    return Refuse((error.empty() ? std::wstring() : error + L"\n\n") + UsageText(*speaking), 2);
  }
  const mirrane::program::ProgramLanguage* chosen = nullptr;
  if (!options.language.empty()) {
    chosen = mirrane::program::FindLanguage(options.language);
    if (chosen != nullptr) speaking = chosen;
  }
  if (options.help) {
    MessageBoxW(nullptr, UsageText(*speaking).c_str(), kTitle, MB_OK | MB_ICONINFORMATION);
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
    if (chosen == nullptr || !CDExtractionSetLanguageW(chosen->english)) {
      return Refuse(
          Message(speaking->texts->notAvailable, options.language) + L"\n\n" + UsageText(*speaking),
          2);
    }
  } else {
    // Without a module for the system's language the dialog stays in English.
    CDExtractionSetLanguageID(GetUserDefaultUILanguage());
  }

  const int started = CDExtractionInitLibrary(1, 1);
  if (started < 0) {
    const wchar_t* message = CDExtractionGetErrorStringW(started);
    return Refuse(Message(speaking->texts->cannotStart, message ? message : L"") + L" (" +
                      std::to_wstring(started) + L")",
                  1);
  }
  const int result = CDExtractionShowDialogDontDisableWindow(nullptr, 0, 0);
  CDExtractionCleanupLibrary();
  if (instance != nullptr) CloseHandle(instance);
  if (result != 0) return Refuse(speaking->texts->noDialog, 1);
  return 0;
}
