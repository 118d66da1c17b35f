// Exported functions: changing the medium of a shared drive while the connection stays up.
#include "api/context.h"
#include "api/guard.h"
#include "api/volume_lock.h"
#include "base/result_code.h"
#include "drives/opened_drive.h"
#include "mirrane/mirrane.h"
#include "platform/module.h"
#include "protocol/handshake.h"
#include "transport/transport.h"
#include "ui/change_medium_dialog.h"

using namespace mirrane;

namespace mirrane {
namespace {

// The medium functions are meant for a serving connection; after closing they would re-open and
// lock a drive that is no longer shared.
bool IsConnectedWithDrive(ExtractionContext* context) {
  return context != nullptr && context->drive && context->transport &&
         context->transport->connected();
}

// Opens the drive again on the new medium and announces it, under the drive's lock.
ResultCode ReopenAndAnnounce(ExtractionContext* context) {
  RedirectedObject* drive = context->drive.get();
  const RedirectedObject::Hold hold(drive->lock());
  drive->Lock(LockMode::kUnlock);
  drive->Close();
  ResultCode result = drive->Open();
  if (result == code::kOk) {
    LockVolume(*drive, LockPolicy::kServeUnlocked);
    result = AnnounceDrive(&context->session, false);
  }
  return result;
}

}  // namespace

// Announces the drive again unchanged and ends the change.
ResultCode ResumeWithoutChange(ExtractionContext* context) {
  ResultCode result = AnnounceDrive(&context->session, false);
  context->drive->set_mediumChanging(false);
  return result;
}

}  // namespace mirrane

extern "C" {

int MIRRANE_CALL CDExtractionMediumChangeState(ExtractionContext* context) {
  return Guarded<int>(kMediumUnchanged, [&] {
    if (context == nullptr || !context->drive) return static_cast<int>(kMediumUnchanged);
    return context->drive->CheckMedium();
  });
}

int MIRRANE_CALL CDExtractionMediumChangeSupported(ExtractionContext* context) {
  return Guarded<int>(0, [&] {
    if (context == nullptr) return 0;
    return context->session.mediumChangeAllowed && context->drive &&
                   context->drive->SupportsMediumChange()
               ? 1
               : 0;
  });
}

int MIRRANE_CALL CDExtractionMediumRemovedForChange(ExtractionContext* context) {
  return Guarded<int>(code::kDriveIoError, [&] {
    if (!IsConnectedWithDrive(context)) return code::kNotConnected;
    context->drive->set_mediumChanging(true);
    return AnnounceDrive(&context->session, true);
  });
}

// Memory running out while the drive is opened again gives code::kCannotOpenDrive.
int MIRRANE_CALL CDExtractionMediumInsertedAfterChange(ExtractionContext* context) {
  return Guarded<int>(code::kCannotOpenDrive, [&] {
    if (!IsConnectedWithDrive(context)) return code::kNotConnected;
    // The change ends also when opening fails.
    const ResultCode result =
        Guarded<int>(code::kCannotOpenDrive, [&] { return ReopenAndAnnounce(context); });
    context->drive->set_mediumChanging(false);
    return result;
  });
}

// The prompt lives on this stack; closing the connection while it is up ends it through the
// context's slot, and the context may then be gone: nothing of it is touched afterwards.
int MIRRANE_CALL CDExtractionChangeMedium(ExtractionContext* context) {
  return Guarded<int>(code::kDriveIoError, [&] {
    if (context == nullptr) return code::kInvalidArgument;
    if (!context->session.mediumChangeAllowed) return code::kOk;
    ChangeMediumDialog prompt(platform::OwnModule(), &context->changeMediumDialog);
    const ResultCode removed = CDExtractionMediumRemovedForChange(context);
    if (removed != code::kOk) return removed;
    // -1 (the prompt could not be shown) goes on as OK: the drive is opened again.
    if (prompt.DoModal(context->notificationWindow) != 0) {
      return static_cast<ResultCode>(CDExtractionMediumInsertedAfterChange(context));
    }
    if (prompt.closedByDisconnect()) return code::kOk;
    return ResumeWithoutChange(context);
  });
}

}  // extern "C"
