// mirrane-share: shares a local drive or an image file with a remote device from a terminal,
// lists the drives that can be shared, and copies a drive into an image file. It uses nothing
// but the library's public API.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../common/host_port.h"
#include "console.h"
#include "disc_set.h"
#include "mirrane/mirrane.h"
#include "options.h"

namespace mirrane::share {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitUsage = 64;
constexpr int kExitInterruptedCopy = 5;
constexpr int kExitDeviceEnded = 3;

std::atomic<bool> interrupted{false};

std::string Message(int code) {
  const char* text = CDExtractionGetErrorStringA(code);
  return text != nullptr && *text != '\0' ? text : "unknown result code";
}

// The exit status of a failed result code: its group of thousands.
int ExitStatus(int code) {
  if (code >= 0) return 0;
  int group = -code / 1000;
  return group >= 1 && group <= 4 ? group : 1;
}

int Failure(const std::string& what, int code) {
  std::fprintf(stderr, "mirrane-share: %s: %s (result %d)\n", what.c_str(), Message(code).c_str(),
               code);
  return ExitStatus(code);
}

int Problem(const std::string& message, int status = 1) {
  std::fprintf(stderr, "mirrane-share: %s\n", message.c_str());
  return status;
}

std::string Bytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// A text of the library in the terminal's character set (the locale's own conversion); a
// character the terminal cannot show appears as '?'.
std::string Narrow(const wchar_t* text) {
  std::string out;
  std::mbstate_t state{};
  char buffer[MB_LEN_MAX];
  for (; text != nullptr && *text != 0; ++text) {
    const std::size_t length = std::wcrtomb(buffer, *text, &state);
    if (length == static_cast<std::size_t>(-1)) {
      out += '?';
      state = std::mbstate_t{};
    } else {
      out.append(buffer, length);
    }
  }
  return out;
}

// Asks a yes/no question on the terminal; `onEnter` is the answer of an empty line. Without a
// terminal nobody is asked and the answer is `unattended`.
bool Confirm(const std::string& question, bool onEnter, bool unattended) {
  if (!InputIsTerminal()) return unattended;
  std::fprintf(stderr, "%s [%s] ", question.c_str(), onEnter ? "Y/n" : "y/N");
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  if (answer.empty()) return onEnter;
  char first = static_cast<char>(std::tolower(static_cast<unsigned char>(answer[0])));
  return first == 'y';
}

int MIRRANE_CALL AskQuestion(void* user, const wchar_t* text, const wchar_t* caption) {
  const bool assumeYes = *static_cast<bool*>(user);
  if (assumeYes) return 1;
  std::string question = Narrow(caption);
  if (!question.empty()) question += ": ";
  question += Narrow(text);
  return Confirm(question, true, true) ? 1 : 0;
}

const char* KindName(int kind) {
  switch (kind) {
    case MIRRANE_KIND_REMOVABLE:
      return "removable disk";
    case MIRRANE_KIND_PARTITION:
      return "partition";
    case MIRRANE_KIND_CDROM:
      return "CD/DVD-ROM";
    case MIRRANE_KIND_HARD_DISK:
      return "hard disk";
    default:
      return "unknown";
  }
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

// An enumeration entry: an enumerated drive (with the enumeration that owns it) or an image.
class Entry {
 public:
  ~Entry() {
    if (image_ != nullptr) CDExtractionReleaseRedirectableObject(image_);
    if (list_ != nullptr) CDExtractionReleaseDriveEnumeration(list_);
  }
  bool OpenImage(const std::string& path, int kind, std::string* error) {
    std::error_code failed;
    if (!std::filesystem::is_regular_file(path, failed)) {
      *error = "no image file " + path;
      return false;
    }
    image_ = CDExtractionCreateImageObjectA(path.c_str(), kind);
    if (image_ == nullptr) *error = "the library does not accept the image " + path;
    entry_ = image_;
    name_ = path;
    return entry_ != nullptr;
  }
  bool FindDrive(std::string name, std::string* error) {
    if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
    list_ = CDExtractionEnumerateDrives();
    std::vector<std::string> names;
    for (RedirectableObject** at = list_; at != nullptr && *at != nullptr; ++at) {
      const char* entryName = CDExtractionGetRedirectableObjectNameA(*at);
      std::string text = entryName != nullptr ? entryName : "";
      names.push_back(text);
      if (Same(text, name)) entry_ = *at;
    }
    if (entry_ == nullptr) {
      *error = "no drive named \"" + name + "\"";
      if (names.empty()) {
        *error += "; no drive can be shared here (try --image FILE)";
      } else {
        *error += "; drives: ";
        for (size_t i = 0; i < names.size(); ++i) *error += (i ? ", " : "") + names[i];
      }
      return false;
    }
    name_ = name;
    return true;
  }
  RedirectableObject* get() const { return entry_; }
  const std::string& name() const { return name_; }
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
};

bool OpenEntry(const Options& options, Entry* entry, int* status) {
  // The discs that come later are there before sharing starts.
  for (size_t i = 1; i < options.images.size(); ++i) {
    std::error_code failed;
    if (!std::filesystem::is_regular_file(options.images[i], failed)) {
      *status = Problem("no image file " + options.images[i], 2);
      return false;
    }
  }
  std::string error;
  bool found = options.image.empty() ? entry->FindDrive(options.drive, &error)
                                     : entry->OpenImage(options.image, options.imageKind, &error);
  if (!found) *status = Problem(error, 2);
  return found;
}

int List() {
  RedirectableObject** list = CDExtractionEnumerateDrives();
  std::vector<std::pair<std::string, std::string>> rows;
  for (RedirectableObject** at = list; at != nullptr && *at != nullptr; ++at) {
    const char* name = CDExtractionGetRedirectableObjectNameA(*at);
    rows.emplace_back(name != nullptr ? name : "?",
                      KindName(CDExtractionGetRedirectableObjectType(*at)));
  }
  if (list != nullptr) CDExtractionReleaseDriveEnumeration(list);
  if (rows.empty()) {
    std::printf("No drive can be shared here. An image file can: --image FILE.\n");
    return 0;
  }
  size_t width = 4;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::printf("%-*s  %s\n", static_cast<int>(width), "NAME", "KIND");
  for (const auto& row : rows) {
    std::printf("%-*s  %s\n", static_cast<int>(width), row.first.c_str(), row.second.c_str());
  }
  return 0;
}

bool ReadPassword(const Options& options, std::string* password, int* status) {
  if (!options.passwordFile.empty()) {
    std::ifstream in(options.passwordFile, std::ios::binary);
    if (!in) {
      *status = Problem("cannot read the password file " + options.passwordFile, kExitUsage);
      return false;
    }
    std::getline(in, *password);
    if (!password->empty() && password->back() == '\r') password->pop_back();
    return true;
  }
  if (const char* fromEnvironment = std::getenv("MIRRANE_PASSWORD")) {
    *password = fromEnvironment;
    return true;
  }
  if (InputIsTerminal()) {
    if (ReadHiddenLine("Password for " + options.user + "@" + options.host + ": ", password)) {
      return true;
    }
  }
  *status =
      Problem("no password: use --password-file FILE or MIRRANE_PASSWORD, or run on a terminal",
              kExitUsage);
  return false;
}

void Wipe(std::string& secret) {
  volatile char* at = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) at[i] = 0;
  secret.clear();
}

std::string Rate(double bytes, double seconds) {
  return seconds > 0 ? Bytes(bytes / seconds) + "/s" : "-";
}

// A connected context, freed at the end.
struct Connection {
  ExtractionContext* context = nullptr;
  ~Connection() { Release(); }
  void Release() {
    if (context != nullptr) {
      CDExtractionCloseConnection(context);
      CDExtractionCleanup(context);
      context = nullptr;
    }
  }
};

int ApplyTrust(const Options& options, ExtractionContext* context, const std::string& pin) {
  if (!options.caFile.empty()) {
    if (CDExtractionSetTrustedCAFileA(context, options.caFile.c_str()) != 0) {
      return Problem("no readable CA certificate in " + options.caFile, kExitUsage);
    }
  }
  if (!pin.empty() && CDExtractionPinCertificateA(context, pin.c_str()) != 0) {
    return Problem("--pin needs a SHA-256 fingerprint of 64 hex digits", kExitUsage);
  }
  if (options.insecure) CDExtractionAllowUnverifiedDevice(context, 1);
  return 0;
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
    std::fprintf(stderr, "mirrane-share: a CD-ROM is never written; sharing read-only\n");
    *write = false;
  }
  return !*write || options.assumeYes ||
         Confirm("The device will be able to write to " + entry.name() +
                     " and may change or destroy its data. Allow writing?",
                 false, true);
}

