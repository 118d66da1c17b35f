// mirrane-device: a reference device for the library. It listens for the library (plain TCP or
// TLS), checks its users, and exports each virtual drive that a library announces over NBD.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tools/mirrane-device/device_app.h"
#include "tools/mirrane-device/log.h"
#include "tools/mirrane-device/passwords.h"

namespace {

using namespace mirrane::device;

constexpr const char* kPasswordVariable = "MIRRANE_DEVICE_PASSWORD";

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: mirrane-device [OPTIONS]\n"
               "       mirrane-device hash-password [NAME]   (reads the password from stdin)\n"
               "\n"
               "Listens for the library and exports each announced virtual drive over NBD as\n"
               "drive1 and drive2.\n"
               "\n"
               "  --listen ADDR[:PORT]   address for the library (default 127.0.0.1:443)\n"
               "  --nbd ADDR[:PORT]      address of the NBD server (default 127.0.0.1:10809)\n"
               "  --tls-cert FILE        TLS certificate (PEM); needs --tls-key\n"
               "  --tls-key FILE         TLS private key (PEM)\n"
               "  --users FILE           users, one NAME:HASH line each (see hash-password)\n"
               "  --user NAME            a single user, with the password from --password-file\n"
               "                         or the environment variable %s\n"
               "  --password-file FILE   the single user's password (first line of FILE)\n"
               "  --version 1.01|1.02    protocol version to offer (default 1.02)\n"
               "  --refuse-write         refuse drives that ask for write support (reason 9)\n"
               "  --verbose              log protocol events\n"
               "  --help                 this text\n"
               "\n"
               "SIGUSR1 ends every library connection abruptly, SIGUSR2 with a quit message;\n"
               "the device goes on listening. SIGINT and SIGTERM stop it.\n",
               kPasswordVariable);
}

// Exit code 1 is for work that failed, such as a missing password or a program that cannot be
// started. UsageError's 2 is for a wrong command line.
int Fail(const std::string& message) {
  std::fprintf(stderr, "mirrane-device: %s\n", message.c_str());
  return 1;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "mirrane-device: %s\n(see mirrane-device --help)\n", message.c_str());
  return 2;
}

// Reads a password from standard input: without echo on a terminal (asked twice), otherwise the
// first line.
bool ReadPasswordFromStdin(std::string* password) {
  // Piped input is read once, with no prompt. getline drops the '\n' and fails only if there was
  // nothing to read, so an empty first line still counts as a password.
  if (!isatty(STDIN_FILENO)) return static_cast<bool>(std::getline(std::cin, *password));
  termios saved{};
  tcgetattr(STDIN_FILENO, &saved);
  // Only ECHO is cleared in the copy. The untouched `saved` is what puts the terminal back below.
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  std::string again;
  // Prompts go to stderr, so standard output carries nothing but the hash line and can be appended
  // to a users file.
  std::fprintf(stderr, "Password: ");
  bool ok = static_cast<bool>(std::getline(std::cin, *password));
  std::fprintf(stderr, "\nRepeat the password: ");
  // If the first read failed, the second is skipped and `ok` stays false.
  ok = ok && static_cast<bool>(std::getline(std::cin, again));
  std::fprintf(stderr, "\n");
  // Echo comes back before the comparison, so a mismatch or a failed read also leaves the terminal
  // as it was found.
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  // The comparison has to come before the Wipe of `again`.
  bool same = ok && again == *password;
  Wipe(again);
  if (ok && !same) std::fprintf(stderr, "mirrane-device: the passwords differ\n");
  return same;
}

// `args` holds what follows the word hash-password, so at most one entry, the user name, is
// accepted.
int HashPasswordCommand(const std::vector<std::string>& args) {
  if (args.size() > 1) return UsageError("hash-password takes at most a user name");
  // ':' separates name and hash in a NAME:HASH line, so a name that contained one would make the
  // line ambiguous.
  if (!args.empty() && (args[0].empty() || args[0].find(':') != std::string::npos)) {
    return UsageError("a user name may not be empty or contain ':'");
  }
  std::string password;
  if (!ReadPasswordFromStdin(&password)) return Fail("no password on standard input");
  // getline strips only '\n'. Input ending in "\r\n" would otherwise leave a '\r' that becomes
  // part of the hashed password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  std::string hash = HashPassword(password);
  // Wiped before the result is looked at, so the failure path does not leave the password behind
  // either.
  Wipe(password);
  if (hash.empty()) return Fail("cannot hash the password (no random bytes)");
  // With the name anna this prints "anna:HASH", without a name just the hash. The temporary string
  // behind c_str() lives until the end of the printf statement.
  std::printf("%s%s\n", args.empty() ? "" : (args[0] + ":").c_str(), hash.c_str());
  return 0;
}

struct Options {
  DeviceAppConfig config;
  std::string usersFile;
  std::string user;
  std::string passwordFile;
  bool verbose = false;
};

