/*
 * Tries to lock a drive's volume and, when the lock is refused, lets the policy decide between
 * failure and serving it unlocked.
 */
#include "api/volume_lock.h"

#include "ui/lock_question.h"

namespace mirrane {

ResultCode LockVolume(RedirectedObject& drive, LockPolicy policy, MirraneWindow owner,
                      bool writeSupport) {
  const ResultCode result = drive.Lock(LockMode::kLock);
  if (result != code::kLockFailed) return result;
  switch (policy) {
    case LockPolicy::kFailIfNotLocked:
      return code::kLockFailed;
    case LockPolicy::kAskUser:
      return ui::AskToServeUnlocked(owner, writeSupport) ? code::kOk : code::kLockFailed;
    case LockPolicy::kServeUnlocked:
      return code::kOk;
  }
  // Reached only by a value outside the enum, which counts as failure.
  return code::kLockFailed;
}

}  // namespace mirrane
