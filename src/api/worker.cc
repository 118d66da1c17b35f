#include "api/worker.h"

#include "drives/opened_drive.h"
#include "platform/notification.h"
#include "protocol/request_service.h"
#include "transport/transport.h"

namespace mirrane {
namespace {

// How long a stop waits for the worker to notice the flag by itself before the transport is
// interrupted; a worker waiting for a request notices it within one poll interval.
constexpr std::uint32_t kGracefulStopMilliseconds = 200;

std::int32_t WorkerMain(void* argument) {
  auto* context = static_cast<ExtractionContext*>(argument);
  ResultCode result = ServeRequests(&context->session);
  if (!context->workerNotified.exchange(true)) {
    std::uintptr_t endedByItself = context->session.stopRequested.load() ? 0 : 1;
    platform::PostNotification(context->notificationWindow, MIRRANE_WM_WORKER_ENDED, endedByItself,
                               context->id);
  }
  return result;
}

}  // namespace

ResultCode StartWorker(ExtractionContext* context, MirraneWindow window) {
  context->notificationWindow = window;
  if (context->drive) context->drive->SetTransferAbortFlag(&context->session.stopRequested);
  context->workerThread = platform::Thread::Start(kWorkerStackSize, WorkerMain, context);
  if (!context->workerThread) return code::kCannotCreateWorker;
  context->workerRunning = true;
  return code::kOk;
}

ResultCode StopWorker(ExtractionContext* context, std::uint32_t milliseconds) {
  if (!context->workerRunning || !context->workerThread) return code::kOk;
  context->session.stopRequested.store(true);
  if (context->drive) context->drive->WakeTransfers();  // a transfer waiting for the lock ends
  std::uint32_t graceful =
      milliseconds < kGracefulStopMilliseconds ? milliseconds : kGracefulStopMilliseconds;
  if (context->workerThread->Wait(graceful)) {
    CloseWorkerHandle(context);
    return code::kOk;
  }
  // Blocked inside a message or a reply: make its transport call fail at once.
  if (context->transport) context->transport->Interrupt();
  if (context->workerThread->Wait(milliseconds - graceful)) {
    CloseWorkerHandle(context);
    return code::kOk;
  }
  return TerminateWorker(context);
}

ResultCode TerminateWorker(ExtractionContext* context) {
  if (context->workerRunning && context->workerThread) {
    if (!context->workerThread->Terminate(0)) return code::kCannotStopWorker;
    CloseWorkerHandle(context);
  }
  return code::kOk;
}

void CloseWorkerHandle(ExtractionContext* context) {
  if (context->workerThread) {
    context->workerThread.reset();
    context->workerRunning = false;
  }
}

}  // namespace mirrane
