// Serving the devices of a share once its links are started: the loop that follows the links,
// the medium of a drive, an image's source and the requests for the next disc of a set until
// the user interrupts or every link has ended; then the links' end and the share's summary.
//
// Thread rules: Serve runs on the main thread, which alone owns the watches and the disc set;
// the links run on threads of their own, and are looked at through their snapshots and
// WithServingContext.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "disc_set.h"
#include "options.h"
#include "share_link.h"
#include "share_settings.h"
#include "status_line.h"

namespace mirrane::share {

// Serves until `interrupted` is set or every link has ended; a multi-disc set moves to its next
// disc on request. The exit status of the first link that failed, else success (or that of a
// share that served nothing). Where a link is still inside an attempt to connect a while after
// it was stopped, the process ends here with that status.
int Serve(const Options& options, const std::vector<std::unique_ptr<ShareLink>>& links,
          DiscSet* discs, ShareSettings* settings, StatusLine* status,
          const std::atomic<bool>& interrupted);

}  // namespace mirrane::share
