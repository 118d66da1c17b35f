/*
 * Hands each request a session paired with its read-ahead, and makes requests wait while that
 * session is gone. Acquire is the way in; Lost starts a wait with a fixed end, Return swaps in a
 * new pair, and End is final, since Return leaves an ended link alone. The state, the pair and the
 * wait's end are guarded by one lock, and each change of state wakes the threads asleep in
 * Acquire.
 */
#include "device/core/library_link.h"

#include <algorithm>
#include <utility>

namespace mirrane::device {

LibraryLink::LibraryLink(std::shared_ptr<DeviceSession> session, ExportWaitSettings settings)
    : settings_(settings) {
  // The read-ahead is made first because the next line moves from `session`, which leaves it null.
  binding_.readAhead = std::make_shared<ReadAhead>(session, settings_.readAhead);
  binding_.session = std::move(session);
}

std::optional<LibraryLink::Binding> LibraryLink::Acquire(WaitClock::time_point deadline) {
  {
    // While connected, requests share the lock and do not hold each other up. The state is looked
    // at again below, as it can change between the two locks.
    std::shared_lock<std::shared_mutex> read(lock_);
    if (state_ == State::kConnected && binding_.session->connected()) return binding_;
  }
  std::unique_lock<std::shared_mutex> hold(lock_);
  for (;;) {
    if (state_ == State::kEnded) return std::nullopt;
    if (state_ == State::kConnected) {
      if (binding_.session->connected()) return binding_;
      // Lost, and not reported yet: the wait starts here.
      state_ = State::kWaiting;
      waitEnds_ = WaitClock::now() + settings_.exportWait;
      changed_.notify_all();
    }
    // With 10 s left to the request and 4 s to the export, this sleeps at most 4 s. It is worked
    // out anew after each wake-up, because another loss sets a new waitEnds_. Running out of time
    // returns nullopt but leaves the link waiting, so a later Return still revives it.
    const WaitClock::time_point until = std::min(deadline, waitEnds_);
    if (WaitClock::now() >= until) return std::nullopt;
    changed_.wait_until(hold, until);
  }
}

void LibraryLink::Lost(const std::shared_ptr<DeviceSession>& session) {
  std::lock_guard<std::shared_mutex> hold(lock_);
  // A second report of the same loss stops here too, so it cannot push waitEnds_ back.
  if (binding_.session != session || state_ != State::kConnected) return;
  state_ = State::kWaiting;
  waitEnds_ = WaitClock::now() + settings_.exportWait;
  changed_.notify_all();
}

void LibraryLink::Return(std::shared_ptr<DeviceSession> session) {
  // Built before the lock is taken, so that requests are not held up meanwhile.
  Binding fresh;
  fresh.readAhead = std::make_shared<ReadAhead>(session, settings_.readAhead);
  fresh.session = std::move(session);
  std::lock_guard<std::shared_mutex> hold(lock_);
  if (state_ == State::kEnded) return;
  binding_ = std::move(fresh);
  state_ = State::kConnected;
  changed_.notify_all();
}

void LibraryLink::End() {
  std::shared_ptr<DeviceSession> session;
  {
    std::lock_guard<std::shared_mutex> hold(lock_);
    state_ = State::kEnded;
    // Copied so that Close, which joins a thread, runs after the lock is released.
    session = binding_.session;
    changed_.notify_all();
  }
  // The session of an ended link serves nobody any more: it is closed (its watcher joined) now,
  // not whenever the last client of the export lets go of it, which may be never before the
  // device stops.
  if (session) session->Close();
}

void LibraryLink::ClearReadAhead() {
  std::shared_ptr<ReadAhead> readAhead;
  {
    std::shared_lock<std::shared_mutex> hold(lock_);
    // The copy keeps this read-ahead alive if Return replaces the binding before Clear runs.
    readAhead = binding_.readAhead;
  }
  readAhead->Clear();
}

LibraryLink::State LibraryLink::state() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return state_;
}

WaitClock::time_point LibraryLink::waitEnds() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return waitEnds_;
}

std::shared_ptr<DeviceSession> LibraryLink::session() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return binding_.session;
}

std::chrono::milliseconds LibraryLink::longestWait() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return longestWait_;
}

void LibraryLink::NoteWait(std::chrono::milliseconds waited) {
  std::lock_guard<std::shared_mutex> hold(lock_);
  longestWait_ = std::max(longestWait_, waited);
}

}  // namespace mirrane::device
