/*
 * Turns the polled state of a drive's medium into announcements to the device and a console line
 * for each change. removed_ carries over from Poll to Poll, so a removal is announced once. The
 * context is borrowed and must stay valid while Poll is called.
 */
#include "medium_watch.h"

#include <utility>

namespace mirrane::share {
namespace {

// CDExtractionMediumChangeState's answers.
constexpr int kRemoved = 1;
constexpr int kInserted = 2;

}  // namespace

MediumWatch::MediumWatch(ExtractionContext* context, std::string driveName)
    : context_(context),
      driveName_(std::move(driveName)),
      active_(CDExtractionMediumChangeSupported(context) != 0) {}

std::string MediumWatch::Poll() {
  if (!active_) return {};
  const int state = CDExtractionMediumChangeState(context_);
  if (state == kRemoved) {
    if (removed_) return {};
    const int result = CDExtractionMediumRemovedForChange(context_);
    if (result != 0) {
      // removed_ is still false here, so the next Poll that finds the medium removed announces it
      // again.
      return "the removal of the medium of " + driveName_ + " could not be announced (result " +
             std::to_string(result) + ")";
    }
    removed_ = true;
    return "The medium of " + driveName_ + " was removed.";
  }
  if (state == kInserted) {
    // A medium changed without a removal seen first: the device is told of both.
    if (!removed_) CDExtractionMediumRemovedForChange(context_);
    // Cleared before the announcement, so that even after a failure the next removal is announced.
    removed_ = false;
    const int result = CDExtractionMediumInsertedAfterChange(context_);
    if (result != 0) {
      return "the new medium of " + driveName_ + " cannot be shared (result " +
             std::to_string(result) + "); the drive stays empty";
    }
    return "A new medium is in " + driveName_ + ".";
  }
  return {};
}

}  // namespace mirrane::share
