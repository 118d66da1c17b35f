// The question asked when a drive's volume cannot be locked against local use.
#ifndef MIRRANE_UI_LOCK_QUESTION_H_
#define MIRRANE_UI_LOCK_QUESTION_H_

#include "mirrane/mirrane.h"

namespace mirrane::ui {

// Warns that the drive could not be locked and asks whether to share it anyway, owned by
// `owner`; true for "yes, serve it unlocked". With `writeSupport` the default answer (that of a
// POSIX host with no question callback) is no: the device would write under the file system
// that holds the drive; without it, yes.
bool AskToServeUnlocked(MirraneWindow owner, bool writeSupport);

}  // namespace mirrane::ui

#endif  // MIRRANE_UI_LOCK_QUESTION_H_
