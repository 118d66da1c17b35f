// mirrane-device: starts the reference device, which is nbdkit with nbdkit-mirrane-plugin.so: it
// translates its options into nbdkit's and the plugin's and becomes nbdkit. It also writes the
// password hashes of the users file (hash-password).
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "device/core/device_defaults.h"
#include "device/core/passwords.h"
#include "device/core/socket_util.h"
#include "mirrane/version.h"
#include "common/terminal_echo.h"

namespace {

using namespace mirrane::device;

// Read only for --user without --password-file. Launch removes it from the environment before
// nbdkit starts.
constexpr const char* kPasswordVariable = "MIRRANE_DEVICE_PASSWORD";
constexpr const char* kNbdkitVariable = "MIRRANE_NBDKIT";
constexpr const char* kPluginVariable = "MIRRANE_NBDKIT_PLUGIN";
constexpr const char* kPluginFile = "nbdkit-mirrane-plugin.so";
// nbdkit's threads for each NBD connection.
constexpr int kNbdThreads = 8;

// The defaults shown come from the same DefaultText table that fills Options, so the text and the
// behaviour change together. The stream is a parameter because help that was asked for belongs on
// standard output.
void Usage(FILE* out) {
  const auto d = [](std::string_view text) { return std::string(text); };
  const std::string usage =
      "Usage: mirrane-device [OPTION]... [-- NBDKIT-OPTION...]\n"
      "  or:  mirrane-device hash-password [NAME]   (reads the password from stdin)\n"
      "  or:  mirrane-device -V | --version\n"
      "\n"
      "Listens for the library and exports each announced virtual drive over NBD as\n"
      "drive1 and drive2, served by nbdkit with the mirrane plugin.\n"
      "\n"
      "  --listen ADDR[:PORT]   address for the library (default " +
      d(DefaultText("listen")) +
      ")\n"
      "  --nbd ADDR[:PORT]      address of the NBD server (default " +
      d(DefaultText("nbd")) +
      ";\n"
      "                         port 0 takes a free one)\n"
      "  --unix PATH            serve NBD on a Unix socket instead\n"
      "  --ports-file FILE      once listening, write the addresses to FILE:\n"
      "                         library=HOST:PORT and nbd=URI, one per line\n"
      "  --tls-cert FILE        TLS certificate (PEM); needs --tls-key\n"
      "  --tls-key FILE         TLS private key (PEM)\n"
      "  --users FILE           users, one NAME:HASH line each (see hash-password)\n"
      "  --user NAME            a single user, with the password from --password-file\n"
      "                         or the environment variable " +
      std::string(kPasswordVariable) +
      "\n"
      "  --password-file FILE   the single user's password (first line of FILE;\n"
      "                         - reads it from standard input)\n"
      "  --protocol 1.01|1.02   protocol version to offer (default " +
      d(DefaultText("protocol")) +
      ")\n"
      "  --refuse-write         refuse drives that ask for write support (reason 9), at\n"
      "                         the handshake and in every later announcement\n"
      "  --wait SECONDS         how long an export waits for a lost library to come\n"
      "                         back with the same medium (default " +
      d(DefaultText("wait")) +
      "; 0: at once gone)\n"
      "  --request-wait SECONDS how long each NBD request waits for it (default " +
      d(DefaultText("request-wait")) +
      ")\n"
      "  --dead-peer SECONDS    a silent library counts as lost after about this long\n"
      "                         (default " +
      d(DefaultText("dead-peer")) +
      ")\n"
      "  --nbd-connections N    NBD connections at once (default " +
      d(DefaultText("nbd-connections")) +
      "; 0: no bound); one\n"
      "                         more is refused by nbdkit (\"limit: too many clients\")\n"
      "  --verbose              log protocol events\n"
      "  --read-ahead SIZE      read ahead of one drive at most, sized by the link\n"
      "                         (default " +
      d(DefaultText("read-ahead")) +
      "; 0: none)\n"
      "  --read-ahead-device SIZE  of all drives together at most (default " +
      d(DefaultText("read-ahead-device")) +
      ")\n"
      "  -V, --version          the version of this program\n"
      "  --help                 this text\n"
      "  -- NBDKIT-OPTIONS...   passed to nbdkit as they stand (for example\n"
      "                         --tls=require --tls-certificates=DIR)\n"
      "\n"
      "Bounds of what connections from the network may take:\n"
      "  --handshake-timeout SECS   longest time for a whole handshake (default " +
      d(DefaultText("handshake-timeout")) +
      ")\n"
      "  --request-timeout SECS     longest wait for the library's reply; then its\n"
      "                             connection is closed, its exports go (default " +
      d(DefaultText("request-timeout")) +
      ")\n"
      "  --max-handshakes N         connections in their handshake at once (default " +
      d(DefaultText("max-handshakes")) +
      ");\n"
      "                             when full, the one that got least far of the\n"
      "                             network (then the address) that holds the most\n"
      "                             goes, never one whose login came\n"
      "  --max-handshakes-per-network N   of them from one /24 or /64 (default " +
      d(DefaultText("max-handshakes-per-network")) +
      ")\n"
      "  --max-handshakes-per-address N   of them from one address (default " +
      d(DefaultText("max-handshakes-per-address")) +
      ")\n"
      "  --handshake-rate N         handshakes one address may start a second, after\n"
      "                             a burst of twice the above (default " +
      d(DefaultText("handshake-rate")) +
      "; 0: no bound)\n"
      "  --login-checks N           password checks at once (default " +
      d(DefaultText("login-checks")) +
      ")\n"
      "  --lockout-failures N       failed logins in a row that lock an address out\n"
      "                             (default " +
      d(DefaultText("lockout-failures")) +
      "); after three failures, each attempt\n"
      "                             waits longer\n"
      "  --lockout-time SECS        for how long (default " +
      d(DefaultText("lockout-time")) +
      ")\n"
      "\n"
      "nbdkit is taken from PATH or " +
      std::string(kNbdkitVariable) + ", the plugin from " + std::string(kPluginVariable) +
      " or next to\n"
      "this program. SIGUSR1 ends every library connection abruptly, SIGUSR2 with a\n"
      "quit message; the device goes on listening. SIGHUP reads the users file again\n"
      "(logged). SIGINT and SIGTERM stop it.\n"
      "\n"
      "Exit status: 0 when stopped by SIGINT or SIGTERM (and for --help, --version);\n"
      "1 when the device cannot start or fails (a file it cannot read, an address it\n"
      "cannot listen on, nbdkit missing); 2 for a usage error.\n";
  std::fputs(usage.c_str(), out);
}

// Returns the exit status 1 so that callers can report and leave in one statement; UsageError does
// the same with 2. Both values are promised at the end of the usage text.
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
// What came of reading the password.
enum class PasswordInput { kRead, kMissing, kDiffer };

// Prompts go to stderr, so that standard output carries nothing but the hash line and can be
// redirected into a users file. Piped input is read once, without a prompt or a repetition.
PasswordInput ReadPasswordFromStdin(std::string* password) {
  if (!isatty(STDIN_FILENO)) {
    return std::getline(std::cin, *password) ? PasswordInput::kRead : PasswordInput::kMissing;
  }
  std::string again;
  bool ok = false;
  {
    // The inner block limits the life of `hidden` to the two prompts, so it is gone before the
    // function returns by any path.
    const mirrane::tools::EchoOff hidden(STDIN_FILENO);
    std::fprintf(stderr, "Password: ");
    ok = mirrane::tools::ReadPromptLine(password);
    std::fprintf(stderr, "\nRepeat the password: ");
    ok = ok && mirrane::tools::ReadPromptLine(&again);
    std::fprintf(stderr, "\n");
  }
  // The comparison has to come before the wipe. `ok` is judged first below, because a failed
  // second read leaves `again` empty, which would otherwise be reported as two different
  // passwords.
  const bool same = again == *password;
  mirrane::base::Wipe(again);
  if (!ok) return PasswordInput::kMissing;
  return same ? PasswordInput::kRead : PasswordInput::kDiffer;
}

// Reads the first line of standard input as a password: for --password-file -.
bool ReadPasswordLine(std::string* password) {
  if (!std::getline(std::cin, *password)) return false;
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return true;
}

// Prints one line in the form that --users reads, NAME:HASH, or the bare hash when no name is
// given. A colon in the name is refused because it is the separator of that line.
int HashPasswordCommand(const std::vector<std::string>& args) {
  if (args.size() > 1) return UsageError("hash-password takes at most a user name");
  if (!args.empty() && (args[0].empty() || args[0].find(':') != std::string::npos)) {
    return UsageError("a user name may not be empty or contain ':'");
  }
  std::string password;
  switch (ReadPasswordFromStdin(&password)) {
    case PasswordInput::kRead:
      break;
    case PasswordInput::kMissing:
      return Fail("no password on standard input");
    case PasswordInput::kDiffer:
      mirrane::base::Wipe(password);
      return Fail("the passwords differ; run hash-password again and type the same one twice");
  }
  // getline drops the newline but keeps the carriage return of a CRLF line, so "abc\r\n" would be
  // hashed as four characters. ReadPasswordLine strips it in the same way, so both ways of giving
  // a password agree.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // A user with an empty password logs in with nothing; such a line is never written.
  if (password.empty()) return Fail("the password is empty: give the user a password");
  std::string hash = HashPassword(password);
  mirrane::base::Wipe(password);
  if (hash.empty()) return Fail("cannot hash the password (no random bytes)");
  // The temporary string behind c_str() lives until the end of the whole statement, so the pointer
  // is still valid while printf runs.
  std::printf("%s%s\n", args.empty() ? "" : (args[0] + ":").c_str(), hash.c_str());
  return 0;
}

// The initial values are the defaults, so an option that is not given needs no further handling.
// Numbers stay text, since they are only checked here and then passed on as nbdkit arguments.
struct Options {
  Endpoint listen{std::string(DefaultHost("listen")), DefaultPort("listen")};
  Endpoint nbd{std::string(DefaultHost("nbd")), DefaultPort("nbd")};
  std::string unixSocket;
  std::string portsFile;
  std::string certificateFile;
  std::string keyFile;
  std::string usersFile;
  std::string user;
  std::string passwordFile;
  std::string protocol{DefaultText("protocol")};
  bool refuseWrite = false;
  bool verbose = false;
  std::string nbdConnections{DefaultText("nbd-connections")};
  std::vector<std::string> bounds;         // plugin parameters NAME=VALUE
  std::vector<std::string> nbdkitOptions;  // after "--"
};

// The options that bound connections, each the plugin parameter of the same name.
constexpr const char* kBoundOptions[] = {
    "handshake-timeout",
    "request-timeout",
    "max-handshakes",
    "max-handshakes-per-network",
    "max-handshakes-per-address",
    "handshake-rate",
    "login-checks",
    "lockout-failures",
    "lockout-time",
    "wait",
    "request-wait",
    "dead-peer",
};

// Digits only: no sign, no space, not empty. The limit of nine digits keeps the value at
// 999,999,999 or less, which fits a 32-bit int.
bool WholeNumber(const std::string& text) {
  return !text.empty() && text.size() <= 9 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// 0 to go on, -1 when done (help, version), otherwise the exit code of a usage error.
int ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Everything after "--" is kept unread for nbdkit, even words that look like options of this
    // program.
    if (arg == "--") {
      options->nbdkitOptions.assign(argv + i + 1, argv + argc);
      break;
    }
    std::string value;
    size_t equals = arg.find('=');
    // The split is at the first '=', so --tls-cert=a=b.pem gives the file a=b.pem. Only arguments
    // that start with "--" are split; -V=1 stays whole and ends as an unknown argument.
    bool inlineValue = arg.rfind("--", 0) == 0 && equals != std::string::npos;
    if (inlineValue) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    // Yields the inline value if there is one, otherwise the next argument, moving `i` on so that
    // the loop does not read that argument as an option. False when the command line ends first.
    auto take = [&](std::string* out) {
      if (inlineValue) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    // An option without a value must not be given one: --verbose=yes fails this test, matches no
    // later branch either and is reported as unknown.
    auto flag = [&]() { return !inlineValue; };
    std::string text;
    std::string error;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return -1;
    } else if ((arg == "--version" || arg == "-V") && flag()) {
      std::printf("mirrane-device %s\n", MIRRANE_VERSION_STRING);
      return -1;
    } else if (arg == "--listen" || arg == "--nbd") {
      if (!take(&text)) return UsageError(arg + " needs an address");
      Endpoint* endpoint = arg == "--listen" ? &options->listen : &options->nbd;
      if (!ParseEndpoint(text, endpoint->host, endpoint->port, endpoint, &error)) {
        return UsageError(arg + ": " + error);
      }
    } else if (arg == "--unix") {
      if (!take(&options->unixSocket)) return UsageError("--unix needs a path");
    } else if (arg == "--ports-file") {
      if (!take(&options->portsFile)) return UsageError("--ports-file needs a file");
    } else if (arg == "--tls-cert") {
      if (!take(&options->certificateFile)) return UsageError("--tls-cert needs a file");
    } else if (arg == "--tls-key") {
      if (!take(&options->keyFile)) return UsageError("--tls-key needs a file");
    } else if (arg == "--users") {
      if (!take(&options->usersFile)) return UsageError("--users needs a file");
    } else if (arg == "--user") {
      if (!take(&options->user)) return UsageError("--user needs a name");
    } else if (arg == "--password-file") {
      if (!take(&options->passwordFile)) return UsageError("--password-file needs a file");
    } else if (arg == "--password") {
      // Recognized only to explain the refusal: arguments can be seen by other users in the
      // process list.
      return UsageError("passwords are never taken from the command line; use --password-file or " +
                        std::string(kPasswordVariable));
    } else if (arg == "--protocol") {
      if (!take(&text)) return UsageError("--protocol needs 1.01 or 1.02");
      if (text != "1.01" && text != "1.02") {
        return UsageError("--protocol must be 1.01 or 1.02, not \"" + text + "\"");
      }
      options->protocol = text;
    } else if (arg == "--nbd-connections") {
      if (!take(&text) || !WholeNumber(text)) {
        return UsageError("--nbd-connections needs a whole number (0: no bound)");
      }
      options->nbdConnections = text;
    } else if (arg == "--refuse-write" && flag()) {
      options->refuseWrite = true;
    } else if ((arg == "--verbose" || arg == "-v") && flag()) {
      options->verbose = true;
    } else if (arg == "--read-ahead" || arg == "--read-ahead-device") {
      // A size as nbdkit takes it: a whole number, K, M or G after it.
      if (!take(&text)) return UsageError(arg + " needs a size");
      std::string digits = text;
      // One suffix letter is taken off for the check alone; the text goes on with it. "64M" is
      // checked as "64" and passes, "64MB" keeps its B and fails, and a bare "M" leaves nothing
      // and fails.
      if (!digits.empty() && std::strchr("KMG", digits.back()) != nullptr) digits.pop_back();
      if (!WholeNumber(digits)) {
        return UsageError(arg + " needs a size (a whole number, K, M or G after it)");
      }
      // substr(2) drops the dashes, so --read-ahead 64M becomes the plugin parameter
      // read-ahead=64M.
      options->bounds.push_back(arg.substr(2) + "=" + text);
    } else if (const char* const* bound =
                   std::find_if(std::begin(kBoundOptions), std::end(kBoundOptions),
                                [&](const char* name) { return arg == std::string("--") + name; });
               bound != std::end(kBoundOptions)) {
      if (!take(&text) || !WholeNumber(text)) return UsageError(arg + " needs a whole number");
      // An option given twice is added twice, in command-line order; nothing here merges the two.
      options->bounds.push_back(std::string(*bound) + "=" + text);
    } else {
      return UsageError("unknown argument \"" + arg + "\"");
    }
  }
  // Rules between options are checked after the loop, because the options may come in any order.
  if (options->certificateFile.empty() != options->keyFile.empty()) {
    return UsageError("--tls-cert and --tls-key go together");
  }
  if (!options->usersFile.empty() && !options->user.empty()) {
    return UsageError("give either --users or --user, not both");
  }
  if (options->usersFile.empty() && options->user.empty()) {
    return UsageError("no users: give --users FILE or --user NAME");
  }
  if (!options->passwordFile.empty() && options->user.empty()) {
    return UsageError("--password-file goes with --user");
  }
  // Only the presence of the variable is tested, so one that is set but empty passes here. Launch
  // relies on this check when it builds a string from getenv, which must not be null.
  if (!options->user.empty() && options->passwordFile.empty() && !std::getenv(kPasswordVariable)) {
    return UsageError("--user needs a password: --password-file FILE or " +
                      std::string(kPasswordVariable));
  }
  // The users file is the plugin's to read and to judge.
  for (const std::string* file :
       {&options->certificateFile, &options->keyFile, &options->passwordFile}) {
    // Compares addresses, not text: "-" means standard input for the password file alone, while a
    // certificate or key named "-" is looked up as an ordinary file.
    if (*file == "-" && file == &options->passwordFile) continue;
    if (!file->empty() && access(file->c_str(), R_OK) != 0) {
      std::fprintf(stderr, "mirrane-device: cannot read %s: %s\n", file->c_str(),
                   std::strerror(errno));
      // An unreadable file is a failure to start, not a usage error, hence 1 and not 2. main hands
      // a positive result on as the exit status.
      return 1;
    }
  }
  return 0;
}

