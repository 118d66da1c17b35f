// Exported functions: contexts, their identifiers and counters.
#include <new>

#include "api/context.h"
#include "api/library_state.h"
#include "api/worker.h"
#include "drives/redirected_object.h"
#include "mirrane/mirrane.h"
#include "transport/io_manager.h"

extern "C" {

ExtractionContext* MIRRANE_CALL CDExtractionInit(void) {
  auto* context = new (std::nothrow) ExtractionContext();
  if (context == nullptr) return nullptr;
  context->id = ++mirrane::Library().contextCounter;
  return context;
}

void MIRRANE_CALL CDExtractionCleanup(ExtractionContext* context) {
  if (context == nullptr) return;
  // A serving context is stopped the way closing stops it, before anything the worker uses is
  // released. A worker that cannot be stopped keeps the context: freeing it would pull the
  // transport and the drive from under a running thread.
  if (context->workerThread) {
    if (context->workerRunning &&
        mirrane::StopWorker(context, mirrane::kWorkerStopMilliseconds) != mirrane::code::kOk) {
      return;
    }
    mirrane::CloseWorkerHandle(context);
  }
  if (context->transport) {
    if (context->transport->connected()) context->transport->Disconnect();
    context->transport.reset();
  }
  if (context->drive) {
    context->drive->Release();
    context->drive.reset();
  }
  delete context;
}

// A null context has no identifier; no context is ever given 0.
int MIRRANE_CALL CDExtractionGetID(ExtractionContext* context) {
  return context != nullptr ? context->id : 0;
}

int MIRRANE_CALL CDExtractionGetStatistics(ExtractionContext* context,
                                           MirraneStatistics* statistics) {
  if (context == nullptr || statistics == nullptr) return mirrane::code::kInvalidArgument;
  statistics->readRequests = context->readRequests.load();
  statistics->writeRequests = context->writeRequests.load();
  statistics->bytesRead = context->bytesRead.load();
  statistics->bytesWritten = context->bytesWritten.load();
  return mirrane::code::kOk;
}

}  // extern "C"
