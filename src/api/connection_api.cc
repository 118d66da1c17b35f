// Exported functions: connecting a context to a device and closing the connection.
#include <openssl/crypto.h>

#include <cstdarg>

#include "api/context.h"
#include "api/library_state.h"
#include "api/volume_lock.h"
#include "api/worker.h"
#include "drives/redirectable_object.h"
#include "drives/redirected_object.h"
#include "mirrane/mirrane.h"
#include "platform/code_page.h"
#include "protocol/handshake.h"
#include "transport/io_manager.h"

namespace mirrane {
namespace {

constexpr std::size_t kHostCapacity = 256;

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

// Holds the drive's lock for the rest of a scope when there is a drive.
class DriveLockHold {
 public:
  explicit DriveLockHold(RedirectedObject* drive) : drive_(drive) {
    if (drive_) drive_->EnterLock();
  }
  ~DriveLockHold() {
    if (drive_) drive_->LeaveLock();
  }
  DriveLockHold(const DriveLockHold&) = delete;
  DriveLockHold& operator=(const DriveLockHold&) = delete;

 private:
  RedirectedObject* drive_;
};

}  // namespace
}  // namespace mirrane

using namespace mirrane;

extern "C" {

int MIRRANE_CALL CDExtractionEstablishConnectionW(ExtractionContext* context, const wchar_t* host,
                                                  int port, int secure, const wchar_t* user,
                                                  const wchar_t* password, int virtualDrive,
                                                  RedirectableObject* object, int writeSupport,
                                                  MirraneWindow notificationWindow) {
  if (!Library().libraryInitialised) return code::kNotInitialised;
  if (!IsPlatformSupported()) return code::kPlatformNotSupported;
  if (context == nullptr || object == nullptr) return code::kInvalidArgument;
  // A context serves one connection: a second attempt would replace the objects a worker uses.
  if (context->drive || context->transport) return code::kInvalidArgument;

  context->drive = object->CreateRedirectedObject();
  if (!context->drive) return code::kCannotOpenDrive;
  RedirectedObject* drive = context->drive.get();
  DriveLockHold hold(drive);

  context->writeSupport = (writeSupport & 0xFF) != 0;
  context->notificationWindow = notificationWindow;
  context->virtualDrive = virtualDrive;
  context->host.assign(host ? host : L"");
  if (context->host.size() > kHostCapacity) context->host.resize(kHostCapacity);

  ResultCode result = drive->Open();
  if (result != code::kOk) return result;
  result = LockVolume(*drive, LockPolicy::kAskUser, notificationWindow);
  if (result != code::kOk) return result;
  result = ConnectAndHandshake(context, host ? host : L"", port, secure, user ? user : L"",
                               password ? password : L"");
  if (result != code::kOk) return result;
  return StartWorker(context, notificationWindow);
}

int MIRRANE_CALL CDExtractionEstablishConnectionA(ExtractionContext* context, const char* host,
                                                  int port, int secure, const char* user,
                                                  const char* password, int virtualDrive,
                                                  RedirectableObject* object, int writeSupport,
                                                  MirraneWindow notificationWindow) {
  std::wstring wideHost = NarrowToWideString(host);
  std::wstring wideUser = NarrowToWideString(user);
  std::wstring widePassword = NarrowToWideString(password);
  int result = CDExtractionEstablishConnectionW(
      context, wideHost.c_str(), port, secure, wideUser.c_str(), widePassword.c_str(), virtualDrive,
      object, writeSupport, notificationWindow);
  // The password's copy is wiped before its memory is given back.
  if (!widePassword.empty()) {
    OPENSSL_cleanse(widePassword.data(), widePassword.size() * sizeof(wchar_t));
  }
  return result;
}

int MIRRANE_CALL CDExtractionEstablishConnectionSshW(ExtractionContext*, ...) {
  return code::kSshNotAvailable;
}

int MIRRANE_CALL CDExtractionEstablishConnectionSshA(ExtractionContext*, ...) {
  return code::kSshNotAvailable;
}

int MIRRANE_CALL CDExtractionCloseConnection(ExtractionContext* context) {
  if (context == nullptr) return code::kInvalidArgument;
  RedirectedObject* drive = context->drive.get();
  // A worker inside a block transfer holds the drive's lock until the transfer ends, which
  // takes moments; one whose device call hangs would hold it for ever, so the wait is bounded.
  if (drive != nullptr && !drive->EnterLockWithin(kWorkerStopMilliseconds)) {
    // The worker holds the drive inside a device call that does not return: ending the thread
    // is the last resort. Its lock then stays taken by the ended thread, so the rest of the
    // closing runs without it; no other thread uses the drive any more. Where the thread
    // cannot be ended, it is asked to stop for when the call returns, and everything stays.
    context->stopRequested.store(true);
    ResultCode result = TerminateWorker(context);
    if (result != code::kOk) return result;
    if (context->workerRunning) return code::kCannotStopWorker;
    return FinishClosing(context, drive);
  }
  ResultCode result = StopWorker(context, kWorkerStopMilliseconds);
  if (result == code::kOk) result = FinishClosing(context, drive);
  if (drive != nullptr) drive->LeaveLock();
  return result;
}

int MIRRANE_CALL CDExtractionIsConnected(ExtractionContext* context) {
  return context != nullptr && context->transport && context->transport->connected() ? 1 : 0;
}

}  // extern "C"