bool Readable(const std::string& path) {
  return access(path.c_str(), R_OK) == 0;
}

// The plugin: named by the environment, next to this program, in ../lib (a build tree), or
// where the install puts it; last, by name, for nbdkit to find among its own plugins.
std::string FindPlugin() {
  // The path from the environment is taken without a check, so a wrong one is not silently
  // replaced by another plugin; nbdkit reports it.
  if (const char* named = std::getenv(kPluginVariable)) return named;
  char self[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. The link
  // is an absolute path, so rfind finds a slash: /usr/bin/mirrane-device leaves /usr/bin.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length > 0) {
    std::string dir(self, static_cast<size_t>(length));
    dir.erase(dir.rfind('/'));
    for (const std::string& candidate :
         {dir + "/" + kPluginFile, dir + "/../lib/" + kPluginFile,
          dir + "/" + MIRRANE_BIN_TO_NBDKIT_PLUGINS + "/" + kPluginFile}) {
      if (Readable(candidate)) return candidate;
    }
  }
  return "mirrane";
}

// The NBD socket is bound here, before nbdkit starts, and handed to nbdkit by socket activation
// (descriptor 3, LISTEN_FDS=1, LISTEN_PID = this process, which becomes nbdkit): the port that
// port 0 picks is then held from the start, and a port in use is reported with its option.
constexpr int kFirstActivatedSocket = 3;

