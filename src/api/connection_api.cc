// Exported functions: connecting a context to a device and closing the connection.

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <memory>

#include "api/connect.h"
#include "api/context.h"
#include "api/guard.h"
#include "api/library_state.h"
#include "api/volume_lock.h"
#include "api/worker.h"
#include "base/scoped_hold.h"
#include "base/secret.h"
#include "drives/drive_entry.h"
#include "drives/opened_drive.h"
#include "mirrane/mirrane.h"
#include "platform/code_page.h"
#include "protocol/handshake.h"
#include "transport/transport.h"
#include "ui/change_medium_dialog.h"

namespace mirrane {
namespace {

constexpr std::size_t kHostCapacity = 256;

using DriveHold = RedirectedObject::Hold;

ResultCode DisconnectTransport(ExtractionContext* context) {
  if (CDExtractionIsConnected(context) == 0) return code::kOk;
  return context->transport->Disconnect();
}

// What closing does once the worker has ended: the transport is disconnected, and the volume is
// given back to local use (dismounted first when it was locked) and closed.
ResultCode FinishClosing(ExtractionContext* context, RedirectedObject* drive) {
  ResultCode result = DisconnectTransport(context);
  if (result != code::kOk) return result;
  if (drive) {
    drive->Lock(LockMode::kUnlock);
    result = drive->Close();
  }
  return result;
}

ResultCode EstablishConnection(ExtractionContext* context, const wchar_t* host, int port,
                               int secure, const wchar_t* user, const wchar_t* password,
                               int virtualDrive, RedirectableObject* object, int writeSupport,
                               MirraneWindow notificationWindow) {
  if (!Library().libraryInitialised) return code::kNotInitialised;
  if (!IsPlatformSupported()) return code::kPlatformNotSupported;
  if (context == nullptr || object == nullptr) return code::kInvalidArgument;
  context->connectCause = ConnectCause::kNone;
  if (context->drive || context->transport) {
    // A closed context connects again with fresh objects; one whose worker still runs, or whose
    // connection or drive is still open (not closed yet), keeps the objects it uses.
    if (context->workerRunning || CDExtractionIsConnected(context) != 0 ||
        (context->drive && context->drive->IsOpen())) {
      return code::kInvalidArgument;
    }
    context->ResetTransport();
    context->ResetDrive();
    context->session.stopRequested.store(false);
    context->workerNotified.store(false);
  }

  context->AdoptDrive(object->CreateRedirectedObject());
  if (!context->drive) return code::kCannotOpenDrive;
  RedirectedObject* drive = context->drive.get();
  DriveHold hold(drive->lock());

  context->session.writeSupport = (writeSupport & 0xFF) != 0;
  context->notificationWindow = notificationWindow;
  context->session.virtualDrive = virtualDrive;
  context->host.assign(host ? host : L"");
  if (context->host.size() > kHostCapacity) context->host.resize(kHostCapacity);

  // Credentials that cannot be sent are refused before the drive is opened or a connection made.
  ResultCode result = CheckCredentials(user ? user : L"", password ? password : L"");
  if (result != code::kOk) return result;
  result = drive->Open();
  if (result != code::kOk) return result;
  // A disk is announced writable only where writes can reach it (an image may have opened for
  // reading only: a read-only file, export or web server). A CD-ROM (device kind 0) is never
  // written, and its announcement keeps the write support as the host asked for it.
  if (context->session.writeSupport && drive->GetDeviceKind() != 0 && !drive->Writable()) {
    context->session.writeSupport = false;
  }
  result =
      LockVolume(*drive, LockPolicy::kAskUser, notificationWindow, context->session.writeSupport);
  if (result != code::kOk) return result;
  result = ConnectAndHandshake(context, host ? host : L"", port, secure, user ? user : L"",
                               password ? password : L"");
  if (result != code::kOk) return result;
  return StartWorker(context, notificationWindow);
}

// A wide copy of a narrow string that is wiped before its memory is given back (a password).
class WipedWide {
 public:
  // The exact conversion of the narrow forms (a byte that the code page cannot carry stays
  // recognisable instead of becoming a replacement character), so that the credential check of
  // the handshake refuses what would not reach the device as the host gave it.
  explicit WipedWide(const char* text) {
    if (text == nullptr || *text == '\0') return;
    const std::size_t length = std::strlen(text);
    const int units = length > 0x7FFFFFFF ? 0 : static_cast<int>(length);
    const int needed = units > 0 ? platform::FileNameToWideUnits(text, units, nullptr, 0) : 0;
    if (needed <= 0) {
      exact_ = false;
      return;
    }
    size_ = static_cast<std::size_t>(needed) + 1;
    text_ = std::make_unique<wchar_t[]>(size_);
    const int written = platform::FileNameToWideUnits(text, units, text_.get(), needed);
    if (written <= 0) {
      exact_ = false;
      return;
    }
    text_[static_cast<std::size_t>(written)] = L'\0';
  }
  ~WipedWide() {
    if (text_) base::WipeBytes(text_.get(), size_ * sizeof(wchar_t));
  }
  WipedWide(const WipedWide&) = delete;
  WipedWide& operator=(const WipedWide&) = delete;