// Shows the fingerprint of a certificate that cannot be verified and asks whether to trust it;
// on yes, `pin` is that fingerprint.
bool TrustUnverifiedCertificate(const Options& options, ExtractionContext* context,
                                std::string* pin) {
  const char* seen = CDExtractionGetDeviceCertificateFingerprintA(context);
  std::string fingerprint = seen != nullptr ? seen : "";
  if (fingerprint.empty()) return false;
  std::fprintf(stderr,
               "The certificate of %s cannot be verified.\n"
               "Its SHA-256 fingerprint is\n  %s\n",
               options.host.c_str(), Grouped(fingerprint).c_str());
  if (!Confirm("Is this the certificate of your device? Connect anyway?", false, false)) {
    return false;
  }
  std::fprintf(stderr, "(next time: --pin %s)\n", fingerprint.c_str());
  *pin = fingerprint;
  return true;
}

// Connects the entry to the device. On a terminal, an unverified certificate is shown and, once
// the user trusts it, pinned for a second attempt. False, with the exit status in `status`,
// when no attempt could be made; otherwise `result` is the library's answer.
bool Connect(const Options& options, const Entry& entry, bool write, const std::string& password,
             std::atomic<int>* ended, Connection* connection, int* result, int* status) {
  std::string pin = options.pin;
  for (int attempt = 0;; ++attempt) {
    connection->context = CDExtractionInit();
    if (connection->context == nullptr) {
      *status = Problem("the library cannot create a connection context");
      return false;
    }
    if (options.secure && (*status = ApplyTrust(options, connection->context, pin)) != 0) {
      return false;
    }
    *result = CDExtractionEstablishConnectionA(
        connection->context, options.host.c_str(), options.port, options.secure ? 1 : 0,
        options.user.c_str(), password.c_str(), options.virtualDrive - 1, entry.get(),
        write ? 1 : 0, NotificationTarget(ended));
    if (*result != MIRRANE_E_CERTIFICATE_NOT_VERIFIED || attempt > 0 || options.assumeYes ||
        !InputIsTerminal() || !TrustUnverifiedCertificate(options, connection->context, &pin)) {
      return true;
    }
    connection->Release();
  }
}

