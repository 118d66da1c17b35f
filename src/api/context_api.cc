// Exported functions: contexts, their identifiers and counters.
#include <new>

#include "api/context.h"
#include "api/guard.h"
#include "api/library_state.h"
#include "api/worker.h"
#include "drives/opened_drive.h"
#include "mirrane/mirrane.h"
#include "transport/transport.h"

using namespace mirrane;

extern "C" {

ExtractionContext* MIRRANE_CALL CDExtractionInit(void) {
  return Guarded<ExtractionContext*>(nullptr, [] {
    auto* context = new (std::nothrow) ExtractionContext();
    if (context == nullptr) return context;
    context->id = Library().contextCounter.fetch_add(1) + 1;
    return context;
  });
}

void MIRRANE_CALL CDExtractionCleanup(ExtractionContext* context) {
  if (context == nullptr) return;
  Guarded([&] {
    // A serving context is stopped the way closing stops it, before anything the worker uses is
    // released. A worker that cannot be stopped keeps the context: freeing it would pull the
    // transport and the drive from under a running thread.
    if (context->workerThread) {
      if (context->workerRunning && StopWorker(context, kWorkerStopMilliseconds) != code::kOk) {
        return;
      }
      CloseWorkerHandle(context);
    }
    if (context->transport) {
      if (context->transport->connected()) context->transport->Disconnect();
      context->ResetTransport();
    }
    if (context->drive) {
      context->drive->Release();
      context->ResetDrive();
    }
    delete context;
  });
}

// A null context has no identifier; no context is ever given 0.
int MIRRANE_CALL CDExtractionGetID(ExtractionContext* context) {
  return Guarded<int>(0, [&] { return context != nullptr ? context->id : 0; });
}

int MIRRANE_CALL CDExtractionGetStatistics(ExtractionContext* context,
                                           MirraneStatistics* statistics) {
  return Guarded<int>(code::kInvalidArgument, [&] {
    if (context == nullptr || statistics == nullptr) return code::kInvalidArgument;
    const ProtocolSession& session = context->session;
    statistics->readRequests = session.readRequests.load();
    statistics->writeRequests = session.writeRequests.load();
    statistics->bytesRead = session.bytesRead.load();
    statistics->bytesWritten = session.bytesWritten.load();
    return code::kOk;
  });
}

int MIRRANE_CALL CDExtractionGetFailedRequests(ExtractionContext* context, uint64_t* count) {
  return Guarded<int>(code::kInvalidArgument, [&] {
    if (context == nullptr || count == nullptr) return code::kInvalidArgument;
    *count = context->session.failedRequests.load();
    return code::kOk;
  });
}

int MIRRANE_CALL CDExtractionGetSourceState(ExtractionContext* context, MirraneSourceState* state) {
  return Guarded<int>(code::kInvalidArgument, [&] {
    if (context == nullptr || state == nullptr) return code::kInvalidArgument;
    *state = MirraneSourceState{};
    if (!context->drive) return code::kOk;
    const platform::SourceHealth health = context->drive->Health();
    state->reconnects = health.reconnects ? 1 : 0;
    state->lost = health.lost ? 1 : 0;
    state->gone = health.gone ? 1 : 0;
    state->losses = health.losses;
    state->returns = health.returns;
    state->failedTransfers = health.failedTransfers;
    return code::kOk;
  });
}

}  // extern "C"
