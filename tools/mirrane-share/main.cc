// mirrane-share: shares a local drive or an image file with a remote device from a terminal,
// lists the drives that can be shared, and copies a drive into an image file. It uses nothing
// but the library's public API (and the bottom layer's helpers, src/base). This file reads the
// command line and hands it to its command: share_command.h, copy_command.h, list_command.h.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "copy_command.h"
#include "entry.h"
#include "exit_status.h"
#include "list_command.h"
#include "mirrane/mirrane.h"
#include "mirrane/version.h"
#include "options.h"
#include "passwords.h"
#include "questions.h"
#include "report.h"
#include "share_command.h"
#include "system_text.h"

namespace mirrane::share {
namespace {

// The tool's version and the version of the library that is loaded, which may differ.
void PrintVersion() {
  const int loaded = CDExtractionGetVersion();
  Say(stdout, "%s\nlibrary %d.%d.%d (built against %s)\n", VersionLine().c_str(), loaded / 10000,
      loaded / 100 % 100, loaded % 100, MIRRANE_VERSION_STRING);
}

}  // namespace

// The command line in the tool's texts (UTF-8 on Windows).
int Run(const std::vector<std::string>& args) {
  Options options;
  std::string error;
  if (!ParseOptions(args, &options, &error)) {
    const char* command = options.command == Command::kCopy   ? " copy"
                          : options.command == Command::kList ? " list"
                                                              : "";
    Say(stderr, "mirrane-share: %s\n(see mirrane-share%s --help)\n", error.c_str(), command);
    return exit_status::kUsage;
  }
  if (options.request == Request::kHelp) {
    Write(stdout, HelpText(options.command));
    return exit_status::kSuccess;
  }
  if (options.request == Request::kVersion) {
    PrintVersion();
    return exit_status::kSuccess;
  }
  // The password leaves the environment before the library starts any program (nbdkit,
  // qemu-nbd) that would inherit it.
  TakeEnvironmentPassword();
  Library library;
  if (library.result() < 0) return Failure("cannot start the library", library.result());
  InstallLibraryQuestions(options.assumeYes);
  switch (options.command) {
    case Command::kList:
      return List(options);
    case Command::kCopy:
      return Copy(options);
    case Command::kShare:
      break;
  }
  return Share(options);
}

}  // namespace mirrane::share

#ifdef _WIN32
#include "base/utf.h"

// Wide arguments, so that any file name arrives whole.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(mirrane::base::WideToUtf8(argv[i]));
  return mirrane::share::Run(args);
}
#else
#include <sys/prctl.h>
#include <sys/resource.h>

int main(int argc, char** argv) {
  // The password is held in memory while the share runs: never in a core file.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  prctl(PR_SET_DUMPABLE, 0);
  // Texts reach the terminal in its own character set.
  std::setlocale(LC_CTYPE, "");
  return mirrane::share::Run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
