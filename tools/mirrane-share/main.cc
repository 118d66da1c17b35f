// mirrane-share: shares a local drive or an image file with a remote device from a terminal,
// lists the drives that can be shared, and copies a drive into an image file. It uses nothing
// but the library's public API.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "advice.h"
#include "base/host_port.h"
#include "base/secret.h"
#include "console.h"
#include "disc_set.h"
#include "drive_facts.h"
#include "drive_list.h"
#include "exit_status.h"
#include "greeting.h"
#include "image_facts.h"
#include "medium_watch.h"
#include "mirrane/mirrane.h"
#include "mirrane/version.h"
#include "options.h"
#include "progress.h"
#include "share_link.h"
#include "system_text.h"

namespace mirrane::share {
namespace {

// How often the live status line and the copy's progress line are rewritten.
constexpr int kStatusRefreshMilliseconds = 1000;
constexpr int kProgressRefreshMilliseconds = 200;
// How long Ctrl-C waits for the shares to close before the process ends without them.
constexpr int kStopMilliseconds = 2500;

std::atomic<bool> interrupted{false};

// A failure of the library: what failed, then its message and result code; `advice` (the
// cause and the next step) comes first when there is one. A drive that cannot be opened is
// told by its cause alone: the library's text names the privileges of another system.
int Failure(const std::string& what, int code, const std::string& advice = {}) {
  if (!advice.empty() && code == MIRRANE_E_CANNOT_OPEN_DRIVE) {
    Say(stderr, "mirrane-share: %s: %s (result %d)\n", what.c_str(), advice.c_str(), code);
  } else if (advice.empty()) {
    Say(stderr, "mirrane-share: %s: %s (result %d)\n", what.c_str(), LibraryMessage(code).c_str(),
        code);
  } else {
    Say(stderr, "mirrane-share: %s: %s\n  library: %s (result %d)\n", what.c_str(), advice.c_str(),
        LibraryMessage(code).c_str(), code);
  }
  return exit_status::OfResult(code);
}

int Problem(const std::string& message, int status) {
  Say(stderr, "mirrane-share: %s\n", message.c_str());
  return status;
}

// Asks a yes/no question on the terminal; `onEnter` is the answer of an empty line. Without a
// terminal nobody is asked and the answer is `unattended`.
bool Confirm(const std::string& question, bool onEnter, bool unattended) {
  if (!InputIsTerminal()) return unattended;
  Say(stderr, "%s [%s] ", question.c_str(), onEnter ? "Y/n" : "y/N");
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  if (answer.empty()) return onEnter;
  char first = static_cast<char>(std::tolower(static_cast<unsigned char>(answer[0])));
  return first == 'y';
}

// How the library's questions (the lock question) are answered: yes with --yes or once the
// user allowed writing to a mounted drive; while the device may write, no by default.
struct QuestionAnswers {
  bool assumeYes = false;
  bool writing = false;
};
QuestionAnswers questionAnswers;

int MIRRANE_CALL AskQuestion(void* user, const wchar_t* text, const wchar_t* caption) {
  const QuestionAnswers& answers = *static_cast<QuestionAnswers*>(user);
  if (answers.assumeYes) return 1;
  std::string question = TextOf(caption);
  if (!question.empty()) question += ": ";
  question += TextOf(text);
  return Confirm(question, !answers.writing, !answers.writing) ? 1 : 0;
}

// The library, started for the life of the command.
class Library {
 public:
  Library() : result_(CDExtractionInitLibrary(1, 1)) {}
  ~Library() {
    if (result_ >= 0) CDExtractionCleanupLibrary();
  }
  int result() const { return result_; }

 private:
  int result_;
};

// The block size of an image served as `kind`.
uint64_t BlockSizeOf(int kind) {
  return kind == MIRRANE_KIND_CDROM ? 2048 : 512;
}

// An enumeration entry: an enumerated drive (with the enumeration that owns it) or an image.
class Entry {
 public:
  ~Entry() {
    if (image_ != nullptr) CDExtractionReleaseRedirectableObject(image_);
    if (list_ != nullptr) CDExtractionReleaseDriveEnumeration(list_);
  }
  bool OpenImage(const std::string& path, int kind, std::string* error,
                 const std::string& format = "auto") {
    if (!(*error = ImageProblem(path, BlockSizeOf(kind))).empty()) return false;
    image_ = CreateImageWithFormat(path, kind, format);
    if (image_ == nullptr) {
      // The file may have changed since it was looked at; otherwise the library refused it.
      *error = ImageProblem(path);
      if (error->empty()) *error = "the library does not accept the image " + path;
    }
    entry_ = image_;
    name_ = DisplayName(path);  // a URL's password is never shown
    return entry_ != nullptr;
  }
  bool FindDrive(const std::string& given, std::string* error) {
    std::string name = given;
    if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
    list_ = CDExtractionEnumerateDrives();
    std::vector<std::string> names;
    for (RedirectableObject** at = list_; at != nullptr && *at != nullptr; ++at) {
      std::string text = EntryName(*at);
      names.push_back(text);
      if (Same(text, name)) entry_ = *at;
    }
    if (entry_ == nullptr) {
      *error = "no drive named \"" + name + "\"";
      std::error_code failed;
      if (std::filesystem::is_regular_file(PathOf(given), failed)) {
        // An image file given where a drive goes.
        *error += "; " + given + " is a file: give an image file with --image " + given;
        return false;
      }
      if (names.empty()) {
        *error += "; no drive can be shared here (try --image FILE)";
      } else {
        *error += "; drives: ";
        for (size_t i = 0; i < names.size(); ++i) *error += (i ? ", " : "") + names[i];
      }
      return false;
    }
    name_ = name;
    drive_ = true;
    return true;
  }
  RedirectableObject* get() const { return entry_; }
  const std::string& name() const { return name_; }
  bool isDrive() const { return drive_; }
  int kind() const { return CDExtractionGetRedirectableObjectType(entry_); }

