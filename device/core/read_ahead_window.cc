/*
 * Turns readings of a connection into an estimate of its rate and round trip, and that estimate
 * into the bytes a sequential run keeps requested ahead. The meter and the windows take no lock,
 * so their user must serialise them. The budget uses atomics, because the drives of a device share
 * it.
 */
#include "device/core/read_ahead_window.h"

#include <algorithm>
#include <cstdio>

namespace mirrane::device {

void LinkMeter::Read(double nowSeconds, std::uint64_t bytesReceived, double roundTripSeconds) {
  if (roundTripSeconds > 0) systemRoundTrip_ = roundTripSeconds;
  // The first reading, or a byte count or clock that went back, only sets a new baseline; the
  // unsigned subtraction below would wrap otherwise. Rates already sampled stay.
  if (!started_ || bytesReceived < bytesSince_ || nowSeconds < since_) {
    started_ = true;
    since_ = nowSeconds;
    bytesSince_ = bytesReceived;
    return;
  }
  const double span = nowSeconds - since_;
  // The baseline stays where it is, so the span grows with later readings: at a 50 ms round trip,
  // readings 20 ms apart give a sample at the third, after 60 ms.
  if (span < std::max(kShortestSampleSeconds, estimate().roundTripSeconds)) return;
  rates_[nextRate_] = static_cast<double>(bytesReceived - bytesSince_) / span;
  nextRate_ = (nextRate_ + 1) % rates_.size();
  since_ = nowSeconds;
  bytesSince_ = bytesReceived;
}

void LinkMeter::Answered(double seconds) {
  if (seconds <= 0) return;
  ownRoundTrip_ = ownRoundTrip_ == 0 ? seconds : std::min(ownRoundTrip_, seconds);
}

LinkEstimate LinkMeter::estimate() const {
  LinkEstimate link;
  link.roundTripSeconds = systemRoundTrip_ > 0 ? systemRoundTrip_ : ownRoundTrip_;
  link.bytesPerSecond = *std::max_element(rates_.begin(), rates_.end());
  return link;
}

// Floor reads start_, so start_ must stay declared before bytes_. Requests of 4 KiB give 64 KiB,
// raised to 1 MiB; requests of 128 KiB give 2 MiB.
RunWindow::RunWindow(std::size_t requestBytes, std::size_t limit, const LinkEstimate& link)
    : request_(std::max<std::size_t>(requestBytes, 1)),
      limit_(limit),
      start_(std::min(limit, std::clamp(request_ * kStartRequests, kSmallestStart,
                                        std::max(kLargestStart, request_)))),
      bytes_(std::max(Floor(link), static_cast<std::size_t>(std::min(
                                       link.bytesInFlight(), static_cast<double>(limit))))) {}

std::size_t RunWindow::Floor(const LinkEstimate& link) const {
  if (link.bytesPerSecond <= 0) return start_;
  // A slow link: no more than it carries in kQueueSeconds, beyond what it holds in flight, waits
  // on the far side (it would only delay every other request there).
  return std::min(start_, static_cast<std::size_t>(link.bytesPerSecond * kQueueSeconds));
}

// At 100 MiB/s and 40 ms the link holds 4 MiB; with 1 MiB chunks the target is 10 MiB. The limit
// is applied before the cast, so that a huge estimate cannot overflow size_t.
std::size_t RunWindow::Target(const LinkEstimate& link) const {
  const double wanted = 2 * link.bytesInFlight() + 2.0 * ChunkBytes(link);
  return std::min(limit_, std::max(Floor(link), static_cast<std::size_t>(std::min(
                                                    wanted, static_cast<double>(limit_)))));
}

bool RunWindow::Consumed(std::size_t bytes, const LinkEstimate& link) {
  const std::size_t before = bytes_;
  const std::size_t target = Target(link);
  bytes_ = bytes_ > target ? target : std::min(target, bytes_ + bytes);
  return bytes_ != before;
}

std::size_t RunWindow::ChunkBytes(const LinkEstimate& link) const {
  std::size_t chunk = bytes_ / 4;
  if (link.bytesPerSecond > 0) {
    chunk = std::min(chunk, static_cast<std::size_t>(link.bytesPerSecond * kChunkSeconds));
  }
  const std::size_t smallest = std::max(request_, kSmallestChunk);
  chunk = std::clamp(chunk, smallest, std::max(smallest, kLargestChunk));
  // Rounds down to whole requests; the clamp above guarantees at least one.
  return chunk / request_ * request_;
}

bool ReadAheadBudget::Take(std::size_t bytes) {
  std::size_t held = held_.load();
  // A failed exchange reloads `held`, so the limit is tested again against what other drives took
  // meanwhile.
  do {
    if (held + bytes > limit_.load()) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

// The caller gives back exactly what Take granted; more would wrap the unsigned count.
void ReadAheadBudget::Give(std::size_t bytes) {
  held_.fetch_sub(bytes);
}

std::string ByteText(double bytes) {
  char text[32];
  if (bytes >= 1024.0 * 1024) {
    std::snprintf(text, sizeof(text), "%.1f MiB", bytes / (1024.0 * 1024));
  } else if (bytes >= 1024) {
    std::snprintf(text, sizeof(text), "%.0f KiB", bytes / 1024);
  } else {
    std::snprintf(text, sizeof(text), "%.0f bytes", bytes);
  }
  return text;
}

}  // namespace mirrane::device
