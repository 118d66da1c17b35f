// Locking a shared drive's volume, and what to do when the lock cannot be taken.
#ifndef MIRRANE_API_VOLUME_LOCK_H_
#define MIRRANE_API_VOLUME_LOCK_H_

#include "base/result_code.h"
#include "drives/opened_drive.h"
#include "mirrane/mirrane.h"

namespace mirrane {

// When the volume cannot be locked:
enum class LockPolicy {
  kFailIfNotLocked,  // the lock fails (kLockFailed)
  kAskUser,          // the user decides: yes serves the drive unlocked, no fails
  kServeUnlocked,    // the drive is served unlocked without asking
};

// Locks the drive's volume; a lock that cannot be taken is handled by `policy`, a question
// owned by `owner` whose default answer is no when the drive is shared with `writeSupport`.
// Any other failure of the drive (a closed device) is returned unchanged.
ResultCode LockVolume(RedirectedObject& drive, LockPolicy policy, MirraneWindow owner = nullptr,
                      bool writeSupport = false);

}  // namespace mirrane

#endif  // MIRRANE_API_VOLUME_LOCK_H_