 private:
  static bool Same(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }

  RedirectableObject** list_ = nullptr;
  RedirectableObject* image_ = nullptr;
  RedirectableObject* entry_ = nullptr;
  std::string name_;
  bool drive_ = false;
};

bool OpenEntry(const Options& options, Entry* entry, int* status) {
  // The discs that come later are there before sharing starts.
  for (size_t i = 1; i < options.images.size(); ++i) {
    const std::string problem = ImageProblem(options.images[i], BlockSizeOf(options.imageKind));
    if (!problem.empty()) {
      *status = Problem(problem, exit_status::kLocalDrive);
      return false;
    }
  }
  std::string error;
  bool found = options.image.empty()
                   ? entry->FindDrive(options.drive, &error)
                   : entry->OpenImage(options.image, options.imageKind, &error, options.format);
  if (!found) *status = Problem(error, exit_status::kLocalDrive);
  return found;
}

// What an image is, as a share would serve it; false with the exit status when it cannot be.
bool LearnImage(const Entry& entry, bool write, MirraneImageFacts* facts, int* status) {
  const int result = CDExtractionGetImageFacts(entry.get(), write ? 1 : 0, facts);
  if (result == 0) return true;
  *status = Problem(ImageFactsProblem(entry.name(), *facts, result), exit_status::kLocalDrive);
  return false;
}

int ListImage(const Options& options) {
  Entry entry;
  int status = 0;
  MirraneImageFacts facts{};
  if (!OpenEntry(options, &entry, &status) || !LearnImage(entry, false, &facts, &status)) {
    return status;
  }
  Write(stdout, options.json ? ImageJson(entry.name(), facts) : ImageTable(entry.name(), facts));
  return exit_status::kSuccess;
}

int List(const Options& options) {
  if (!options.image.empty()) return ListImage(options);
  const std::vector<DriveRow> rows = ListDrives();
  Write(stdout, options.json ? DriveJson(rows) : DriveTable(rows));
  return exit_status::kSuccess;
}

// MIRRANE_PASSWORD, taken out of the environment at start, before any program is started.
struct EnvironmentPassword {
  bool given = false;
  std::string value;
};
EnvironmentPassword environmentPassword;

bool ReadPassword(const Options& options, std::string* password, int* status) {
  if (options.passwordFile == "-") {
    // Standard input: its first line, without echo on a terminal.
    const bool read =
        InputIsTerminal()
            ? ReadHiddenLine("Password for " + options.user + "@" + options.host + ": ", password)
            : static_cast<bool>(std::getline(std::cin, *password));
    if (!read) {
      *status = Problem("no password on standard input (--password-file -)", exit_status::kUsage);
      return false;
    }
    if (!password->empty() && password->back() == '\r') password->pop_back();
    return true;
  }
  if (!options.passwordFile.empty()) {
    std::ifstream in(PathOf(options.passwordFile), std::ios::binary);
    if (!in) {
      *status =
          Problem("cannot read the password file " + options.passwordFile, exit_status::kUsage);
      return false;
    }
    std::getline(in, *password);
    if (!password->empty() && password->back() == '\r') password->pop_back();
    return true;
  }
  if (environmentPassword.given) {
    *password = environmentPassword.value;
    return true;
  }
  if (InputIsTerminal()) {
    if (ReadHiddenLine("Password for " + options.user + "@" + options.host + ": ", password)) {
      return true;
    }
  }
  *status =
      Problem("no password: use --password-file FILE or MIRRANE_PASSWORD, or run on a terminal",
              exit_status::kUsage);
  return false;
}

// Keeps what several threads write to the terminal apart: the links' messages and the live line.
std::mutex outputLock;

// The largest CA file the library takes.
constexpr size_t kLargestCaFile = 4u << 20;

// Reads the CA file of --ca-file, once: a file that can be read only once (a pipe, as
// <(cat ca.pem) gives) serves every connection of the share. False with the message told.
bool ReadCaFile(const Options& options, std::string* pem, int* status) {
  if (options.caFile.empty()) return true;
  const std::filesystem::path path = PathOf(options.caFile);
  std::error_code failed;
  std::string why;
  if (!std::filesystem::exists(path, failed)) {
    why = "it does not exist";
  } else if (std::filesystem::is_directory(path, failed)) {
    why = "it is a directory";
  }
  std::ifstream in;
  if (why.empty()) {
    errno = 0;
    in.open(path, std::ios::binary);
    if (!in) why = std::error_code(errno != 0 ? errno : EACCES, std::generic_category()).message();
  }
  if (!why.empty()) {
    *status =
        Problem("cannot read the CA file " + options.caFile + ": " + why, exit_status::kUsage);
    return false;
  }
  pem->clear();
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    pem->append(buffer, static_cast<size_t>(in.gcount()));
    if (pem->size() > kLargestCaFile) {
      *status =
          Problem("the CA file " + options.caFile + " is larger than 4 MiB", exit_status::kUsage);
      return false;
    }
  }
  return true;
}

int ApplyTrust(const Options& options, const std::string& caPem, ExtractionContext* context,
               const std::string& pin) {
  if (!options.caFile.empty()) {
    if (CDExtractionSetTrustedCAPem(context, caPem.data(), caPem.size()) != 0) {
      return Problem("no readable CA certificate in " + options.caFile +
                         ": it holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)",
                     exit_status::kUsage);
    }
  }
  if (!pin.empty() && CDExtractionPinCertificateA(context, pin.c_str()) != 0) {
    return Problem("--pin needs a SHA-256 fingerprint of 64 hex digits", exit_status::kUsage);
  }
  if (options.insecure) CDExtractionAllowUnverifiedDevice(context, 1);
  return 0;
}

// --ca-file and --pin, tried on a context of their own before any device is connected.
int CheckTrust(const Options& options, const std::string& caPem) {
  if (!options.secure) return 0;
  ExtractionContext* context = CDExtractionInit();
  if (context == nullptr) {
    return Problem("the library cannot create a connection context", exit_status::kRefused);
  }
  const int status = ApplyTrust(options, caPem, context, options.pin);
  CDExtractionCleanup(context);
  return status;
}

std::string Grouped(const std::string& fingerprint) {
  std::string out;
  for (size_t i = 0; i < fingerprint.size(); i += 2) {
    if (i > 0) out += ':';
    out += fingerprint.substr(i, 2);
  }
  return out;
}

// Whether the share may write: never to a CD-ROM, and only when the user confirms it (or
// --yes does). False when writing was asked for but not confirmed.
bool DecideWriting(const Options& options, const Entry& entry, bool* write) {
  *write = options.write;
  if (*write && entry.kind() == MIRRANE_KIND_CDROM) {
    Say(stderr, "mirrane-share: a CD-ROM is never written; sharing read-only\n");
    *write = false;
  }
  return !*write || options.assumeYes ||
         Confirm("The device will be able to write to " + entry.name() +
                     " and may change or destroy its data. Allow writing?",
                 false, true);
}

// A mounted drive: written, the file system in use there would change under the host, so writing
// needs --yes or a yes on a terminal (no by default); read, it may change under the device.
// False when writing was not confirmed; `where` then names the mount points.
bool DecideMounted(const Options& options, const Entry& entry, bool write, std::string* where) {
  if (!entry.isDrive()) return true;
  const std::vector<std::string> mounts = ReadDriveFacts(entry.name()).mountPoints;
  if (mounts.empty()) return true;
  for (const std::string& mount : mounts) *where += (where->empty() ? "" : ", ") + mount;
  if (!write) {
    Say(stderr,
        "mirrane-share: warning: %s is mounted on %s: the device may read a file system that "
        "changes under it\n",
        entry.name().c_str(), where->c_str());
    return true;
  }
  if (!options.assumeYes &&
      !Confirm(entry.name() + " is mounted on " + *where +
                   ": the device's writes would destroy the file system in use there. Share "
                   "it with write support anyway?",
               false, false)) {
    return false;
  }
  questionAnswers.assumeYes = true;  // the lock question that follows asks the same
  return true;
}

// Shows the fingerprint of a certificate that cannot be verified and asks whether to trust it;
// on yes, `pin` is that fingerprint.
bool TrustUnverifiedCertificate(const DeviceAddress& device, ExtractionContext* context,
                                std::string* pin) {
  const char* seen = CDExtractionGetDeviceCertificateFingerprintA(context);
  std::string fingerprint = seen != nullptr ? seen : "";
  if (fingerprint.empty()) return false;
  const std::string problem = CertificateProblemText(context);
  Say(stderr,
      "The certificate of %s cannot be verified%s%s%s.\n"
      "Its SHA-256 fingerprint is\n  %s\n",
      device.host.c_str(), problem.empty() ? "" : " (", problem.c_str(), problem.empty() ? "" : ")",
      Grouped(fingerprint).c_str());
  if (!Confirm("Is this the certificate of your device? Connect anyway?", false, false)) {
    return false;
  }
  Say(stderr, "(next time: --pin %s)\n", fingerprint.c_str());
  *pin = fingerprint;
  return true;
}

std::string DeviceName(const DeviceAddress& device) {
  return base::JoinHostPort(device.host, static_cast<std::uint16_t>(device.port));
}

// Reports a failed connection with its cause and the next step; the exit status follows the
// result code.
int ConnectionFailure(const Options& options, const DeviceAddress& device, const Entry& entry,
                      ExtractionContext* context, int result, double seconds) {
  ConnectFailure failure;
  failure.host = device.host;
  failure.port = device.port;
  failure.secure = options.secure;
  failure.result = result;
  failure.seconds = seconds;
  if (context != nullptr) {
    failure.cause = CDExtractionGetConnectFailure(context);
    failure.certificateProblem = CDExtractionGetCertificateProblem(context);
    failure.certificateText = CertificateProblemText(context);
    const char* seen = CDExtractionGetDeviceCertificateFingerprintA(context);
    failure.fingerprint = seen != nullptr ? seen : "";
  }
  if (entry.isDrive()) {
    failure.driveProblem = DriveOpenProblem(entry.name());
  } else if (IsImageUrl(entry.name())) {
    // The image was read when the share started (LearnImage): it has gone away since.
    failure.driveProblem = "cannot read the image at " + entry.name() +
                           " any more: it could be read when the share started; the server has "
                           "stopped answering or no longer has it\n  next: check the server";
  }
  if (options.secure) failure.pin = options.pin;
  failure.virtualDrive = options.virtualDrive;
  if (result == MIRRANE_E_DEVICE_NOT_SUPPORTED || result == MIRRANE_E_PROTOCOL_ERROR ||
      result == MIRRANE_E_SSL_NOT_AVAILABLE) {
    failure.greeting = PeekGreeting(device.host, device.port);
  }
  Failure("cannot share " + entry.name() + " with " + DeviceName(device), result,
          ConnectAdvice(failure));
  return ConnectExitStatus(failure);
}

// What every link of a share connects with: the drive or the disc that is in, the device's
// credentials and the settings of the command line.
class ShareSettings {
 public:
  ShareSettings(const Options& options, const Entry& entry, bool write, std::string password,
                std::string caPem, std::vector<RedirectableObject*> discs)
      : options_(options),
        entry_(entry),
        write_(write),
        password_(std::move(password)),
        caPem_(std::move(caPem)),
        discs_(std::move(discs)) {}
  ~ShareSettings() { base::Wipe(password_); }

