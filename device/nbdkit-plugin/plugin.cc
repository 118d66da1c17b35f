// nbdkit-mirrane-plugin.so: the reference device inside nbdkit. The plugin listens for the
// library, and every virtual drive that a connected library announces is an export (drive1,
// drive2) for nbdkit to serve: NBD TLS, Unix sockets and multi-conn come from nbdkit.
//
//   nbdkit mirrane listen=127.0.0.1:8443 users=users tls-cert=cert.pem tls-key=key.pem
//
// Requests of all NBD connections run in parallel and share the one connection of the library.
#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL
#include <nbdkit-plugin.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/host_port.h"
#include "base/secret.h"
#include "device/core/device_app.h"
#include "device/core/device_defaults.h"
#include "device/core/error_pacing.h"
#include "device/core/log.h"
#include "device/core/passwords.h"
#include "device/core/ports_file.h"
#include "device/nbdkit-plugin/log_sink.h"
#include "mirrane/version.h"

namespace {

using mirrane::device::ByteText;
using mirrane::device::DeviceApp;
using mirrane::device::DeviceAppConfig;
using mirrane::device::DriveExport;
using mirrane::device::Log;
using mirrane::device::ReadAheadBudget;
using mirrane::device::ReadAheadSettings;

struct PluginOptions {
  DeviceAppConfig config;
  std::string usersFile;
  std::string user;
  std::string password;  // hashed and wiped at config_complete
  bool havePassword = false;
  std::string nbdUri;     // where nbdkit serves, for the log and the ports file
  std::string portsFile;  // where to tell the addresses once listening; empty: nowhere
  std::size_t readAheadDrive = mirrane::device::ReadAheadSettings::kDefaultDriveBytes;
  std::size_t readAheadDevice = mirrane::device::ReadAheadSettings::kDefaultDeviceBytes;
};

// The options as nbdkit's config callbacks gather them; touched by nbdkit's main thread alone
// (load, config, config_complete, after_fork, cleanup, unload).
PluginOptions* options = nullptr;

// The running device and the thread that takes its signals. after_fork makes the device; unload
// ends the signal thread, joins it and then lets the device go. Every thread reaches the device
// through Get, under the lock, and holds it while it uses it; the signal thread has its own
// copies of what it reads.
class RunningDevice {
 public:
  // Where nbdkit exits without unloading (a device that failed to start), the signal thread is
  // still ended and joined, but the device is left for the process's exit to end: the log that
  // its stop writes to may be gone by now.
  ~RunningDevice() {
    EndSignals();
    std::lock_guard<std::mutex> hold(lock_);
    if (app_) leftAtExit_ = new std::shared_ptr<DeviceApp>(std::move(app_));
  }

  void Set(std::shared_ptr<DeviceApp> app) {
    std::lock_guard<std::mutex> hold(lock_);
    app_ = std::move(app);
  }
  // Null before after_fork and after the end.
  std::shared_ptr<DeviceApp> Get() const {
    std::lock_guard<std::mutex> hold(lock_);
    return app_;
  }

  // SIGUSR1 ends every library connection abruptly, SIGUSR2 with a quit message; the device
  // goes on listening (for soaks and tests of a device that drops its connections). SIGHUP reads
  // `usersFile` again. The signals are blocked in the device's and nbdkit's threads, which start
  // after this, and taken by one thread with sigwait. Called once, from nbdkit's main thread.
  void WatchSignals(std::string usersFile, std::string user);

  // Ends and joins the signal thread, then drops the device (stopped by its destructor unless
  // cleanup stopped it). Idempotent; from nbdkit's main thread (unload).
  void End() {
    EndSignals();
    std::shared_ptr<DeviceApp> app;
    {
      std::lock_guard<std::mutex> hold(lock_);
      app.swap(app_);
    }
  }

 private:
  // Ends the signal thread and joins it; idempotent.
  void EndSignals() {
    std::thread signals;
    {
      std::lock_guard<std::mutex> hold(lock_);
      ending_ = true;
      signals = std::move(signals_);
    }
    if (signals.joinable()) {
      pthread_kill(signals.native_handle(), SIGUSR1);  // wakes its sigwait
      signals.join();
    }
  }

