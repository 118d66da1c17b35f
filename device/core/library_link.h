// What keeps an export alive through a lost library connection.
//
// A LibraryLink is the export's way to its library: the session that serves it now, with the
// read-ahead of that session. When the connection is lost, the link waits (bounded) for the
// library to come back; requests that arrive meanwhile, or that were in flight, wait with it and
// are sent again on the session that returns. A library that returns with another medium, or
// none that returns in time, ends the link: its requests fail with EIO from then on.
// Whether a returning library has the same medium is the caller's to tell (see MediumRecord).
//
// Thread rules: every member may be called from any thread. Requests hold the link's lock
// shared while they take the binding; Lost, Return and End take it alone and wake the waiters.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "device/core/device_defaults.h"
#include "device/core/device_session.h"
#include "device/core/read_ahead.h"

namespace mirrane::device {

using WaitClock = std::chrono::steady_clock;

// How long an export and each of its requests wait for a library that went away.
struct ExportWaitSettings {
  // From the loss until the export goes.
  std::chrono::milliseconds exportWait{DefaultNumber("wait") * 1000};
  // From a request's start until it fails.
  std::chrono::milliseconds requestWait{DefaultNumber("request-wait") * 1000};
  // The bounds of what each binding's read-ahead holds, and where it tells of its windows.
  ReadAheadSettings readAhead;
};

class LibraryLink {
 public:
  // A session and its read-ahead, held by a request for its whole exchange.
  struct Binding {
    std::shared_ptr<DeviceSession> session;
    std::shared_ptr<ReadAhead> readAhead;
  };
  enum class State { kConnected, kWaiting, kEnded };

  LibraryLink(std::shared_ptr<DeviceSession> session, ExportWaitSettings settings);

  const ExportWaitSettings& settings() const { return settings_; }
  // The session to use, waiting while the library is away, until `deadline` at the latest;
  // nullopt when the link ended or the deadline passed first. A binding whose session has
  // failed starts the wait (in case the loss was not reported yet).
  std::optional<Binding> Acquire(WaitClock::time_point deadline);
  // The connection of `session` was lost: requests wait for a return until the export's wait
  // ends. Nothing happens when the link already moved on from that session.
  void Lost(const std::shared_ptr<DeviceSession>& session);
  // The library came back with the same medium: waiting requests go on on `session`, with a
  // fresh read-ahead (what was read ahead before the loss is dropped).
  void Return(std::shared_ptr<DeviceSession> session);
  // No library came back in time, or it came back with another medium: every waiting and
  // later request fails.
  void End();
  // Drops what was read ahead (the medium changed).
  void ClearReadAhead();

  State state() const;
  // While waiting: when the wait ends.
  WaitClock::time_point waitEnds() const;
  // The session of now or of before the loss.
  std::shared_ptr<DeviceSession> session() const;
  // The longest a request has waited for a return so far, for the log and tests.
  std::chrono::milliseconds longestWait() const;
  void NoteWait(std::chrono::milliseconds waited);

 private:
  const ExportWaitSettings settings_;
  // Every request takes the binding; it changes only at a loss and a return.
  mutable std::shared_mutex lock_;
  std::condition_variable_any changed_;
  State state_ = State::kConnected;
  Binding binding_;
  WaitClock::time_point waitEnds_{};
  std::chrono::milliseconds longestWait_{0};
};

}  // namespace mirrane::device