int ParseOptions(int argc, char** argv, Options* options) {
  DeviceAppConfig& config = options->config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    size_t equals = arg.find('=');
    bool inlineValue = arg.rfind("--", 0) == 0 && equals != std::string::npos;
    if (inlineValue) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    auto take = [&](std::string* out) {
      if (inlineValue) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    auto flag = [&]() { return !inlineValue; };
    std::string text;
    std::string error;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return -1;
    } else if (arg == "--listen" || arg == "--nbd") {
      if (!take(&text)) return UsageError(arg + " needs an address");
      Endpoint* endpoint = arg == "--listen" ? &config.listen : &config.nbd;
      if (!ParseEndpoint(text, endpoint->host, endpoint->port, endpoint, &error)) {
        return UsageError(arg + ": " + error);
      }
    } else if (arg == "--tls-cert") {
      if (!take(&config.certificateFile)) return UsageError("--tls-cert needs a file");
    } else if (arg == "--tls-key") {
      if (!take(&config.keyFile)) return UsageError("--tls-key needs a file");
    } else if (arg == "--users") {
      if (!take(&options->usersFile)) return UsageError("--users needs a file");
    } else if (arg == "--user") {
      if (!take(&options->user)) return UsageError("--user needs a name");
    } else if (arg == "--password-file") {
      if (!take(&options->passwordFile)) return UsageError("--password-file needs a file");
    } else if (arg == "--password") {
      return UsageError("passwords are never taken from the command line; use --password-file or " +
                        std::string(kPasswordVariable));
    } else if (arg == "--version") {
      if (!take(&text)) return UsageError("--version needs 1.01 or 1.02");
      if (text == "1.01") {
        config.versionMinor = 1;
      } else if (text == "1.02") {
        config.versionMinor = 2;
      } else {
        return UsageError("--version must be 1.01 or 1.02, not \"" + text + "\"");
      }
    } else if (arg == "--refuse-write" && flag()) {
      config.refuseWrite = true;
    } else if ((arg == "--verbose" || arg == "-v") && flag()) {
      options->verbose = true;
    } else {
      return UsageError("unknown argument \"" + arg + "\"");
    }
  }
  if (config.certificateFile.empty() != config.keyFile.empty()) {
    return UsageError("--tls-cert and --tls-key go together");
  }
  if (!options->usersFile.empty() && !options->user.empty()) {
    return UsageError("give either --users or --user, not both");
  }
  if (options->usersFile.empty() && options->user.empty()) {
    return UsageError("no users: give --users FILE or --user NAME");
  }
  for (const std::string* file : {&config.certificateFile, &config.keyFile}) {
    if (!file->empty() && access(file->c_str(), R_OK) != 0) {
      std::fprintf(stderr, "mirrane-device: cannot read %s: %s\n", file->c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  if (!options->passwordFile.empty() && options->user.empty()) {
    return UsageError("--password-file goes with --user");
  }
  return 0;
}

int LoadUsers(Options* options) {
  std::string error;
  if (!options->usersFile.empty()) {
    if (!options->config.users.Load(options->usersFile, &error)) return Fail(error);
    return 0;
  }
  std::string password;
  if (!options->passwordFile.empty()) {
    if (!ReadSecretFile(options->passwordFile, &password, &error)) return Fail(error);
  } else if (const char* fromEnvironment = std::getenv(kPasswordVariable)) {
    password = fromEnvironment;
  } else {
    return UsageError("--user needs a password: --password-file FILE or " +
                      std::string(kPasswordVariable));
  }
  // Only a hash of the password is kept.
  std::string hash = HashPassword(password);
  Wipe(password);
  if (hash.empty()) return Fail("cannot hash the password (no random bytes)");
  options->config.users.Add({options->user, hash});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "hash-password") == 0) {
    return HashPasswordCommand(std::vector<std::string>(argv + 2, argv + argc));
  }
  Options options;
  if (int rc = ParseOptions(argc, argv, &options); rc != 0) return rc < 0 ? 0 : rc;
  if (int rc = LoadUsers(&options); rc != 0) return rc;
  Log::SetVerbose(options.verbose);

  // Signals are taken by this thread alone, with sigwait; every other thread blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  DeviceApp app(std::move(options.config));
  std::string error;
  if (!app.Start(&error)) return Fail(error);
  int received = 0;
  while (sigwait(&signals, &received) == 0 && (received == SIGUSR1 || received == SIGUSR2)) {
    const bool quit = received == SIGUSR2;
    int ended = app.DropConnections(quit);
    Log::Notice(std::string("ended ") + std::to_string(ended) + " library connection(s) on " +
                (quit ? "SIGUSR2, with a quit message" : "SIGUSR1, abruptly"));
  }
  Log::Notice(std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
  app.Stop();
  Log::Notice("stopped");
  return 0;
}