  const Options& options() const { return options_; }
  const Entry& entry() const { return entry_; }
  bool write() const { return write_; }
  // The entry of the disc that is in now: a connection that comes back announces it again.
  RedirectableObject* current() const { return discs_[currentDisc_.load() % discs_.size()]; }
  void SetCurrentDisc(size_t index) { currentDisc_.store(index); }

  // Connects `*context` (made when null) to `device`. On the first attempt of a lone device on a
  // terminal, an unverified certificate is shown and, once the user trusts it, pinned for the
  // attempts that follow.
  int Connect(const DeviceAddress& device, bool mayAsk, std::string* pin, double* seconds,
              ExtractionContext** context, MirraneWindow target, bool first) const {
    for (int attempt = 0;; ++attempt) {
      if (*context == nullptr) *context = CDExtractionInit();
      if (*context == nullptr) return MIRRANE_E_CANNOT_INITIALISE;
      CDExtractionSetDeadPeerTimeout(*context, options_.deadPeerSeconds);
      CDExtractionSetTcpBbr(*context, options_.tcpBbr ? 1 : 0);
      if (options_.secure && ApplyTrust(options_, caPem_, *context, *pin) != 0) {
        return MIRRANE_E_INVALID_ARGUMENT;
      }
      const Clock::time_point start = Clock::now();
      const int result =
          EstablishConnection(*context, device.host, device.port, options_.secure, options_.user,
                              password_, options_.virtualDrive - 1, current(), write_, target);
      *seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (result == 0 && options_.verbose) TellCongestionControl(device, *context);
      if (result != MIRRANE_E_CERTIFICATE_NOT_VERIFIED || !first || attempt > 0 || !mayAsk ||
          options_.assumeYes || !InputIsTerminal() ||
          !TrustUnverifiedCertificate(device, *context, pin)) {
        return result;
      }
      CDExtractionCloseConnection(*context);
      CDExtractionCleanup(*context);
      *context = nullptr;
    }
  }

