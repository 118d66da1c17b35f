// The worker thread of a connected context: it serves the device's requests until the
// connection ends, then posts the worker-ended notification once.
#ifndef MIRRANE_API_WORKER_H_
#define MIRRANE_API_WORKER_H_

#include <cstdint>

#include "api/context.h"
#include "base/result_code.h"

namespace mirrane {

inline constexpr std::size_t kWorkerStackSize = 0x100000;
inline constexpr std::uint32_t kWorkerStopMilliseconds = 2000;

ResultCode StartWorker(ExtractionContext* context, MirraneWindow window);
// Asks the worker to stop and waits up to `milliseconds` for it; a worker blocked inside a
// message that the device left unfinished is woken by interrupting the transport. Only a
// worker that still does not end (a device call that hangs) is terminated.
ResultCode StopWorker(ExtractionContext* context, std::uint32_t milliseconds);
ResultCode TerminateWorker(ExtractionContext* context);
void CloseWorkerHandle(ExtractionContext* context);

}  // namespace mirrane

#endif  // MIRRANE_API_WORKER_H_
