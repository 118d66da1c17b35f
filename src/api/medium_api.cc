// Exported functions: changing the medium of a shared drive while the connection stays up.
#include "api/context.h"
#include "api/volume_lock.h"
#include "base/result_code.h"
#include "drives/redirected_object.h"
#include "mirrane/mirrane.h"
#include "protocol/handshake.h"
#include "transport/io_manager.h"

using namespace mirrane;

namespace mirrane {
namespace {

// The medium functions are meant for a serving connection; after closing they would re-open and
// lock a drive that is no longer shared.
bool IsConnectedWithDrive(ExtractionContext* context) {
  return context != nullptr && context->drive && context->transport &&
         context->transport->connected();
}

}  // namespace

// Announces the drive again unchanged and ends the change.
ResultCode ResumeWithoutChange(ExtractionContext* context) {
  ResultCode result = AnnounceDrive(context, false);
  context->drive->set_mediumChanging(false);
  return result;
}

}  // namespace mirrane

extern "C" {

int MIRRANE_CALL CDExtractionMediumChangeState(ExtractionContext* context) {
  if (context == nullptr || !context->drive) return kMediumUnchanged;
  return context->drive->CheckMedium();
}

int MIRRANE_CALL CDExtractionMediumChangeSupported(ExtractionContext* context) {
  if (context == nullptr) return 0;
  return context->mediumChangeAllowed && context->drive && context->drive->SupportsMediumChange()
             ? 1
             : 0;
}

int MIRRANE_CALL CDExtractionMediumRemovedForChange(ExtractionContext* context) {
  if (!IsConnectedWithDrive(context)) return code::kNotConnected;
  context->drive->set_mediumChanging(true);
  return AnnounceDrive(context, true);
}

int MIRRANE_CALL CDExtractionMediumInsertedAfterChange(ExtractionContext* context) {
  if (!IsConnectedWithDrive(context)) return code::kNotConnected;
  RedirectedObject* drive = context->drive.get();
  drive->EnterLock();
  drive->Lock(LockMode::kUnlock);
  drive->Close();
  ResultCode result = drive->Open();
  if (result == code::kOk) {
    LockVolume(*drive, LockPolicy::kServeUnlocked);
    result = AnnounceDrive(context, false);
  }
  drive->LeaveLock();
  drive->set_mediumChanging(false);
  return result;
}

}  // extern "C"
