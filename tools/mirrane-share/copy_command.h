// The copy command: copies a drive or an image into an image file, with a progress line on a
// terminal; Ctrl-C cancels it and leaves the output as it was (the library replaces the output
// only when the copy is complete).
//
// Thread rules: the main thread; the library copies on a thread of its own, which reports its
// progress through atomics and is woken out of by the copy's end.
#pragma once

#include "options.h"

namespace mirrane::share {

// The exit status of the copy (exit_status.h).
int Copy(const Options& options);

}  // namespace mirrane::share