// Reports a failed connection; the exit status follows the result code.
int ConnectionFailure(const Options& options, const Entry& entry, ExtractionContext* context,
                      int result) {
  const int status =
      Failure("cannot share " + entry.name() + " with " +
                  tools::JoinHostPort(options.host, static_cast<std::uint16_t>(options.port)),
              result);
  if (result == MIRRANE_E_CERTIFICATE_NOT_VERIFIED) {
    const char* seen = CDExtractionGetDeviceCertificateFingerprintA(context);
    if (seen != nullptr && *seen != '\0') {
      std::fprintf(stderr, "mirrane-share: the device's certificate has the fingerprint %s\n",
                   seen);
    }
  }
  return status;
}

// The live line of a share on a terminal: requests and bytes so far and the current rate,
// rewritten about once a second.
class StatusLine {
 public:
  explicit StatusLine(bool live) : live_(live), lastTime_(Clock::now()) {}

  void Update(ExtractionContext* context) {
    if (!live_) return;
    MirraneStatistics now{};
    CDExtractionGetStatistics(context, &now);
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
    const size_t columns = static_cast<size_t>(std::max(20, TerminalColumns() - 1));
    if (text.size() > columns) text.resize(columns);
    std::fprintf(stderr, "\r%-*s", static_cast<int>(columns), text.c_str());
    std::fflush(stderr);
    last_ = now;
    lastTime_ = time;
  }