// On success the endpoint's port is the one really bound, so a request for port 0 ends with a
// usable number, which Launch needs for the URI. It must run before PasswordPipe: dup2 closes
// whatever holds descriptor 3, which could otherwise be an end of that pipe.
bool BindNbdSocket(Endpoint* endpoint, std::string* error) {
  int socket = ListenTcp(*endpoint, error);
  if (socket < 0) return false;
  endpoint->port = BoundPort(socket);
  if (socket != kFirstActivatedSocket) {
    // dup2 gives descriptor 3 without close-on-exec; 3 itself has it cleared below.
    if (dup2(socket, kFirstActivatedSocket) < 0) {
      *error = std::string("cannot pass the NBD socket to nbdkit: ") + std::strerror(errno);
      close(socket);
      return false;
    }
    close(socket);
  } else {
    fcntl(socket, F_SETFD, 0);
  }
  setenv("LISTEN_FDS", "1", 1);
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  // Names inherited from a service manager would describe its own descriptors, not this one.
  unsetenv("LISTEN_FDNAMES");
  return true;
}

// Whether a numeric address (or "localhost") stays on this machine.
bool Loopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Whether nbdkit's own options turn NBD TLS on (--tls=on or --tls=require): its URIs are nbds://.
bool NbdTlsOn(const std::vector<std::string>& nbdkitOptions) {
  // Understands both spellings, --tls=on and --tls on with the value in the next element. A --tls
  // at the very end has no value and is passed over.
  for (size_t i = 0; i < nbdkitOptions.size(); ++i) {
    std::string value;
    if (nbdkitOptions[i].rfind("--tls=", 0) == 0) {
      value = nbdkitOptions[i].substr(6);
    } else if (nbdkitOptions[i] == "--tls" && i + 1 < nbdkitOptions.size()) {
      value = nbdkitOptions[i + 1];
    }
    if (value == "on" || value == "require") return true;
  }
  return false;
}

