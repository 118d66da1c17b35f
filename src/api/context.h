// The context handle: one drive served over one connection.
#ifndef MIRRANE_API_CONTEXT_H_
#define MIRRANE_API_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mirrane/mirrane.h"
#include "platform/thread.h"
#include "transport/tls_trust.h"

namespace mirrane {
class IOManager;
class RedirectedObject;
class ChangeMediumDialog;
}  // namespace mirrane

struct ExtractionContext {
  std::int32_t id = 0;
  std::int32_t virtualDrive = 0;
  bool writeSupport = false;
  mirrane::ChangeMediumDialog* changeMediumDialog = nullptr;
  std::wstring host;  // at most 256 characters
  std::unique_ptr<mirrane::IOManager> transport;
  std::unique_ptr<mirrane::RedirectedObject> drive;
  bool workerRunning = false;
  std::atomic<bool> stopRequested{false};
  std::unique_ptr<mirrane::platform::Thread> workerThread;
  MirraneWindow notificationWindow = nullptr;
  // The worker-ended notification has been posted for this connection.
  std::atomic<bool> workerNotified{false};
  bool extendedAnnouncement = false;
  bool mediumChangeAllowed = false;

  // How the device's certificate is trusted on a secure connection, and what it offered.
  mirrane::TlsTrust trust;

  // Counters of the connection, written by the worker.
  std::atomic<std::uint64_t> readRequests{0};
  std::atomic<std::uint64_t> writeRequests{0};
  std::atomic<std::uint64_t> bytesRead{0};
  std::atomic<std::uint64_t> bytesWritten{0};
};

#endif  // MIRRANE_API_CONTEXT_H_
