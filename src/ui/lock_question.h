// The question asked when a drive's volume cannot be locked against local use.
#ifndef MIRRANE_UI_LOCK_QUESTION_H_
#define MIRRANE_UI_LOCK_QUESTION_H_

#include "mirrane/mirrane.h"

namespace mirrane::ui {

// Warns that the drive could not be locked and asks whether to share it anyway, owned by
// `owner`; true for "yes, serve it unlocked".
bool AskToServeUnlocked(MirraneWindow owner);

}  // namespace mirrane::ui

#endif  // MIRRANE_UI_LOCK_QUESTION_H_
