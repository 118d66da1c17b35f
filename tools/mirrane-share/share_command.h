// The share command: shares a drive or an image (a set of discs) with one device or several,
// each on a link of its own that reconnects (share_link.h), until Ctrl-C or every device has
// ended. What it checks before any device sees anything: the devices file, the entry and the
// image's facts, writing and a mounted drive, the trust settings and the password.
//
// Thread rules: the main thread; the links run on threads of their own.
#pragma once

#include "options.h"

namespace mirrane::share {

// The exit status of the share (exit_status.h).
int Share(Options options);

}  // namespace mirrane::share
