// What keeps an export alive through a lost library connection.
//
// A LibraryLink is the export's way to its library: the session that serves it now, with the
// read-ahead of that session. When the connection is lost, the link waits (bounded) for the
// library to come back; requests that arrive meanwhile, or that were in flight, wait with it and
// are sent again on the session that returns. A library that returns with another medium, or
// none that returns in time, ends the link: its requests fail with EIO from then on.
//
// A MediumRecord tells the same medium from another: virtual drive, block size and count, and
// the first and last 64 KiB of its content.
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

#include "device/core/device.h"
#include "device/core/read_ahead.h"

namespace mirrane::device {

using WaitClock = std::chrono::steady_clock;

// How long an export and each of its requests wait for a library that went away.
struct ExportWaitSettings {
  std::chrono::milliseconds exportWait{60000};   // from the loss until the export goes
  std::chrono::milliseconds requestWait{60000};  // from a request's start until it fails
  // The bounds of what each binding's read-ahead holds, and where it tells of its windows.
  ReadAheadSettings readAhead;
};

// The content that tells one medium from another: its geometry and its first and last 64 KiB.
struct MediumEdges {
  std::uint8_t virtualDrive = 0;
  std::uint16_t blockSize = 0;
  std::uint64_t blockCount = 0;
  bool noMedium = true;
  std::uint64_t tailFirst = 0;     // the first block of `tail`
  std::vector<std::uint8_t> head;  // blocks from 0
  std::vector<std::uint8_t> tail;  // blocks from tailFirst to the end
};

// Reads the edges of the medium that `announcement` announces on `session`, all of them by
// `deadline`; nullopt when the content cannot be read (the session failed, the library refused
// the reads). A library that lets the deadline pass has its session ended.
std::optional<MediumEdges> ReadMediumEdges(DeviceSession& session, const Announcement& announcement,
                                           WaitClock::time_point deadline);

// The medium an export serves, as the device last knew it: its edges as read when it was
// announced, with every write to them since. Writes in flight are kept apart, since a loss
// leaves open whether the library wrote them.
class MediumRecord {
 public:
  void Set(MediumEdges edges);
  // Nothing is known of the medium: no medium that returns counts as the same.
  void Clear();
  bool known() const;
  // A write of `blocks` blocks from `first` is being sent; returns its mark (0 when it does not
  // touch the edges). `replaced` is the mark of an earlier attempt of the same write, dropped.
  std::uint64_t BeginWrite(std::uint64_t first, std::uint32_t blocks, const std::uint8_t* data,
                           std::uint64_t replaced);
  // The write of `mark` was written (its bytes become part of the record) or refused.
  void EndWrite(std::uint64_t mark, bool written);
  // Whether `returned` is this medium: the same geometry, and the same edges with or without
  // the writes that were in flight.
  bool Same(const MediumEdges& returned) const;
  // "N blocks of B bytes, content 1a2b3c4d..." (a SHA-256 of the edges).
  std::string Describe() const;

 private:
  struct Pending {
    std::uint64_t mark;
    std::uint64_t first;
    std::vector<std::uint8_t> data;
  };
  static void Apply(MediumEdges* edges, std::uint64_t first, const std::uint8_t* data,
                    std::size_t length);

  mutable std::mutex lock_;
  std::optional<MediumEdges> edges_;
  std::vector<Pending> pending_;
  std::uint64_t nextMark_ = 1;
};

// A short SHA-256 text of a medium's edges, for the log.
std::string Fingerprint(const MediumEdges& edges);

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