  // Whether End has begun; the signal thread asks after every signal.
  bool ending() const {
    std::lock_guard<std::mutex> hold(lock_);
    return ending_;
  }

  mutable std::mutex lock_;
  std::shared_ptr<DeviceApp> app_;
  std::thread signals_;
  bool ending_ = false;
  // What the destructor left be, held so that it stays reachable to the end.
  static inline std::shared_ptr<DeviceApp>* leftAtExit_ = nullptr;
};

RunningDevice running;

// The handle of one NBD connection: the export it opened, read-only when nbdkit runs with -r or
// the client asked for it.
struct Connection {
  std::shared_ptr<DriveExport> drive;
  bool readOnly = false;
};

// nbdkit's booleans (true, on, 1, ...); it reports a bad one itself.
int ParseBool(const char* value, bool* out) {
  const int parsed = nbdkit_parse_bool(value);
  if (parsed < 0) return -1;
  *out = parsed != 0;
  return 0;
}

// A whole number of at least `least` (nbdkit reports a malformed one itself).
int ParseCount(const char* key, const char* value, int least, int* out) {
  int parsed = 0;
  if (nbdkit_parse_int(key, value, &parsed) == -1) return -1;
  if (parsed < least) {
    nbdkit_error("%s must be at least %d", key, least);
    return -1;
  }
  *out = parsed;
  return 0;
}

// The parameters that bound what connections from the network may take: 0 when taken, -1 when
// bad, 1 when `name` is none of them.
int ConfigBound(const std::string& name, const char* value, DeviceAppConfig& config) {
  struct Bound {
    const char* name;
    int* field;
    int least;
  };
  const Bound bounds[] = {
      {"handshake-timeout", &config.handshakeTimeoutSeconds, 1},
      {"request-timeout", &config.requestTimeoutSeconds, 1},
      {"max-handshakes", &config.maxHandshakes, 1},
      {"max-handshakes-per-network", &config.maxHandshakesPerNetwork, 1},
      {"max-handshakes-per-address", &config.maxHandshakesPerAddress, 1},
      {"handshake-rate", &config.handshakesPerAddressPerSecond, 0},
      {"login-checks", &config.login.concurrentChecks, 1},
      {"lockout-failures", &config.login.lockoutFailures, 1},
      {"lockout-time", &config.login.lockoutSeconds, 0},
  };
  for (const Bound& bound : bounds) {
    if (name == bound.name) return ParseCount(bound.name, value, bound.least, bound.field);
  }
  return 1;
}

void Load() {
  // The device holds password hashes, a TLS key and passwords on their way in: never in a core
  // file, and not to be read by a debugger of the same user. (exec resets what the launcher set
  // of this; its RLIMIT_CORE stays, and is set here too for nbdkit started by hand.)
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  prctl(PR_SET_DUMPABLE, 0);
  Log::SetSink([](bool error, const std::string& text) {
    mirrane::device::WriteLogLine(
        error ? mirrane::device::LogLevel::kError : mirrane::device::LogLevel::kNotice, text);
  });
  options = new PluginOptions;
}

void Unload() {
  running.End();
  if (options != nullptr) mirrane::base::Wipe(options->password);
  delete options;
  options = nullptr;
}

int Config(const char* key, const char* value) {
  const std::string name = key;
  DeviceAppConfig& config = options->config;
  if (name == "listen") {
    mirrane::base::HostPort split;
    std::string error;
    if (!mirrane::base::SplitHostPort(value, &split, &error)) {
      nbdkit_error("listen: %s", error.c_str());
      return -1;
    }
    if (!split.host.empty()) config.listenHost = split.host;
    if (!split.port.empty() && !mirrane::base::ParsePortNumber(split.port, 0, &config.listenPort)) {
      nbdkit_error("listen: \"%s\" is no port number", split.port.c_str());
      return -1;
    }
  } else if (name == "tls-cert") {
    config.certificateFile = value;
  } else if (name == "tls-key") {
    config.keyFile = value;
  } else if (name == "users") {
    options->usersFile = value;
  } else if (name == "user") {
    options->user = value;
  } else if (name == "password") {
    // nbdkit's conventions: "+FILE" reads a file, "-" the terminal, "-FD" a descriptor. A
    // password written out on the command line would show in the process list.
    if (value[0] != '+' && value[0] != '-') {
      nbdkit_error("passwords are never taken from the command line: password=+FILE or -FD");
      return -1;
    }
    char* secret = nullptr;
    if (nbdkit_read_password(value, &secret) == -1) return -1;
    options->password = secret;
    std::memset(secret, 0, std::strlen(secret));
    std::free(secret);
    options->havePassword = true;
  } else if (name == "protocol") {
    const std::string version = value;
    if (version != "1.01" && version != "1.02") {
      nbdkit_error("protocol must be 1.01 or 1.02, not \"%s\"", value);
      return -1;
    }
    config.versionMinor = version == "1.01" ? 1 : 2;
  } else if (name == "refuse-write") {
    return ParseBool(value, &config.refuseWrite);
  } else if (name == "verbose") {
    bool verbose = false;
    if (ParseBool(value, &verbose) == -1) return -1;
    Log::SetVerbose(verbose);
  } else if (name == "wait" || name == "request-wait" || name == "dead-peer") {
    char* end = nullptr;
    const double seconds = std::strtod(value, &end);
    if (end == value || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
      nbdkit_error("%s must be a number of seconds from 0 to 86400, not \"%s\"", key, value);
      return -1;
    }
    const auto milliseconds = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    if (name == "wait") {
      config.wait.exportWait = milliseconds;
    } else if (name == "request-wait") {
      config.wait.requestWait = milliseconds;
    } else {
      config.deadPeerSeconds = static_cast<int>(seconds + 0.5);
    }
  } else if (name == "read-ahead" || name == "read-ahead-device") {
    const int64_t bytes = nbdkit_parse_size(value);
    if (bytes == -1) return -1;
    if (bytes > (int64_t{1} << 32)) {
      nbdkit_error("%s must be at most 4G, not \"%s\"", key, value);
      return -1;
    }
    (name == "read-ahead" ? options->readAheadDrive : options->readAheadDevice) =
        static_cast<std::size_t>(bytes);
  } else if (name == "nbd-uri") {
    options->nbdUri = value;
  } else if (name == "ports-file") {
    options->portsFile = value;
  } else if (const int bound = ConfigBound(name, value, config); bound != 1) {
    return bound;
  } else {
    nbdkit_error("unknown parameter \"%s\" (see nbdkit mirrane --help)", key);
    return -1;
  }
  return 0;
}

int ConfigComplete() {
  DeviceAppConfig& config = options->config;
  // One budget for what all drives read ahead; each drive's own bound within it.
  ReadAheadSettings& readAhead = config.wait.readAhead;
  readAhead.driveBytes = std::min(options->readAheadDrive, options->readAheadDevice);
  readAhead.device = std::make_shared<ReadAheadBudget>(options->readAheadDevice);
  readAhead.onWindowChange = [](const std::string& text) { Log::Verbose(text); };
  Log::Verbose("read-ahead: at most " + ByteText(static_cast<double>(readAhead.driveBytes)) +
               " per drive, " + ByteText(static_cast<double>(options->readAheadDevice)) +
               " for the device");
  if (config.certificateFile.empty() != config.keyFile.empty()) {
    nbdkit_error("tls-cert and tls-key go together");
    return -1;
  }
  if (!options->usersFile.empty() && !options->user.empty()) {
    nbdkit_error("give either users=FILE or user=NAME, not both");
    return -1;
  }
  if (options->usersFile.empty() && options->user.empty()) {
    nbdkit_error("no users: give users=FILE or user=NAME with password=+FILE");
    return -1;
  }
  if (!options->usersFile.empty()) {
    std::string error;
    if (!config.users.Load(options->usersFile, &error)) {
      nbdkit_error("%s", error.c_str());
      return -1;
    }
    if (!config.users.warning().empty()) Log::Notice(config.users.warning());
    return 0;
  }
  if (!options->havePassword) {
    nbdkit_error("user=%s needs password=+FILE or password=-FD", options->user.c_str());
    return -1;
  }
  // Only a hash of the password is kept.
  std::string hash = mirrane::device::HashPassword(options->password);
  mirrane::base::Wipe(options->password);
  if (hash.empty()) {
    nbdkit_error("cannot hash the password (no random bytes)");
    return -1;
  }
  config.users.Add({options->user, hash});
  return 0;
}

// SIGHUP: the users file is read again; a file that cannot be taken leaves the users of before.
void ReloadUsers(DeviceApp& app, const std::string& usersFile, const std::string& user) {
  if (usersFile.empty()) {
    Log::Notice("SIGHUP: no users file to read again (a single user=" + user +
                " is given; restart the device to change it)");
    return;
  }
  mirrane::device::UserTable users;
  std::string error;
  if (!users.Load(usersFile, &error)) {
    Log::Error("SIGHUP: " + error + "; the users of before stay");
    return;
  }
  if (!users.warning().empty()) Log::Notice(users.warning());
  const size_t count = users.size();
  app.ReplaceUsers(std::move(users));
  Log::Notice("SIGHUP: read the users file " + usersFile + " again: " + std::to_string(count) +
              (count == 1 ? " user" : " users"));
}

void RunningDevice::WatchSignals(std::string usersFile, std::string user) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  sigaddset(&signals, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (ending_ || signals_.joinable()) return;
  signals_ = std::thread([this, signals, usersFile = std::move(usersFile), user = std::move(user)] {
    int received = 0;
    while (sigwait(&signals, &received) == 0) {
      if (ending()) return;
      const std::shared_ptr<DeviceApp> app = Get();
      if (!app) continue;
      if (received == SIGHUP) {
        ReloadUsers(*app, usersFile, user);
        continue;
      }
      const bool quit = received == SIGUSR2;
      const int ended = app->DropConnections(quit);
      Log::Notice("ended " + std::to_string(ended) + " library connection(s) on " +
                  (quit ? "SIGUSR2, with a quit message" : "SIGUSR1, abruptly"));
    }
  });
}

// What to do about a library port that cannot be bound.
std::string ListenAdvice(const std::string& error, int port) {
  const std::string option = "listen=ADDR:PORT (mirrane-device --listen)";
  if (error.find(std::strerror(EADDRINUSE)) != std::string::npos) {
    return "; another program listens on port " + std::to_string(port) +
           ": stop it, or choose another port with " + option;
  }
  if (error.find(std::strerror(EACCES)) != std::string::npos && port < 1024) {
    return "; a port below 1024 needs root or the capability CAP_NET_BIND_SERVICE "
           "(AmbientCapabilities=CAP_NET_BIND_SERVICE in a systemd unit), or choose a port "
           "from 1024 up with " +
           option;
  }
  return "; check the address given with " + option;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The listener's threads start after nbdkit has forked into the background.
int AfterFork() {
  const std::string host = options->config.listenHost;
  const int port = options->config.listenPort;
  const bool tls = !options->config.certificateFile.empty();
  const auto app = std::make_shared<DeviceApp>(std::move(options->config));
  running.Set(app);
  // After the device exists, which the signals' thread uses, and before its threads start.
  running.WatchSignals(options->usersFile, options->user);
  std::string error;
  if (!app->Start(&error)) {
    // Advice on the address only for a port that cannot be bound; a bad TLS identity says itself
    // what is wrong.
    const bool listening = error.rfind("cannot listen on", 0) == 0;
    nbdkit_error("%s%s", error.c_str(), listening ? ListenAdvice(error, port).c_str() : "");
    return -1;
  }
  if (!tls && !IsLoopback(host)) {
    Log::Notice("warning: the library's port on " + host +
                " is reachable beyond this machine without TLS: passwords and "
                "drives cross the network in the clear; give tls-cert= and tls-key= "
                "(mirrane-device --tls-cert, --tls-key)");
  }
  if (!options->portsFile.empty()) {
    const std::string library = mirrane::base::JoinHostPort(app->listenHost(), app->devicePort());
    if (!mirrane::device::WritePortsFile(options->portsFile, library, options->nbdUri, &error)) {
      nbdkit_error("%s", error.c_str());
      return -1;
    }
  }
  Log::Notice("NBD exports (drive1, drive2 as the library announces them)" +
              (options->nbdUri.empty() ? std::string() : " on " + options->nbdUri));
  return 0;
}

void Cleanup() {
  if (options != nullptr && !options->portsFile.empty()) {
    mirrane::device::RemovePortsFile(options->portsFile);
  }
  const std::shared_ptr<DeviceApp> app = running.Get();
  if (!app) return;
  Log::Notice("stopping");
  app->Stop();
  Log::Notice("stopped");
}

// A description says what a connection may do: a writable drive is read-only under nbdkit -r
// or for a client that asked for read-only.
std::string AsServed(std::string description, bool readOnly) {
  constexpr std::string_view kWritable = ", writable";
  if (readOnly && description.ends_with(kWritable)) {
    description.resize(description.size() - kWritable.size());
    description += ", read-only";
  }
  return description;
}

int ListExports(int readOnly, int, nbdkit_exports* exports) {
  const std::shared_ptr<DeviceApp> app = running.Get();
  if (!app) return 0;
  for (const auto& [name, description] : app->Exports()) {
    if (nbdkit_add_export(exports, name.c_str(), AsServed(description, readOnly != 0).c_str()) ==
        -1) {
      return -1;
    }
  }
  return 0;
}

const char* DefaultExport(int, int) {
  if (const std::shared_ptr<DeviceApp> app = running.Get()) {
    const auto exports = app->Exports();
    if (!exports.empty()) return nbdkit_strdup_intern(exports.front().first.c_str());
  }
  return "drive1";
}

void* Open(int readOnly) {
  std::string name = nbdkit_export_name();
  if (name.empty()) name = DefaultExport(0, 0);
  const std::shared_ptr<DeviceApp> app = running.Get();
  std::shared_ptr<DriveExport> drive = app ? app->Find(name) : nullptr;
  if (!drive) {
    // Any client may ask for any name as often as it likes: the name is escaped and cut, and a
    // flood of refusals is summed up.
    Log::Limited(
        "NBD connections refused", true,
        "no export \"" + Log::Printable(name) + "\": the library does not share that drive now");
    return nullptr;
  }
  return new Connection{std::move(drive), readOnly != 0};
}

void Close(void* handle) {
  delete static_cast<Connection*>(handle);
}

DriveExport& DriveOf(void* handle) {
  return *static_cast<Connection*>(handle)->drive;
}

const char* ExportDescription(void* handle) {
  return nbdkit_strdup_intern(
      AsServed(DriveOf(handle).description(), static_cast<Connection*>(handle)->readOnly).c_str());
}

int64_t GetSize(void* handle) {
  return static_cast<int64_t>(DriveOf(handle).size());
}

int CanWrite(void* handle) {
  return DriveOf(handle).writable() ? 1 : 0;
}

// Every connection of an export goes through the same connection of the library, and a write
// is answered once the library wrote it: what one NBD connection wrote, all of them read.
int CanMultiConn(void*) {
  return 1;
}

int CanFlush(void*) {
  return 1;
}

// Failures of all exports, paced (see ErrorPacing).
mirrane::device::ErrorPacing failurePacing;

int Answer(int error) {
  if (error == 0) return 0;
  failurePacing.BeforeFailure();
  nbdkit_set_error(error);
  return -1;
}

int Pread(void* handle, void* buffer, uint32_t count, uint64_t offset, uint32_t) {
  return Answer(DriveOf(handle).Read(buffer, count, offset));
}

int Pwrite(void* handle, const void* buffer, uint32_t count, uint64_t offset, uint32_t) {
  return Answer(DriveOf(handle).Write(buffer, count, offset));
}

// Writes reach the library before they are answered; there is nothing to flush.
int Flush(void*, uint32_t) {
  return 0;
}

// nbdkit mirrane --help: the parameters, with the device's defaults (device_defaults.h).
const char* ConfigHelp() {
  using mirrane::device::DefaultText;
  const auto d = [](std::string_view text) { return std::string(text); };
  static const std::string help =
      "listen=[ADDR]:PORT       address for the library (default " + d(DefaultText("listen")) +
      ")\n"
      "tls-cert=FILE            TLS certificate (PEM) for the library; needs tls-key\n"
      "tls-key=FILE             TLS private key (PEM)\n"
      "users=FILE               users, one NAME:HASH line each (mirrane-device hash-password)\n"
      "user=NAME                a single user, with password=+FILE or password=-FD\n"
      "protocol=1.01|1.02       protocol version offered (default " +
      d(DefaultText("protocol")) +
      ")\n"
      "refuse-write=true        refuse drives that ask for write support, at the handshake\n"
      "                         and in every later announcement\n"
      "wait=SECONDS             how long an export waits for a lost library to come back\n"
      "                         with the same medium (default " +
      d(DefaultText("wait")) +
      "; 0: it goes at once)\n"
      "request-wait=SECONDS     how long each request waits for it (default " +
      d(DefaultText("request-wait")) +
      ")\n"
      "dead-peer=SECONDS        a silent library counts as lost after about this long\n"
      "                         (default " +
      d(DefaultText("dead-peer")) +
      "; 0: the system's limits, no pings)\n"
      "verbose=true             log protocol events\n"
      "read-ahead=SIZE          read ahead of one drive at most (default " +
      d(DefaultText("read-ahead")) +
      "; 0: off)\n"
      "read-ahead-device=SIZE   read ahead of all drives together at most (default " +
      d(DefaultText("read-ahead-device")) +
      ")\n"
      "ports-file=FILE          once listening, write library=HOST:PORT (and nbd=URI) to FILE\n"
      "nbd-uri=URI              where nbdkit serves, for the log and the ports file\n"
      "handshake-timeout=SECS   longest time for a whole handshake (default " +
      d(DefaultText("handshake-timeout")) +
      ")\n"
      "request-timeout=SECS     longest wait for the library's reply; then its connection\n"
      "                         is closed and its exports go (default " +
      d(DefaultText("request-timeout")) +
      ")\n"
      "max-handshakes=N         connections in their handshake at once (default " +
      d(DefaultText("max-handshakes")) +
      ")\n"
      "max-handshakes-per-network=N   of them from one /24 or /64 (default " +
      d(DefaultText("max-handshakes-per-network")) +
      ")\n"
      "max-handshakes-per-address=N   of them from one address (default " +
      d(DefaultText("max-handshakes-per-address")) +
      ")\n"
      "handshake-rate=N         handshakes one address may start a second, after a burst\n"
      "                         of twice the above (default " +
      d(DefaultText("handshake-rate")) +
      "; 0: no bound)\n"
      "login-checks=N           password checks at once (default " +
      d(DefaultText("login-checks")) +
      ")\n"
      "lockout-failures=N       failed logins in a row that lock an address out (default " +
      d(DefaultText("lockout-failures")) +
      ")\n"
      "lockout-time=SECS        for how long (default " +
      d(DefaultText("lockout-time")) + ")";
  return help.c_str();
}

nbdkit_plugin MakePlugin() {
  nbdkit_plugin plugin{};
  plugin.name = "mirrane";
  plugin.longname = "Mirrane reference device";
  plugin.version = MIRRANE_VERSION_STRING;
  plugin.description = "exports the drives that the Mirrane library shares";
  plugin.load = Load;
  plugin.unload = Unload;
  plugin.config = Config;
  plugin.config_complete = ConfigComplete;
  plugin.config_help = ConfigHelp();
  plugin.open = Open;
  plugin.close = Close;
  plugin.get_size = GetSize;
  plugin.can_write = CanWrite;
  plugin.can_flush = CanFlush;
  plugin.pread = Pread;
  plugin.pwrite = Pwrite;
  plugin.flush = Flush;
  plugin.can_multi_conn = CanMultiConn;
  plugin.after_fork = AfterFork;
  plugin.cleanup = Cleanup;
  plugin.list_exports = ListExports;
  plugin.default_export = DefaultExport;
  plugin.export_description = ExportDescription;
  plugin.errno_is_preserved = 0;
  return plugin;
}

nbdkit_plugin plugin = MakePlugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
