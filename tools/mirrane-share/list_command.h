// The list command: the drives that can be shared, or what an image is (--image), as a table or
// as JSON. The main thread.
#pragma once

#include "options.h"

namespace mirrane::share {

// The exit status of the listing (exit_status.h).
int List(const Options& options);

}  // namespace mirrane::share
