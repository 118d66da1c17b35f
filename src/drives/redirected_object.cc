#include "drives/redirected_object.h"

#include <cstdarg>
#include <cwchar>

#include "platform/question.h"

namespace mirrane {
namespace {

constexpr int kIdYes = 6;
constexpr int kIdNo = 7;
constexpr std::size_t kCaptionLength = 8192;

std::atomic<LockQuestion> lockQuestion{nullptr};

}  // namespace

void SetLockQuestionForTesting(LockQuestion question) {
  lockQuestion.store(question);
}

int ShowMessage(MirraneWindow owner, unsigned /*style*/, const wchar_t* text,
                const wchar_t* captionFormat, ...) {
  wchar_t caption[kCaptionLength];
  caption[0] = L'\0';
  va_list arguments;
  va_start(arguments, captionFormat);
  std::vswprintf(caption, kCaptionLength, captionFormat, arguments);
  va_end(arguments);
  caption[kCaptionLength - 1] = L'\0';
  const LockQuestion question = lockQuestion.load();
  const bool yes =
      question ? question(owner, text, caption) : platform::AskYesNo(owner, text, caption);
  return yes ? kIdYes : kIdNo;
}

RedirectedObject::RedirectedObject(const wchar_t* devicePath, platform::DeviceSystem* devices)
    : devicePath_(devicePath ? devicePath : L""),
      devices_(devices ? devices : platform::DeviceSystem::Default()) {}

RedirectedObject::~RedirectedObject() = default;

void RedirectedObject::Release() {
  if (volumeLocked_) Lock(false, true, true, nullptr);
  if (device_) Close();
}

ResultCode RedirectedObject::Lock(bool, bool, bool, MirraneWindow) {
  return code::kOk;
}

int RedirectedObject::CheckMedium() {
  return kMediumUnchanged;
}

ResultCode RedirectedObject::Open() {
  set_mediumChanging(false);
  device_ = devices_->Open(devicePath_, platform::kGenericRead | platform::kGenericWrite,
                           platform::kFileShareRead | platform::kFileShareWrite, nullptr);
  if (!device_) return code::kCannotOpenDrive;
  const ResultCode result = UpdateCapacity();
  if (result != code::kOk) return result;
  if (lastBlock_ == 0 || blockSize_ == 0) return code::kCannotOpenDrive;
  // No command could carry a block of a larger size.
  if (blockSize_ > kMaxBlockSize) return code::kDriveTypeNotSupported;
  opened_ = true;
  return code::kOk;
}

ResultCode RedirectedObject::Close() {
  if (device_) {
    device_->Close();
    device_.reset();
  }
  opened_ = false;
  return code::kOk;
}

}  // namespace mirrane