 private:
  static void TellCongestionControl(const DeviceAddress& device, ExtractionContext* context) {
    char name[32];
    if (CDExtractionGetTcpCongestionControlA(context, name, sizeof(name)) == 0) {
      Say(stderr, "mirrane-share: %s:%d: TCP congestion control %s\n", device.host.c_str(),
          device.port, name);
    }
  }

  const Options& options_;
  const Entry& entry_;
  const bool write_;
  std::string password_;     // kept for the connections that come back; wiped at the end
  const std::string caPem_;  // the CA file of --ca-file, read once
  const std::vector<RedirectableObject*> discs_;
  std::atomic<size_t> currentDisc_{0};
};

// The live line of a share on a terminal: requests and bytes so far and the current rate, and
// the devices that are away, rewritten about once a second.
class StatusLine {
 public:
  explicit StatusLine(bool live) : live_(live), lastTime_(Clock::now()) {}

  bool live() const { return live_; }

  void Update(const std::vector<std::unique_ptr<ShareLink>>& links) {
    if (!live_) return;
    std::lock_guard<std::mutex> hold(outputLock);
    MirraneStatistics now{};
    int away = 0;
    std::string awayText;
    bool connecting = false;
    Clock::time_point retryAt{};
    for (const auto& link : links) {
      const ShareLink::Snapshot snapshot = link->snapshot();
      now.readRequests += snapshot.statistics.readRequests;
      now.writeRequests += snapshot.statistics.writeRequests;
      now.bytesRead += snapshot.statistics.bytesRead;
      now.bytesWritten += snapshot.statistics.bytesWritten;
      if (snapshot.state == ShareLink::State::kLost ||
          snapshot.state == ShareLink::State::kConnecting) {
        if (++away == 1) {
          awayText = link->name();
          connecting = snapshot.state == ShareLink::State::kConnecting;
          retryAt = snapshot.retryAt;
        }
      }
    }
    const Clock::time_point time = Clock::now();
    const double seconds = std::chrono::duration<double>(time - lastTime_).count();
    if (seconds < 0.9) return;
    const double moved = static_cast<double>(now.bytesRead - last_.bytesRead + now.bytesWritten -
                                             last_.bytesWritten);
    char line[256];
    std::snprintf(line, sizeof line, "%llu reads, %llu writes | read %s, written %s | %s",
                  static_cast<unsigned long long>(now.readRequests),
                  static_cast<unsigned long long>(now.writeRequests),
                  Bytes(static_cast<double>(now.bytesRead)).c_str(),
                  Bytes(static_cast<double>(now.bytesWritten)).c_str(),
                  Rate(moved, seconds).c_str());
    std::string text = line;
    if (away == 1) {
      const double wait = std::chrono::duration<double>(retryAt - time).count();
      char retry[64];
      std::snprintf(retry, sizeof retry, "; trying again in %.0f s", std::max(wait, 0.0));
      text += connecting ? " | connecting to " + awayText : " | lost " + awayText + retry;
    } else if (away > 1) {
      text += " | " + std::to_string(away) + " devices lost, reconnecting";
    }
    if (links.size() > 1) {
      text += " | " + std::to_string(links.size() - static_cast<size_t>(away)) + "/" +
              std::to_string(links.size()) + " devices";
    }
    if (!note_.empty()) text += " | " + note_;
    const size_t columns = static_cast<size_t>(std::max(20, TerminalColumns() - 1));
    if (text.size() > columns) text.resize(columns);
    Say(stderr, "\r%-*s", static_cast<int>(columns), text.c_str());
    std::fflush(stderr);
    last_ = now;
    lastTime_ = time;
  }