// A password from the environment or standard input goes to nbdkit through a pipe
// (password=-FD), never in argv. A child of a child fills the pipe while nbdkit reads it, so
// that no password is too long for the pipe; its parent ends at once, so that nbdkit has no child
// of ours to reap. Takes (and wipes) `password`.
bool PasswordPipe(std::string password, std::string* parameter, std::string* error) {
  int ends[2];
  if (pipe(ends) != 0) {
    mirrane::base::Wipe(password);
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  // Both processes now hold a copy of the password, and each wipes its own.
  const pid_t child = fork();
  if (child == 0) {
    // _exit and not exit: the copy must not flush stdio buffers or run exit handlers that belong
    // to the original process.
    if (fork() != 0) _exit(0);
    // Nothing of the device's (its NBD socket) is held here but the pipe.
    close_range(3, static_cast<unsigned>(ends[1]) - 1, 0);
    // With the pipe on 4 and 5, the two calls close 3 to 4 and 6 upwards, leaving only the write
    // end. Giving up the read end matters: if nbdkit quits early, the pipe has no reader and the
    // write ends instead of blocking for good.
    close_range(static_cast<unsigned>(ends[1]) + 1, ~0U, 0);
    bool written = true;
    // A pipe takes what fits, so a long password goes out in several writes, each starting where
    // the last one stopped. An interrupted write is repeated without moving on; an empty password
    // writes nothing.
    for (size_t at = 0; written && at < password.size();) {
      const ssize_t put = write(ends[1], password.data() + at, password.size() - at);
      if (put < 0 && errno == EINTR) continue;
      written = put > 0;
      if (written) at += static_cast<size_t>(put);
    }
    mirrane::base::Wipe(password);
    _exit(written ? 0 : 1);
  }
  mirrane::base::Wipe(password);
  // The write end has to be closed here, or nbdkit would inherit it and, holding a writer itself,
  // never see the end of the password.
  close(ends[1]);
  int status = 0;
  // The test of `child` comes first because waitpid with -1 would wait for any child at all. The
  // wait also reaps the short-lived first child before the exec.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    *error = std::string("cannot start the process that passes the password to nbdkit: ") +
             std::strerror(errno);
    close(ends[0]);
    return false;
  }
  *parameter = "password=-" + std::to_string(ends[0]);
  return true;
}

