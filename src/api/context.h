// The context handle: one drive served over one connection.
//
// Threads: the host's thread is whichever thread calls the exported functions on the context;
// the worker is the thread that serves the device's requests while connected. Each field says
// which of them writes it.
#ifndef MIRRANE_API_CONTEXT_H_
#define MIRRANE_API_CONTEXT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "mirrane/mirrane.h"
#include "platform/thread.h"
#include "protocol/session.h"
#include "transport/tls_trust.h"
#include "transport/transport.h"

namespace mirrane {
class RedirectedObject;
class ChangeMediumDialog;
}  // namespace mirrane

struct ExtractionContext {
  ExtractionContext();
  ~ExtractionContext();
  ExtractionContext(const ExtractionContext&) = delete;
  ExtractionContext& operator=(const ExtractionContext&) = delete;

  // Host: makes the context own `transport` / `drive` and the session use it.
  void AdoptTransport(std::unique_ptr<mirrane::IOManager> transport);
  void AdoptDrive(std::unique_ptr<mirrane::RedirectedObject> drive);
  // Host, while no worker runs: destroys the transport / the drive and clears the session's.
  void ResetTransport();
  void ResetDrive();

  // Host: set once when the context is made.
  std::int32_t id = 0;
  // Host.
  mirrane::ChangeMediumDialog* changeMediumDialog = nullptr;
  std::wstring host;  // at most 256 characters
  // Host: the longest that connecting and the handshake together may take.
  std::chrono::milliseconds connectTimeout = mirrane::kDefaultConnectTimeout;
  // Host: within about how many seconds a silent device counts as lost (0: the system's limits).
  std::int32_t deadPeerSeconds = mirrane::kDefaultDeadPeerSeconds;
  // The connection asks for the BBR congestion control where the system offers it.
  bool askForBbr = true;
  // Host: made and destroyed while no worker runs. The worker uses both through the session:
  // the drive under its lock, the transport alone (the host only interrupts it).
  std::unique_ptr<mirrane::IOManager> transport;
  std::unique_ptr<mirrane::RedirectedObject> drive;
  // Host: the worker's thread and whether it runs.
  bool workerRunning = false;
  std::unique_ptr<mirrane::platform::Thread> workerThread;
  // Host, before the worker starts; the worker reads it.
  MirraneWindow notificationWindow = nullptr;
  // Both (atomic): the worker-ended notification has been posted for this connection.
  std::atomic<bool> workerNotified{false};

  // Host: how the device's certificate is trusted on a secure connection, and what it offered
  // (written while connecting, on the host's thread).
  mirrane::TlsTrust trust;
  // Host: why the last connection attempt could not connect (CDExtractionGetConnectFailure).
  mirrane::ConnectCause connectCause = mirrane::ConnectCause::kNone;

  // The protocol's state of the connection: its parameters are written by the host before the
  // worker starts; the stop flag (host) and the counters (worker) are atomic.
  mirrane::ProtocolSession session;
};

#endif  // MIRRANE_API_CONTEXT_H_