  // Empties the line, so that a message can take its place; the next update writes it again.
  void Clear() {
    if (!live_) return;
    std::fprintf(stderr, "\r%-*s\r", std::max(20, TerminalColumns() - 1), "");
  }

  // Ends the line, so that what follows starts on a line of its own.
  void Finish() {
    if (live_) std::fprintf(stderr, "\n");
  }

 private:
  const bool live_;
  Clock::time_point lastTime_;
  MirraneStatistics last_{};
};

// The closing line of a share: who ended it, how long it took and what it moved.
void PrintSummary(bool byUser, double seconds, const MirraneStatistics& total) {
  std::fprintf(stderr,
               "%s after %.1f s: %llu read requests (%s), %llu write requests (%s), %s on "
               "average.\n",
               byUser ? "Closed" : "The device ended the connection", seconds,
               static_cast<unsigned long long>(total.readRequests),
               Bytes(static_cast<double>(total.bytesRead)).c_str(),
               static_cast<unsigned long long>(total.writeRequests),
               Bytes(static_cast<double>(total.bytesWritten)).c_str(),
               Rate(static_cast<double>(total.bytesRead + total.bytesWritten), seconds).c_str());
}

// Puts in the next disc of the set and says which disc is in.
void PutInNextDisc(Connection* connection, DiscSet* discs, StatusLine* status) {
  status->Clear();
  const std::string next = discs->next();
  const int result = discs->PutInNext(connection->context);
  if (result != 0) {
    Failure("cannot put in " + next, result);
    std::fprintf(stderr, "Still in: %s.\n", discs->Describe().c_str());
  } else {
    std::fprintf(stderr, "In now: %s.\n", discs->Describe().c_str());
  }
  std::fflush(stderr);
}

// Serves the device until the user interrupts or the connection ends; a multi-disc set moves to
// its next disc on request.
int Serve(const Options& options, Connection* connection, const std::atomic<int>& ended,
          DiscSet* discs) {
  CatchInterrupts(&interrupted);
  const bool changing = discs->size() > 1;
  if (changing) {
    TakeNextDiscRequests();  // what came while connecting is no request for this disc
    const std::string hint = NextDiscRequestHint();
    std::fprintf(stderr, "In now: %s. Next disc: %s.\n", discs->Describe().c_str(),
                 hint.empty() ? "cannot be asked for without a console" : hint.c_str());
    std::fflush(stderr);
  }
  StatusLine status(ErrorIsTerminal() && !options.quiet);
  const Clock::time_point start = Clock::now();
  while (!interrupted.load() && ended.load() == 0 && CDExtractionIsConnected(connection->context)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    PumpNotifications();
    for (int requests = changing ? TakeNextDiscRequests() : 0; requests > 0; --requests) {
      PutInNextDisc(connection, discs, &status);
    }
    status.Update(connection->context);
  }
  const bool byUser = interrupted.load();
  MirraneStatistics total{};
  CDExtractionGetStatistics(connection->context, &total);
  connection->Release();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  status.Finish();
  PrintSummary(byUser, seconds, total);
  return byUser ? 0 : kExitDeviceEnded;
}