  const wchar_t* get() const { return text_ && exact_ ? text_.get() : L""; }
  bool exact() const { return exact_; }

 private:
  std::unique_ptr<wchar_t[]> text_;
  std::size_t size_ = 0;
  bool exact_ = true;
};

}  // namespace
}  // namespace mirrane

using namespace mirrane;

extern "C" {

// Memory running out while connecting gives code::kCannotOpenDrive; the context may then hold
// the drive and a transport, which closing or the context's cleanup release.
int MIRRANE_CALL CDExtractionEstablishConnectionW(ExtractionContext* context, const wchar_t* host,
                                                  int port, int secure, const wchar_t* user,
                                                  const wchar_t* password, int virtualDrive,
                                                  RedirectableObject* object, int writeSupport,
                                                  MirraneWindow notificationWindow) {
  return Guarded<int>(code::kCannotOpenDrive, [&] {
    return EstablishConnection(context, host, port, secure, user, password, virtualDrive, object,
                               writeSupport, notificationWindow);
  });
}

int MIRRANE_CALL CDExtractionEstablishConnectionA(ExtractionContext* context, const char* host,
                                                  int port, int secure, const char* user,
                                                  const char* password, int virtualDrive,
                                                  RedirectableObject* object, int writeSupport,
                                                  MirraneWindow notificationWindow) {
  return Guarded<int>(code::kCannotOpenDrive, [&] {
    const std::unique_ptr<wchar_t[]> wideHost = NarrowToWide(host);
    const WipedWide wideUser(user);
    const WipedWide widePassword(password);
    // Credentials that the narrow code page cannot carry are refused before anything is sent.
    if (!wideUser.exact() || !widePassword.exact()) return code::kInvalidArgument;
    return EstablishConnection(context, wideHost ? wideHost.get() : L"", port, secure,
                               wideUser.get(), widePassword.get(), virtualDrive, object,
                               writeSupport, notificationWindow);
  });
}

int MIRRANE_CALL CDExtractionSetConnectTimeout(ExtractionContext* context, int milliseconds) {
  if (context == nullptr) return code::kInvalidArgument;
  return Guarded<int>(code::kInvalidArgument, [&] {
    context->connectTimeout =
        milliseconds > 0 ? std::chrono::milliseconds(milliseconds) : kDefaultConnectTimeout;
    return code::kOk;
  });
}

int MIRRANE_CALL CDExtractionSetDeadPeerTimeout(ExtractionContext* context, int seconds) {
  if (context == nullptr || seconds < 0) return code::kInvalidArgument;
  return Guarded<int>(code::kInvalidArgument, [&] {
    context->deadPeerSeconds = seconds;
    return code::kOk;
  });
}

int MIRRANE_CALL CDExtractionSetTcpBbr(ExtractionContext* context, int on) {
  if (context == nullptr) return code::kInvalidArgument;
  return Guarded<int>(code::kInvalidArgument, [&] {
    context->askForBbr = on != 0;
    return code::kOk;
  });
}

static_assert(static_cast<int>(ConnectCause::kNone) == MIRRANE_CONNECT_OK);
static_assert(static_cast<int>(ConnectCause::kRefused) == MIRRANE_CONNECT_REFUSED);
static_assert(static_cast<int>(ConnectCause::kTimedOut) == MIRRANE_CONNECT_TIMED_OUT);
static_assert(static_cast<int>(ConnectCause::kUnreachable) == MIRRANE_CONNECT_UNREACHABLE);
static_assert(static_cast<int>(ConnectCause::kNameUnknown) == MIRRANE_CONNECT_NAME_UNKNOWN);
static_assert(static_cast<int>(ConnectCause::kNameNotAnswered) ==
              MIRRANE_CONNECT_NAME_NOT_ANSWERED);
static_assert(static_cast<int>(ConnectCause::kTls) == MIRRANE_CONNECT_TLS_FAILED);
static_assert(static_cast<int>(ConnectCause::kOther) == MIRRANE_CONNECT_OTHER);

int MIRRANE_CALL CDExtractionGetConnectFailure(ExtractionContext* context) {
  if (context == nullptr) return MIRRANE_CONNECT_OK;
  return Guarded<int>(MIRRANE_CONNECT_OK, [&] { return static_cast<int>(context->connectCause); });
}

int MIRRANE_CALL CDExtractionGetTcpCongestionControlA(ExtractionContext* context, char* buffer,
                                                      int size) {
  if (context == nullptr || buffer == nullptr || size <= 0) return code::kInvalidArgument;
  return Guarded<int>(code::kInvalidArgument, [&] {
    buffer[0] = '\0';
    const std::string name = context->transport && context->transport->connected()
                                 ? context->transport->CongestionControl()
                                 : std::string();
    if (name.empty()) return code::kNotConnected;
    if (name.size() >= static_cast<std::size_t>(size)) return code::kInvalidArgument;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return code::kOk;
  });
}

int MIRRANE_CALL CDExtractionEstablishConnectionSshW(ExtractionContext*, ...) {
  return Guarded<int>(code::kSshNotAvailable, [] { return code::kSshNotAvailable; });
}

int MIRRANE_CALL CDExtractionEstablishConnectionSshA(ExtractionContext*, ...) {
  return Guarded<int>(code::kSshNotAvailable, [] { return code::kSshNotAvailable; });
}

int MIRRANE_CALL CDExtractionCloseConnection(ExtractionContext* context) {
  if (context == nullptr) return code::kInvalidArgument;
  return Guarded<int>(code::kDriveIoError, [&] {
    // An open change-medium prompt ends first and leaves the context alone from then on.
    if (context->changeMediumDialog != nullptr) context->changeMediumDialog->AbortForDisconnect();
    RedirectedObject* drive = context->drive.get();
    if (drive == nullptr) {
      const ResultCode result = StopWorker(context, kWorkerStopMilliseconds);
      return result == code::kOk ? FinishClosing(context, drive) : result;
    }
    // A worker inside a block transfer holds the drive's lock until the transfer ends, which
    // takes moments; one whose device call hangs would hold it for ever, so the wait is bounded.
    const DriveHold hold = drive->HoldLockWithin(kWorkerStopMilliseconds);
    if (!hold.held()) {
      // The worker holds the drive inside a device call that does not return: ending the thread
      // is the last resort. Its lock then stays taken by the ended thread, so the rest of the
      // closing runs without it; no other thread uses the drive any more. Where the thread
      // cannot be ended, it is asked to stop for when the call returns, and everything stays.
      context->session.stopRequested.store(true);
      const ResultCode result = TerminateWorker(context);
      if (result != code::kOk) return result;
      if (context->workerRunning) return code::kCannotStopWorker;
      return FinishClosing(context, drive);
    }
    const ResultCode result = StopWorker(context, kWorkerStopMilliseconds);
    return result == code::kOk ? FinishClosing(context, drive) : result;
  });
}

int MIRRANE_CALL CDExtractionIsConnected(ExtractionContext* context) {
  return Guarded<int>(0, [&] {
    return context != nullptr && context->transport && context->transport->connected() ? 1 : 0;
  });
}

}  // extern "C"