// Builds nbdkit's command line and replaces this process with it, so it returns only on failure.
// The order is fixed by nbdkit: its own options, then the plugin, then the NAME=VALUE parameters.
// The socket and the pipe are made on the way and reach nbdkit as inherited descriptors.
int Launch(Options& options) {
  std::string error;
  std::vector<std::string> argv = {
      std::getenv(kNbdkitVariable) ? std::getenv(kNbdkitVariable) : "nbdkit", "--foreground"};
  std::string uri;
  // With --unix nbdkit makes the socket itself; nothing is bound here and the --nbd address goes
  // unused.
  if (!options.unixSocket.empty()) {
    argv.insert(argv.end(), {"--unix", options.unixSocket});
    uri = "nbd+unix:///?socket=" + options.unixSocket;
  } else {
    if (!BindNbdSocket(&options.nbd, &error)) return Fail(error + " (option --nbd)");
    // Comes after the bind, so that the warning names the real port even where port 0 was asked
    // for. It only warns; the start goes on.
    if (!NbdTlsOn(options.nbdkitOptions) && !Loopback(options.nbd.host)) {
      std::fprintf(stderr,
                   "mirrane-device: warning: NBD on %s is reachable beyond this machine "
                   "without TLS: whoever reaches it reads (and may write) the shared drives; "
                   "serve it on 127.0.0.1 (--nbd) or a Unix socket (--unix), or turn NBD TLS "
                   "on (-- --tls=require --tls-certificates=DIR)\n",
                   FormatEndpoint(options.nbd).c_str());
    }
    uri = std::string(NbdTlsOn(options.nbdkitOptions) ? "nbds://" : "nbd://") +
          FormatEndpoint(options.nbd) + "/";
  }
  // Each NBD connection has nbdkit's threads of its own: fewer than its default of 16 serve one
  // client as well (the library's connection carries every request anyway), and the number of
  // connections is bounded by nbdkit's limit filter. Options after "--" come later and win.
  argv.push_back("--threads=" + std::to_string(kNbdThreads));
  if (options.nbdConnections != "0") argv.push_back("--filter=limit");
  argv.insert(argv.end(), options.nbdkitOptions.begin(), options.nbdkitOptions.end());
  argv.push_back(FindPlugin());
  argv.push_back("listen=" + FormatEndpoint(options.listen));
  if (!options.certificateFile.empty()) {
    argv.push_back("tls-cert=" + options.certificateFile);
    argv.push_back("tls-key=" + options.keyFile);
  }
  if (!options.usersFile.empty()) {
    argv.push_back("users=" + options.usersFile);
  } else {
    argv.push_back("user=" + options.user);
    // The + form has nbdkit read the password from the file, so only the path appears in its
    // arguments. For standard input and the environment, PasswordPipe replaces this text with the
    // descriptor form, such as password=-4.
    std::string password = "password=+" + options.passwordFile;
    if (options.passwordFile == "-") {
      std::string secret;
      if (!ReadPasswordLine(&secret)) return Fail("no password on standard input");
      if (!PasswordPipe(std::move(secret), &password, &error)) return Fail(error);
    } else if (options.passwordFile.empty()) {
      // The value is copied before unsetenv, which may leave getenv's pointer dangling. Without
      // the unsetenv, nbdkit would inherit the password in its environment.
      std::string secret = std::getenv(kPasswordVariable);
      unsetenv(kPasswordVariable);
      if (!PasswordPipe(std::move(secret), &password, &error)) return Fail(error);
    } else if (const std::string warning =
                   ReadableByOthersWarning(options.passwordFile, "the password file");
               !warning.empty()) {
      std::fprintf(stderr, "mirrane-device: %s\n", warning.c_str());
    }
    argv.push_back(password);
  }
  argv.push_back("protocol=" + options.protocol);
  if (options.refuseWrite) argv.push_back("refuse-write=true");
  if (options.verbose) argv.push_back("verbose=true");
  argv.insert(argv.end(), options.bounds.begin(), options.bounds.end());
  // Goes by the same test as --filter=limit above, and the two must stay together: this parameter
  // belongs to the filter, which is not loaded when the number is 0.
  if (options.nbdConnections != "0") argv.push_back("limit=" + options.nbdConnections);
  argv.push_back("nbd-uri=" + uri);
  if (!options.portsFile.empty()) argv.push_back("ports-file=" + options.portsFile);

  // A sanitized build's plugin: nbdkit loads the sanitizer's runtime first, and leaves the
  // leak check of its own exit alone.
  if (std::strlen(MIRRANE_PLUGIN_PRELOAD) > 0) {
    // The preload replaces any inherited value, while the last argument 0 in the next call keeps
    // an ASAN_OPTIONS that the user has set.
    setenv("LD_PRELOAD", MIRRANE_PLUGIN_PRELOAD, 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
  }
  // The pointers lead into the strings of `argv`, so that vector must not change between here and
  // the exec. The closing null is how execvp finds the end of the list.
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  // A name without a slash is looked up in PATH. Since success never comes back, the line below is
  // reached only with errno set by the failed exec.
  execvp(args[0], args.data());
  return Fail("cannot start " + argv[0] + ": " + std::strerror(errno) +
              " (install nbdkit, or name it in " + kNbdkitVariable + ")");
}

}  // namespace

int main(int argc, char** argv) {
  // What the device holds (password hashes, a password on its way to nbdkit, the TLS key)
  // never goes to a core file: the limit outlives the exec into nbdkit.
  const rlimit noCore{0, 0};
  // Done before any password is read. A hard limit of 0 cannot be raised again without privilege.
  // The dumpable flag covers this process until the exec, which sets that flag anew.
  setrlimit(RLIMIT_CORE, &noCore);
  prctl(PR_SET_DUMPABLE, 0);
  // Only the first argument can name the subcommand. It is handled before ParseOptions, which
  // would reject it as unknown.
  if (argc >= 2 && std::strcmp(argv[1], "hash-password") == 0) {
    return HashPasswordCommand(std::vector<std::string>(argv + 2, argv + argc));
  }
  Options options;
  // The -1 of help and version becomes exit status 0; a positive result is returned unchanged.
  if (int rc = ParseOptions(argc, argv, &options); rc != 0) return rc < 0 ? 0 : rc;
  return Launch(options);
}
