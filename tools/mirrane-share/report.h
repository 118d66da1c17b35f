// How mirrane-share tells what went wrong on standard error: a failure of the library (what
// failed, the cause and next step, the library's message and result code) and a problem of its
// own. Both return the exit status that goes with it. They write at once; a caller whose status
// line is live clears it first, under the line's lock (StatusLine::Interject). Any thread.
#pragma once

#include <string>

namespace mirrane::share {

// A failure of the library: what failed, then its message and result code; `advice` (the
// cause and the next step) comes first when there is one. A drive that cannot be opened is
// told by its cause alone: the library's text names the privileges of another system. The exit
// status of the result code.
int Failure(const std::string& what, int code, const std::string& advice = {});

// "mirrane-share: MESSAGE"; returns `status`.
int Problem(const std::string& message, int status);

}  // namespace mirrane::share
