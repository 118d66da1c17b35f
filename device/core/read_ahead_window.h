// How far to read ahead of a sequential run: sized by what the library's link carries (its
// round trip × its throughput), not by the reader's request.
//
// A LinkMeter turns readings of the connection (the system's lowest round trip and its count of
// bytes received, or the device's own timings where the system tells nothing) into a
// LinkEstimate. A RunWindow is the bytes one run keeps requested ahead: it starts small, grows by
// what the reader takes from it while the run goes on (as TCP's slow start does), up to twice
// what the link holds in flight, and is forgotten when the run stops; a new run starts with what
// the link holds in flight. A ReadAheadBudget bounds
// what all drives of a device hold ahead together.
#ifndef MIRRANE_DEVICE_READ_AHEAD_WINDOW_H_
#define MIRRANE_DEVICE_READ_AHEAD_WINDOW_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "device/core/device_defaults.h"

namespace mirrane::device {

struct LinkEstimate {
  double roundTripSeconds = 0;  // 0: not known yet
  double bytesPerSecond = 0;    // 0: not known yet
  // What the link holds in flight.
  double bytesInFlight() const { return roundTripSeconds * bytesPerSecond; }
};

class LinkMeter {
 public:
  // Rate samples kept; the estimate is the highest of them, so that idle moments between runs
  // do not count as a slow link.
  static constexpr std::size_t kRateSamples = 8;
  // A rate sample spans at least a round trip and at least this long.
  static constexpr double kShortestSampleSeconds = 0.02;

  // A reading at `nowSeconds`: `bytesReceived` on the connection so far and the system's round
  // trip (0 when it tells none).
  void Read(double nowSeconds, std::uint64_t bytesReceived, double roundTripSeconds);
  // A request answered `seconds` after it was sent (the device's own timing): the round trip is
  // at most that.
  void Answered(double seconds);
  LinkEstimate estimate() const;

 private:
  double systemRoundTrip_ = 0;
  double ownRoundTrip_ = 0;
  bool started_ = false;
  double since_ = 0;
  std::uint64_t bytesSince_ = 0;
  std::array<double, kRateSamples> rates_{};
  std::size_t nextRate_ = 0;
};

class RunWindow {
 public:
  // A run starts with this much ahead (at least 16 of the reader's requests, at most 2 MiB):
  // what a local library needs to overlap its disk with both hops, and what spares a booting
  // guest's runs of small reads most of their round trips on a far link.
  static constexpr std::size_t kSmallestStart = 1024 * 1024;
  static constexpr std::size_t kLargestStart = 2 * 1024 * 1024;
  static constexpr std::size_t kStartRequests = 16;
  // The largest request on the wire, and the smallest worth one (unless the reader's is larger).
  static constexpr std::size_t kLargestChunk = 1024 * 1024;
  static constexpr std::size_t kSmallestChunk = 64 * 1024;
  // A chunk takes at most about this long to arrive at the link's rate: a reader waits for no
  // more than that behind the chunk that holds its bytes.
  static constexpr double kChunkSeconds = 0.01;
  // Once the link's rate is known, the start is at most what it carries in this long.
  static constexpr double kQueueSeconds = 0.1;

  // A new run of a reader of `requestBytes` at a time, held to `limit` bytes ahead: it starts
  // with what `link` holds in flight, when that is more than its start.
  RunWindow(std::size_t requestBytes, std::size_t limit, const LinkEstimate& link = {});

  // The reader took `bytes` from what was read ahead: the window grows by as much, up to twice
  // what the link holds in flight (at least its start); it shrinks to that when the link's
  // estimate fell. True when the window changed.
  bool Consumed(std::size_t bytes, const LinkEstimate& link);
  std::size_t bytes() const { return bytes_; }
  // The bytes of one request read ahead: a quarter of the window, no more than the link carries
  // in kChunkSeconds, at least kSmallestChunk and the reader's request, at most kLargestChunk
  // (unless the request is larger), a multiple of the request.
  std::size_t ChunkBytes(const LinkEstimate& link) const;
  // The bytes the window aims for on `link`.
  std::size_t Target(const LinkEstimate& link) const;

 private:
  // The least the window is on `link`: its start, or less on a slow link.
  std::size_t Floor(const LinkEstimate& link) const;

  std::size_t request_;
  std::size_t limit_;
  std::size_t start_;
  std::size_t bytes_;
};

// Bytes held ahead by all drives of a device, bounded.
class ReadAheadBudget {
 public:
  explicit ReadAheadBudget(std::size_t limit) : limit_(limit) {}
  // Takes `bytes` from the budget; false (nothing taken) when they do not fit.
  bool Take(std::size_t bytes);
  void Give(std::size_t bytes);
  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_.load(); }
  void SetLimit(std::size_t limit) { limit_.store(limit); }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> held_{0};
};

struct ReadAheadSettings {
  static constexpr std::size_t kDefaultDriveBytes = DefaultNumber("read-ahead");
  static constexpr std::size_t kDefaultDeviceBytes = DefaultNumber("read-ahead-device");
  // Read ahead, in flight and received, of one drive at most; 0 turns read-ahead off.
  std::size_t driveBytes = kDefaultDriveBytes;
  // Shared by every drive of the device (null: no bound but the drive's).
  std::shared_ptr<ReadAheadBudget> device;
  // Told (for the log) when a run's window reached a new size.
  std::function<void(const std::string&)> onWindowChange;
};

// "4 MiB", "256 KiB", "900 bytes" for the log.
std::string ByteText(double bytes);

}  // namespace mirrane::device

#endif  // MIRRANE_DEVICE_READ_AHEAD_WINDOW_H_
