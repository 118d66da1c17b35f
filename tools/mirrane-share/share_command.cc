#include "share_command.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "advice.h"
#include "base/host_port.h"
#include "base/secret.h"
#include "console.h"
#include "disc_set.h"
#include "drive_facts.h"
#include "entry.h"
#include "exit_status.h"
#include "greeting.h"
#include "image_facts.h"
#include "passwords.h"
#include "questions.h"
#include "report.h"
#include "serve.h"
#include "share_link.h"
#include "share_settings.h"
#include "status_line.h"
#include "system_text.h"
#include "trust.h"

namespace mirrane::share {
namespace {

std::atomic<bool> interrupted{false};

std::string DeviceName(const DeviceAddress& device) {
  return base::JoinHostPort(device.host, static_cast<std::uint16_t>(device.port));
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

// Opens what is shared; an image is looked at as it will be served, before the device sees
// anything (`*facts`).
bool OpenShared(const Options& options, Entry* entry, MirraneImageFacts* facts, int* status) {
  if (!OpenEntry(options, entry, status)) return false;
  if (entry->isDrive()) return true;
  const bool mayWrite = options.write && entry->kind() != MIRRANE_KIND_CDROM;
  if (!LearnImage(*entry, mayWrite, facts, status)) return false;
  if (mayWrite && facts->writable == 0) {
    *status = Problem(ReadOnlyProblem(entry->name(), *facts), exit_status::kLocalDrive);
    return false;
  }
  return true;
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
  AnswerLibraryYes();  // the lock question that follows asks the same
  return true;
}

// Writing and a mounted drive, decided; false with the refusal told.
bool DecideAccess(const Options& options, const Entry& entry, bool* write, int* status) {
  if (!DecideWriting(options, entry, write)) {
    *status = Problem("not shared: writing was not confirmed", exit_status::kRefused);
    return false;
  }
  SetLibraryWriting(*write);
  std::string mounts;
  if (!DecideMounted(options, entry, *write, &mounts)) {
    *status = Problem("not shared: " + entry.name() + " is mounted on " + mounts +
                          "; unmount it, share it without --write, or confirm with --yes",
                      exit_status::kRefused);
    return false;
  }
  return true;
}

// The CA file, the trust settings tried, and the password.
bool ReadCredentials(const Options& options, std::string* caPem, std::string* password,
                     int* status) {
  if (!ReadCaFile(options, caPem, status)) return false;
  if ((*status = CheckTrust(options, *caPem)) != 0) return false;
  if (!ReadPassword(options, password, status)) return false;
  if (!options.secure) {
    Say(stderr,
        "mirrane-share: warning: without --secure the password crosses the network in the "
        "clear\n");
  }
  return true;
}

// The discs of a set after the first, each an entry of its own that a returning connection can
// announce.
bool OpenLaterDiscs(const Options& options, std::vector<std::unique_ptr<Entry>>* entries,
                    std::vector<RedirectableObject*>* discs, int* status) {
  for (size_t i = 1; i < options.images.size(); ++i) {
    auto disc = std::make_unique<Entry>();
    std::string error;
    if (!disc->OpenImage(options.images[i], options.imageKind, &error, options.format)) {
      *status = Problem(error, exit_status::kLocalDrive);
      return false;
    }
    discs->push_back(disc->get());
    entries->push_back(std::move(disc));
  }
  return true;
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

// One link for each device.
std::vector<std::unique_ptr<ShareLink>> MakeLinks(const Options& options, const Entry& entry,
                                                  const ShareSettings& settings,
                                                  StatusLine& statusLine, bool several) {
  ReconnectPolicy policy;
  policy.enabled = options.reconnect;
  policy.limit = std::chrono::milliseconds(options.reconnectForMs);
  std::vector<std::unique_ptr<ShareLink>> links;
  for (const DeviceAddress& device : options.devices) {
    auto pin = std::make_shared<std::string>(options.pin);
    auto seconds = std::make_shared<double>(0);
    ShareLink::Connector connect = [&settings, device, several, pin, seconds](
                                       ExtractionContext** context, MirraneWindow target,
                                       bool first) {
      return settings.Connect(device, !several, pin.get(), seconds.get(), context, target, first);
    };
    ShareLink::FailureReport report = [&options, &entry, &statusLine, device, seconds](
                                          ExtractionContext* context, int result) {
      int status = 0;
      statusLine.Interject(
          [&] { status = ConnectionFailure(options, device, entry, context, result, *seconds); });
      return status;
    };
    ShareLink::Teller tell = [&statusLine](const std::string& line) { statusLine.Tell(line); };
    links.push_back(std::make_unique<ShareLink>(DeviceName(device), policy, connect, report, tell));
  }
  return links;
}

// The first connections: a lone device is told as today, several once they are all tried
// (within --reconnect-for, a device still starting is tried again until it answers).
void WaitForFirstConnections(const std::vector<std::unique_ptr<ShareLink>>& links) {
  for (;;) {
    bool pending = false;
    for (const auto& link : links) {
      const ShareLink::Snapshot snapshot = link->snapshot();
      pending = pending || (!snapshot.served && snapshot.state != ShareLink::State::kEnded);
    }
    if (!pending || interrupted.load()) return;
    WaitForEvents(100);
    PumpNotifications();
  }
}

// Tells what is shared with whom, once a device is served.
void TellSharing(const Options& options, const Entry& entry, const MirraneImageFacts& facts,
                 bool write, const std::vector<std::unique_ptr<ShareLink>>& links, size_t connected,
                 const std::string& notServed, StatusLine& statusLine) {
  const bool several = links.size() > 1;
  if (!entry.isDrive()) {
    const std::string padding = PaddingNotice(entry.name(), facts, write);
    if (!padding.empty()) statusLine.Tell(padding);
  }
  const std::string drive = "virtual drive " + std::to_string(options.virtualDrive);
  const std::string what =
      !several ? " as " + drive + " of " + links.front()->name()
      : connected == links.size()
          ? " with " + std::to_string(links.size()) + " devices as their " + drive
          : " with " + std::to_string(connected) + " of " + std::to_string(links.size()) +
                " devices (not with " + notServed + ") as their " + drive;
  statusLine.Tell(
      "Sharing " + entry.name() + (entry.isDrive() ? "" : " (" + ImageSummary(facts) + ")") + what +
      (options.secure ? " (TLS)" : "") + (write ? ", writable" : ", read-only") + ". Ctrl-C ends.");
}

}  // namespace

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
  MirraneImageFacts facts{};
  if (!OpenShared(options, &entry, &facts, &status)) return status;
  bool write = false;
  if (!DecideAccess(options, entry, &write, &status)) return status;
  std::string caPem;
  std::string password;
  if (!ReadCredentials(options, &caPem, &password, &status)) return status;
  std::vector<std::unique_ptr<Entry>> discEntries;
  std::vector<RedirectableObject*> discs{entry.get()};
  if (!OpenLaterDiscs(options, &discEntries, &discs, &status)) {
    base::Wipe(password);
    return status;
  }
  ShareSettings settings(options, entry, write, std::move(password), std::move(caPem), discs);
  base::Wipe(password);

  CatchInterrupts(&interrupted);
  // From here on a request for the next disc no longer ends the process (SIGUSR1).
  if (options.images.size() > 1) WatchNextDiscRequests();
  StatusLine statusLine(ErrorIsTerminal() && !options.quiet);
  if (several) {
    // The library opens the drive for each connection; an image is opened once per device.
    Say(stderr, "Sharing %s with %s devices, each on a connection of its own%s.\n",
        entry.name().c_str(), std::to_string(options.devices.size()).c_str(),
        entry.isDrive() ? "" : " (the image is opened once for each)");
  }
  const std::vector<std::unique_ptr<ShareLink>> links =
      MakeLinks(options, entry, settings, statusLine, several);
  for (const auto& link : links) link->Start();
  WaitForFirstConnections(links);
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
    TellSharing(options, entry, facts, write, links, connected, notServed, statusLine);
  }
  DiscSet discSet(options.images.empty() ? std::vector<std::string>{entry.name()} : options.images);
  return Serve(options, links, &discSet, &settings, &statusLine, interrupted);
}

}  // namespace mirrane::share