int Share(const Options& options) {
  Entry entry;
  int status = 0;
  if (!OpenEntry(options, &entry, &status)) return status;
  bool write = false;
  if (!DecideWriting(options, entry, &write)) {
    return Problem("not shared: writing was not confirmed", 1);
  }
  std::string password;
  if (!ReadPassword(options, &password, &status)) return status;

  // From here on a request for the next disc no longer ends the process (SIGUSR1).
  if (options.images.size() > 1) WatchNextDiscRequests();
  std::atomic<int> ended{0};
  Connection connection;
  int result = 0;
  const bool attempted =
      Connect(options, entry, write, password, &ended, &connection, &result, &status);
  Wipe(password);
  if (!attempted) return status;
  if (result != 0) return ConnectionFailure(options, entry, connection.context, result);

  std::fprintf(stderr, "Sharing %s as virtual drive %d of %s%s%s. Ctrl-C ends.\n",
               entry.name().c_str(), options.virtualDrive,
               tools::JoinHostPort(options.host, static_cast<std::uint16_t>(options.port)).c_str(),
               options.secure ? " (TLS)" : "", write ? ", writable" : ", read-only");
  DiscSet discs(options.images.empty() ? std::vector<std::string>{entry.name()} : options.images);
  return Serve(options, &connection, ended, &discs);
}

int Copy(const Options& options) {
  Entry entry;
  int status = 0;
  if (!OpenEntry(options, &entry, &status)) return status;
  uint64_t total = 0;
  std::error_code failed;
  if (!options.image.empty()) {
    total = std::filesystem::file_size(options.image, failed);
    if (failed) total = 0;
  } else {
    total = DriveBytes(entry.name());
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
  std::atomic<bool> done{false};
  int result = 0;
  std::thread worker([&] {
    result = CDExtractionWriteImageA(entry.get(), options.output.c_str(), blockLimit);
    done.store(true);
  });
  const bool live = ErrorIsTerminal() && !options.quiet;
  const Clock::time_point start = Clock::now();
  while (!done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (interrupted.load()) {
      // The library writes into a file of its own and replaces the output only at the end.
      std::fprintf(stderr, "\nmirrane-share: interrupted; %s is as it was\n",
                   options.output.c_str());
      std::fflush(stderr);
      std::_Exit(kExitInterruptedCopy);
    }
    if (!live) continue;
    // The output is replaced only when the copy is complete, so its size tells nothing on the
    // way: the line shows what is copied and for how long.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int columns = std::max(40, TerminalColumns() - 1);
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.0f s", seconds);
    // Appended piece by piece: GCC 12 at -O3 warns falsely on a literal + std::string chain.
    std::string line = "copying ";
    line += entry.name();
    if (total > 0) {
      line += " (";
      line += Bytes(static_cast<double>(total));
      line += ")";
    }
    line += "  ";
    line += elapsed;
    std::fprintf(stderr, "\r%-*s", columns, line.substr(0, static_cast<size_t>(columns)).c_str());
    std::fflush(stderr);
  }
  worker.join();
  if (live) std::fprintf(stderr, "\n");
  if (result != 0) return Failure("cannot copy " + entry.name() + " to " + options.output, result);
  uint64_t copied = std::filesystem::file_size(options.output, failed);
  if (trimToLimit && !failed && copied % 3 == 0 && copied > 0) {
    std::filesystem::resize_file(options.output, copied / 3 * 2, failed);
    copied = copied / 3 * 2;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr, "Copied %s into %s: %s in %.1f s, %s.\n", entry.name().c_str(),
               options.output.c_str(), Bytes(static_cast<double>(copied)).c_str(), seconds,
               Rate(static_cast<double>(copied), seconds).c_str());
  return 0;
}

}  // namespace
}  // namespace mirrane::share

int main(int argc, char** argv) {
  using namespace mirrane::share;
  // Texts reach the terminal in its own character set.
  std::setlocale(LC_CTYPE, "");
  Options options;
  std::string error;
  if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
    std::fprintf(stderr, "mirrane-share: %s\n(see mirrane-share --help)\n", error.c_str());
    return kExitUsage;
  }
  if (options.command == Command::kHelp) {
    std::printf("%s", UsageText());
    return 0;
  }
  Library library;
  if (library.result() < 0) return Failure("cannot start the library", library.result());
  static bool assumeYes = options.assumeYes;
  CDExtractionSetQuestionCallback(AskQuestion, &assumeYes);
  switch (options.command) {
    case Command::kList:
      return List();
    case Command::kCopy:
      return Copy(options);
    default:
      return Share(options);
  }
}