  // A line of its own above the live line, which the next update writes again.
  void Tell(const std::string& message) {
    std::lock_guard<std::mutex> hold(outputLock);
    if (live_) Say(stderr, "\r%-*s\r", std::max(20, TerminalColumns() - 1), "");
    Say(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    lastTime_ = Clock::time_point{};
  }

  // Empties the line for a message that follows; the caller holds outputLock.
  void ClearLocked() {
    if (live_) Say(stderr, "\r%-*s\r", std::max(20, TerminalColumns() - 1), "");
    lastTime_ = Clock::time_point{};
  }

  // A state that the line carries until it is cleared (an image's source that is away).
  void SetNote(const std::string& note) {
    std::lock_guard<std::mutex> hold(outputLock);
    note_ = note;
  }

  // Ends the line, so that what follows starts on a line of its own.
  void Finish() {
    if (live_) Say(stderr, "\n");
  }

 private:
  const bool live_;
  Clock::time_point lastTime_;
  MirraneStatistics last_{};
  std::string note_;
};

// The closing line of a share: who ended it, how long it took and what it moved.
void PrintSummary(bool byUser, double seconds, const MirraneStatistics& total,
                  uint64_t failedRequests, int losses) {
  const std::string failures = failedRequests == 0
                                   ? ""
                                   : ", " + std::to_string(failedRequests) + " of the " +
                                         std::to_string(total.readRequests + total.writeRequests) +
                                         " requests failed";
  const std::string lost = losses == 0 ? ""
                                       : "; the connection was lost " + std::to_string(losses) +
                                             (losses > 1 ? " times" : " time");
  Say(stderr,
      "%s after %.1f s: %llu read requests (%s), %llu write requests (%s)%s, %s on "
      "average%s.\n",
      byUser ? "Closed" : "The device ended the connection", seconds,
      static_cast<unsigned long long>(total.readRequests),
      Bytes(static_cast<double>(total.bytesRead)).c_str(),
      static_cast<unsigned long long>(total.writeRequests),
      Bytes(static_cast<double>(total.bytesWritten)).c_str(), failures.c_str(),
      Rate(static_cast<double>(total.bytesRead + total.bytesWritten), seconds).c_str(),
      lost.c_str());
}

// Puts in the next disc of the set on every device that is connected, and says which disc is in.
// A device that is away gets the disc that is in when it comes back. False when a device can
// never change the medium.
bool PutInNextDisc(const std::vector<std::unique_ptr<ShareLink>>& links, DiscSet* discs,
                   ShareSettings* settings, StatusLine* status) {
  const std::string next = discs->next();
  int failed = 0;
  int changed = 0;
  for (const auto& link : links) {
    link->WithServingContext([&](ExtractionContext* context) {
      const int result = discs->PutNextOn(context);
      if (result != 0) {
        failed = result;
      } else {
        ++changed;
      }
    });
  }
  if (changed > 0 || failed == 0) {
    discs->Advance();
    settings->SetCurrentDisc(discs->current());
  }
  if (failed != 0) {
    std::lock_guard<std::mutex> hold(outputLock);
    status->ClearLocked();
    Failure("cannot put in " + next, failed, DiscChangeAdvice(failed, next));
  }
  status->Tell((changed > 0 || failed == 0 ? "In now: " : "Still in: ") + discs->Describe() + ".");
  return failed != MIRRANE_E_DEVICE_NOT_SUPPORTED;
}

// Serves the devices until the user interrupts or every link has ended; a multi-disc set moves
// to its next disc on request. The exit status of the first link that failed, else success.
int Serve(const Options& options, const std::vector<std::unique_ptr<ShareLink>>& links,
          DiscSet* discs, ShareSettings* settings, StatusLine* status) {
  bool changing = discs->size() > 1;
  const Clock::time_point start = Clock::now();
  // Woken at once by Ctrl-C, a link's change and a request for the next disc; the time-out only
  // brings the status line up to date.
  // Drives only: an image's medium changes on request (the next disc), never by itself. Each
  // connection of a link has its own watch.
  std::vector<std::unique_ptr<MediumWatch>> watches(links.size());
  std::vector<int> watchedLosses(links.size(), -1);
  // An image's source behind a connection is followed through its drops, link by link.
  std::vector<SourceWatch> sources(links.size(), SourceWatch(settings->entry().name()));
  const int refresh = status->live() || !options.drive.empty() || !options.image.empty()
                          ? kStatusRefreshMilliseconds
                          : -1;
  bool announced = false;
  for (bool first = true;; first = false) {
    if (!first) WaitForEvents(refresh);
    PumpNotifications();
    if (interrupted.load()) break;
    size_t ended = 0;
    size_t serving = 0;
    for (const auto& link : links) {
      const ShareLink::State state = link->snapshot().state;
      ended += state == ShareLink::State::kEnded ? 1 : 0;
      serving += state == ShareLink::State::kServing ? 1 : 0;
    }
    if (ended == links.size()) break;
    if (changing && !announced && serving > 0) {
      announced = true;
      TakeNextDiscRequests();  // what came while connecting is no request for this disc
      const std::string hint = NextDiscRequestHint();
      status->Tell("In now: " + discs->Describe() + ". Next disc: " +
                   (hint.empty() ? "cannot be asked for without a console" : hint) + ".");
    }
    for (int requests = changing ? TakeNextDiscRequests() : 0; requests > 0; --requests) {
      if (!PutInNextDisc(links, discs, settings, status)) {
        changing = false;
        break;
      }
    }
    for (size_t i = 0; i < links.size() && !options.image.empty(); ++i) {
      std::string told;
      links[i]->WithServingContext(
          [&](ExtractionContext* context) { told = sources[i].Poll(context); });
      if (!told.empty()) status->Tell(told);
    }
    bool sourceAway = false;
    for (const SourceWatch& source : sources) sourceAway = sourceAway || source.away();
    status->SetNote(sourceAway ? "image source lost, reconnecting" : "");
    for (size_t i = 0; i < links.size() && !options.drive.empty(); ++i) {
      const int losses = links[i]->snapshot().losses;
      std::string change;
      links[i]->WithServingContext([&](ExtractionContext* context) {
        if (!watches[i] || watchedLosses[i] != losses) {
          watches[i] = std::make_unique<MediumWatch>(context, options.drive);
          watchedLosses[i] = losses;
        }
        change = watches[i]->Poll();
      });
      if (!change.empty()) status->Tell(change);
    }
    status->Update(links);
  }
  bool byUser = interrupted.load();
  // What the image's source cost up to the end is counted before the links close.
  for (size_t i = 0; i < links.size() && !options.image.empty(); ++i) {
    links[i]->WithServingContext([&](ExtractionContext* context) { sources[i].Poll(context); });
  }
  for (const auto& link : links) link->Stop();
  // A link inside an attempt to connect ends when the attempt's time limit does; the user who
  // pressed Ctrl-C does not wait for it.
  bool stuck = false;
  const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(kStopMilliseconds);
  for (const auto& link : links) {
    const auto left =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now()));
    stuck = !link->Join(left) || stuck;
  }
  MirraneStatistics total{};
  uint64_t failedRequests = 0;
  int losses = 0;
  int failed = exit_status::kSuccess;
  // The devices that were never served, and the status of the first of them: its failure's, or
  // that of an interrupt that came while it was still being connected.
  std::string neverServed;
  int neverServedStatus = exit_status::kSuccess;
  bool served = false;
  for (const auto& link : links) {
    const ShareLink::Snapshot snapshot = link->snapshot();
    total.readRequests += snapshot.statistics.readRequests;
    total.writeRequests += snapshot.statistics.writeRequests;
    total.bytesRead += snapshot.statistics.bytesRead;
    total.bytesWritten += snapshot.statistics.bytesWritten;
    failedRequests += snapshot.failedRequests;
    losses += snapshot.losses;
    served = served || snapshot.served;
    const bool ended = snapshot.state == ShareLink::State::kEnded;
    if (failed == exit_status::kSuccess && ended && snapshot.exitStatus != exit_status::kSuccess) {
      failed = snapshot.exitStatus;
    }
    if (!snapshot.served) {
      neverServed += (neverServed.empty() ? "" : ", ") + link->name();
      if (neverServedStatus == exit_status::kSuccess) {
        neverServedStatus = ended && snapshot.exitStatus != exit_status::kSuccess
                                ? snapshot.exitStatus
                                : exit_status::kNothingShared;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  status->Finish();
  if (served) PrintSummary(byUser, seconds, total, failedRequests, losses);
  uint64_t sourceFailures = 0;
  for (const SourceWatch& source : sources) sourceFailures += source.failedTransfers();
  if (sourceFailures > 0) {
    // The device got errors for these: the share did not serve all it was asked.
    Say(stderr,
        "mirrane-share: %llu requests failed: the source of %s was away and did not come back "
        "in time\n",
        static_cast<unsigned long long>(sourceFailures), settings->entry().name().c_str());
    if (failed == exit_status::kSuccess) failed = exit_status::kLocalDrive;
    byUser = false;
  }
  int exitStatus = byUser ? exit_status::kSuccess : failed;
  if (!served) {
    // Nothing was shared: the interrupt, or else the failure that was told.
    exitStatus = byUser ? exit_status::kNothingShared : neverServedStatus;
    if (byUser) Say(stderr, "mirrane-share: interrupted before anything was shared\n");
  } else if (!neverServed.empty()) {
    Say(stderr, "mirrane-share: never shared with %s\n", neverServed.c_str());
    exitStatus = neverServedStatus;
  }
  if (stuck) {
    // The attempts still running hold contexts that are not given back in order; the process
    // ends without waiting for them.
    std::fflush(stderr);
    std::_Exit(exitStatus);
  }
  (void)options;
  return exitStatus;
}

bool ReadDevicesFile(Options* options, int* status) {
  if (options->devicesFile.empty()) return true;
  std::ifstream in(PathOf(options->devicesFile), std::ios::binary);
  if (!in) {
    *status = Problem("cannot read the devices file " + options->devicesFile, exit_status::kUsage);
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  if (!AddDeviceLines(text, options, &error)) {
    *status = Problem(options->devicesFile + ": " + error, exit_status::kUsage);
    return false;
  }
  if (options->devices.empty()) {
    *status = Problem("no device in " + options->devicesFile, exit_status::kUsage);
    return false;
  }
  return true;
}

int Share(Options options) {
  int status = 0;
  if (!ReadDevicesFile(&options, &status)) return status;
  const bool several = options.devices.size() > 1;
  if (several && options.write) {
    return Problem(
        "--write goes with one device: devices that write to one drive at once would "
        "destroy each other's data",
        exit_status::kUsage);
  }
  Entry entry;
  if (!OpenEntry(options, &entry, &status)) return status;
  MirraneImageFacts facts{};
  if (!entry.isDrive()) {
    // The image is looked at as it will be served, before the device sees anything.
    const bool mayWrite = options.write && entry.kind() != MIRRANE_KIND_CDROM;
    if (!LearnImage(entry, mayWrite, &facts, &status)) return status;
    if (mayWrite && facts.writable == 0) {
      return Problem(ReadOnlyProblem(entry.name(), facts), exit_status::kLocalDrive);
    }
  }
  bool write = false;
  if (!DecideWriting(options, entry, &write)) {
    return Problem("not shared: writing was not confirmed", exit_status::kRefused);
  }
  questionAnswers.writing = write;
  std::string mounts;
  if (!DecideMounted(options, entry, write, &mounts)) {
    return Problem("not shared: " + entry.name() + " is mounted on " + mounts +
                       "; unmount it, share it without --write, or confirm with --yes",
                   exit_status::kRefused);
  }
  std::string caPem;
  if (!ReadCaFile(options, &caPem, &status)) return status;
  if ((status = CheckTrust(options, caPem)) != 0) return status;
  std::string password;
  if (!ReadPassword(options, &password, &status)) return status;
  if (!options.secure) {
    Say(stderr,
        "mirrane-share: warning: without --secure the password crosses the network in the "
        "clear\n");
  }
  // The discs of a set, each an entry of its own that a returning connection can announce.
  std::vector<std::unique_ptr<Entry>> discEntries;
  std::vector<RedirectableObject*> discs{entry.get()};
  for (size_t i = 1; i < options.images.size(); ++i) {
    auto disc = std::make_unique<Entry>();
    std::string error;
    if (!disc->OpenImage(options.images[i], options.imageKind, &error, options.format)) {
      base::Wipe(password);
      return Problem(error, exit_status::kLocalDrive);
    }
    discs.push_back(disc->get());
    discEntries.push_back(std::move(disc));
  }
  ShareSettings settings(options, entry, write, std::move(password), std::move(caPem), discs);
  base::Wipe(password);

  CatchInterrupts(&interrupted);
  // From here on a request for the next disc no longer ends the process (SIGUSR1).
  if (options.images.size() > 1) WatchNextDiscRequests();
  StatusLine status_line(ErrorIsTerminal() && !options.quiet);
  ReconnectPolicy policy;
  policy.enabled = options.reconnect;
  policy.limit = std::chrono::milliseconds(options.reconnectForMs);
  if (several) {
    // The library opens the drive for each connection; an image is opened once per device.
    Say(stderr, "Sharing %s with %s devices, each on a connection of its own%s.\n",
        entry.name().c_str(), std::to_string(options.devices.size()).c_str(),
        entry.isDrive() ? "" : " (the image is opened once for each)");
  }
  std::vector<std::unique_ptr<ShareLink>> links;
  for (const DeviceAddress& device : options.devices) {
    auto pin = std::make_shared<std::string>(options.pin);
    auto seconds = std::make_shared<double>(0);
    const std::string name = DeviceName(device);
    ShareLink::Connector connect = [&settings, device, several, pin, seconds](
                                       ExtractionContext** context, MirraneWindow target,
                                       bool first) {
      return settings.Connect(device, !several, pin.get(), seconds.get(), context, target, first);
    };
    ShareLink::FailureReport report = [&options, &entry, &status_line, device, seconds](
                                          ExtractionContext* context, int result) {
      std::lock_guard<std::mutex> hold(outputLock);
      status_line.ClearLocked();
      return ConnectionFailure(options, device, entry, context, result, *seconds);
    };
    ShareLink::Teller tell = [&status_line](const std::string& line) { status_line.Tell(line); };
    links.push_back(std::make_unique<ShareLink>(name, policy, connect, report, tell));
  }
  for (const auto& link : links) link->Start();
  // The first connections: a lone device is told as today, several once they are all tried
  // (within --reconnect-for, a device still starting is tried again until it answers).
  for (;;) {
    bool pending = false;
    for (const auto& link : links) {
      const ShareLink::Snapshot snapshot = link->snapshot();
      pending = pending || (!snapshot.served && snapshot.state != ShareLink::State::kEnded);
    }
    if (!pending || interrupted.load()) break;
    WaitForEvents(100);
    PumpNotifications();
  }
  size_t connected = 0;
  std::string notServed;
  for (const auto& link : links) {
    const ShareLink::Snapshot snapshot = link->snapshot();
    connected += snapshot.served ? 1 : 0;
    if (!snapshot.served) notServed += (notServed.empty() ? "" : ", ") + link->name();
    if (!several && !snapshot.served && snapshot.state == ShareLink::State::kEnded) {
      return snapshot.exitStatus;
    }
  }
  if (connected > 0) {
    if (!entry.isDrive()) {
      const std::string padding = PaddingNotice(entry.name(), facts, write);
      if (!padding.empty()) status_line.Tell(padding);
    }
    const std::string drive = "virtual drive " + std::to_string(options.virtualDrive);
    const std::string what =
        !several ? " as " + drive + " of " + links.front()->name()
        : connected == links.size()
            ? " with " + std::to_string(links.size()) + " devices as their " + drive
            : " with " + std::to_string(connected) + " of " + std::to_string(links.size()) +
                  " devices (not with " + notServed + ") as their " + drive;
    status_line.Tell("Sharing " + entry.name() +
                     (entry.isDrive() ? "" : " (" + ImageSummary(facts) + ")") + what +
                     (options.secure ? " (TLS)" : "") + (write ? ", writable" : ", read-only") +
                     ". Ctrl-C ends.");
  }
  DiscSet discSet(options.images.empty() ? std::vector<std::string>{entry.name()} : options.images);
  return Serve(options, links, &discSet, &settings, &status_line);
}

// How far an image copy is, as the library tells it on the copying thread.
struct CopyProgress {
  std::atomic<uint64_t> copied{0};
  std::atomic<uint64_t> total{0};
};

int MIRRANE_CALL TellProgress(void* user, uint64_t copied, uint64_t total) {
  auto* progress = static_cast<CopyProgress*>(user);
  progress->copied.store(copied);
  progress->total.store(total);
  return interrupted.load() ? 1 : 0;
}

int Copy(const Options& options) {
  Entry entry;
  int status = 0;
  if (!OpenEntry(options, &entry, &status)) return status;
  // What is copied: the image file, or the drive's device (a path on POSIX systems alone).
  std::string source = options.image;
#ifndef _WIN32
  if (source.empty()) source = "/dev/" + entry.name();
#endif
  if (IsImageUrl(source)) source.clear();
  const std::string outputProblem = OutputProblem(options.output, source);
  if (!outputProblem.empty()) return Problem(outputProblem, exit_status::kLocalDrive);
  const std::filesystem::path output = PathOf(options.output);
  uint64_t total = 0;
  std::error_code failed;
  if (!options.image.empty()) {
    total = std::filesystem::file_size(PathOf(options.image), failed);
    if (failed) total = 0;
  } else {
    total = ReadDriveFacts(entry.name()).sizeBytes;
  }
  const uint64_t blockSize = entry.kind() == MIRRANE_KIND_CDROM ? 2048 : 512;
  // The library's limit L copies blocks 0 to L + 1; -1 copies block 0 alone.
  int blockLimit = 0;
  bool trimToLimit = false;
  if (options.limit == 1) {
    blockLimit = -1;
  } else if (options.limit == 2) {
    blockLimit = 1;  // three blocks, trimmed to two afterwards
    trimToLimit = true;
  } else if (options.limit > 2) {
    blockLimit = static_cast<int>(options.limit - 2);
  }
  if (options.limit > 0 && total > 0) {
    total = std::min<uint64_t>(total, static_cast<uint64_t>(options.limit) * blockSize);
  }

  CatchInterrupts(&interrupted);
  // The library tells how far it is; Ctrl-C cancels the copy through the same callback, and the
  // output is then as it was (the library replaces it only when the copy is complete).
  CopyProgress progress;
  std::atomic<bool> done{false};
  int result = 0;
  std::thread worker([&] {
    result = WriteImage(entry.get(), options.output, blockLimit, TellProgress, &progress);
    done.store(true);
    WakeWaiter();
  });
  const bool live = ErrorIsTerminal() && !options.quiet;
  const Clock::time_point start = Clock::now();
  while (!done.load()) {
    // Woken at once by the copy's end and by Ctrl-C; the time-out only redraws the progress.
    WaitForEvents(live ? kProgressRefreshMilliseconds : -1);
    if (!live || interrupted.load()) continue;
    const uint64_t told = progress.total.load();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const int columns = std::max(40, TerminalColumns() - 1);
    const std::string line =
        ProgressLine(progress.copied.load(), told > 0 ? told : total, seconds, columns);
    Say(stderr, "\r%-*s", columns, line.substr(0, static_cast<size_t>(columns)).c_str());
    std::fflush(stderr);
  }
  worker.join();
  if (live) Say(stderr, "\n");
  if (result == MIRRANE_E_COPY_CANCELLED) {
    Say(stderr, "mirrane-share: interrupted; %s is as it was\n", options.output.c_str());
    return exit_status::kInterrupted;
  }
  if (result != 0) {
    // A failure to write is the output's, not the drive's.
    std::string blame = OutputProblem(options.output, source);
    if (blame.empty() && entry.isDrive() &&
        (result == MIRRANE_E_CANNOT_OPEN_DRIVE || result == MIRRANE_E_LOCK_FAILED)) {
      blame = DriveOpenProblem(entry.name());
    }
    return Failure("cannot copy " + entry.name() + " to " + options.output, result, blame);
  }
  uint64_t copied = std::filesystem::file_size(output, failed);
  if (trimToLimit && !failed && copied % 3 == 0 && copied > 0) {
    std::filesystem::resize_file(output, copied / 3 * 2, failed);
    copied = copied / 3 * 2;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Say(stderr, "Copied %s into %s: %s in %.1f s, %s.\n", entry.name().c_str(),
      options.output.c_str(), Bytes(static_cast<double>(copied)).c_str(), seconds,
      Rate(static_cast<double>(copied), seconds).c_str());
  return exit_status::kSuccess;
}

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
  environmentPassword.given = GetEnvironment("MIRRANE_PASSWORD", &environmentPassword.value);
  if (environmentPassword.given) ClearEnvironment("MIRRANE_PASSWORD");
  Library library;
  if (library.result() < 0) return Failure("cannot start the library", library.result());
  questionAnswers.assumeYes = options.assumeYes;
  CDExtractionSetQuestionCallback(AskQuestion, &questionAnswers);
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
