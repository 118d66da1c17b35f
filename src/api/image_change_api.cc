// Exported functions: changing the image of a shared image entry while the connection stays up
// (multi-disc installs).
#include <string>

#include "api/context.h"
#include "api/guard.h"
#include "api/volume_lock.h"
#include "base/result_code.h"
#include "drives/drive_enumeration.h"
#include "drives/opened_drive.h"
#include "mirrane/mirrane.h"
#include "platform/code_page.h"
#include "protocol/handshake.h"
#include "transport/transport.h"

using namespace mirrane;

namespace mirrane {
namespace {

// Why the image of `context` cannot be changed at all; kOk when it can.
ResultCode CheckImageChange(ExtractionContext* context, const std::wstring& path) {
  if (context == nullptr || !context->drive || !context->transport ||
      !context->transport->connected()) {
    return code::kNotConnected;
  }
  RedirectedObject& drive = *context->drive;
  // A hard-disk image is a fixed disk to the device: its medium never changes.
  if (!ServesImageFile(drive) || !drive.SupportsMediumChange()) {
    return code::kDriveTypeNotSupported;
  }
  if (!context->session.mediumChangeAllowed) return code::kDeviceNotSupported;
  if (path.empty()) return code::kInvalidArgument;
  return code::kOk;
}

// Switches the drive to `path` under its lock and announces whichever image it then serves:
// the new one, or the old one when the new one cannot be served.
ResultCode SwitchAndAnnounce(ExtractionContext* context, const std::wstring& path) {
  RedirectedObject& drive = *context->drive;
  const RedirectedObject::Hold hold(drive.lock());
  drive.Lock(LockMode::kUnlock);
  const ResultCode switched = drive.SwitchDevicePath(path);
  LockVolume(drive, LockPolicy::kServeUnlocked);
  // Transfers waiting for the lock see the drive whole once it is released.
  drive.set_mediumChanging(false);
  const ResultCode announced = AnnounceDrive(&context->session, false);
  return switched != code::kOk ? switched : announced;
}

ResultCode ChangeImage(ExtractionContext* context, const std::wstring& path) {
  ResultCode result = CheckImageChange(context, path);
  if (result != code::kOk) return result;
  result = CDExtractionMediumRemovedForChange(context);
  if (result != code::kOk) return result;
  // The change ends also when the switch fails.
  result =
      Guarded<ResultCode>(code::kCannotOpenDrive, [&] { return SwitchAndAnnounce(context, path); });
  context->drive->set_mediumChanging(false);
  return result;
}

}  // namespace
}  // namespace mirrane

extern "C" {

// Memory running out gives code::kCannotOpenDrive.
int MIRRANE_CALL CDExtractionChangeImageW(ExtractionContext* context, const wchar_t* path) {
  return Guarded<int>(code::kCannotOpenDrive, [&] {
    if (path == nullptr) return ChangeImage(context, std::wstring());
    return ChangeImage(context, std::wstring(path));
  });
}

int MIRRANE_CALL CDExtractionChangeImageA(ExtractionContext* context, const char* path) {
  return Guarded<int>(code::kCannotOpenDrive, [&] {
    if (path == nullptr) return ChangeImage(context, std::wstring());
    return ChangeImage(context, NarrowToWideString(path));
  });
}

}  // extern "C"
