// The sizing of the read-ahead: what the link meter makes of its readings, how a run's window
// grows and shrinks, the size of its chunks, and the device's budget.
#include "device/core/read_ahead_window.h"

#include <gtest/gtest.h>

namespace mirrane::device {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kLimit = 16 * kMiB;

LinkEstimate Link(double roundTripMs, double mibPerSecond) {
  return LinkEstimate{roundTripMs / 1000, mibPerSecond * kMiB};
}

// Grows a run's window as a reader taking `request` bytes at a time would, until it settles.
std::size_t Settle(RunWindow& window, std::size_t request, const LinkEstimate& link) {
  for (int i = 0; i < 100000 && window.Consumed(request, link); ++i) {
  }
  return window.bytes();
}

TEST(LinkMeterTest, RateIsTheBestRecentSampleRoundTripTheSystemsOrItsOwn) {
  LinkMeter meter;
  EXPECT_EQ(meter.estimate().roundTripSeconds, 0);
  EXPECT_EQ(meter.estimate().bytesPerSecond, 0);
  // Without the system's round trip, the device's own timing bounds it.
  meter.Answered(0.25);
  meter.Answered(0.2);
  meter.Answered(0.3);
  EXPECT_DOUBLE_EQ(meter.estimate().roundTripSeconds, 0.2);
  meter.Read(0.0, 0, 0.08);
  EXPECT_DOUBLE_EQ(meter.estimate().roundTripSeconds, 0.08);
  // Samples span at least a round trip: a reading sooner is no sample.
  meter.Read(0.05, 10 * kMiB, 0.08);
  EXPECT_EQ(meter.estimate().bytesPerSecond, 0);
  meter.Read(0.1, 4 * kMiB, 0.08);
  EXPECT_DOUBLE_EQ(meter.estimate().bytesPerSecond, 40.0 * kMiB);
  // An idle moment (nothing received) does not make the link slow.
  meter.Read(1.1, 4 * kMiB, 0.08);
  EXPECT_DOUBLE_EQ(meter.estimate().bytesPerSecond, 40.0 * kMiB);
  // Once the fast samples are old, the slower ones count.
  for (std::size_t i = 0; i < LinkMeter::kRateSamples; ++i) {
    meter.Read(2.1 + static_cast<double>(i), 4 * kMiB + (i + 1) * kMiB, 0.08);
  }
  EXPECT_DOUBLE_EQ(meter.estimate().bytesPerSecond, 1.0 * kMiB);
  // A connection whose count went back (a new one) starts over.
  meter.Read(20, 0, 0.08);
  EXPECT_DOUBLE_EQ(meter.estimate().bytesPerSecond, 1.0 * kMiB);
}

TEST(RunWindowTest, StartsFromTheReadersRequestWithinBounds) {
  struct Case {
    std::size_t request;
    std::size_t limit;
    std::size_t start;
  };
  const Case cases[] = {
      {2 * kKiB, kLimit, RunWindow::kSmallestStart},  // a booting guest's small reads
      {64 * kKiB, kLimit, 1 * kMiB},                  // 16 of them
      {1 * kMiB, kLimit, RunWindow::kLargestStart},
      {4 * kMiB, kLimit, 4 * kMiB},  // never less than one request
      {64 * kKiB, 128 * kKiB, 128 * kKiB},
      {64 * kKiB, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.request << " bytes, limit " << c.limit);
    EXPECT_EQ(RunWindow(c.request, c.limit).bytes(), c.start);
  }
  // Where the link is known to hold more in flight, a run starts with that (within the limit).
  EXPECT_EQ(RunWindow(2 * kKiB, kLimit, Link(80, 40)).bytes(), 3276 * kKiB + 819);
  EXPECT_EQ(RunWindow(2 * kKiB, 2 * kMiB, Link(80, 40)).bytes(), 2 * kMiB);
  // A slow link: what it carries in a tenth of a second at most, rather than the whole start.
  EXPECT_EQ(RunWindow(2 * kKiB, kLimit, Link(40, 2.38)).bytes(),
            static_cast<std::size_t>(2.38 * kMiB * RunWindow::kQueueSeconds));
  EXPECT_EQ(RunWindow(64 * kKiB, kLimit, Link(0.05, 2000)).bytes(), 1 * kMiB);
}

TEST(RunWindowTest, GrowsToTwiceWhatTheLinkHoldsInFlight) {
  struct Case {
    const char* link;
    LinkEstimate estimate;
    std::size_t request;
    std::size_t least;  // the window settles between these
    std::size_t most;
  };
  const Case cases[] = {
      // 200 ms at 17 MiB/s holds 3.4 MiB: about 7 MiB ahead (and two chunks).
      {"200 ms", Link(200, 17), 64 * kKiB, 6800 * kKiB, 7400 * kKiB},
      {"80 ms", Link(80, 43.7), 2 * kKiB, 7800 * kKiB, 8200 * kKiB},
      // 40 ms at 20 Mbit/s holds 100 KB: twice that and two chunks, less than the start.
      {"20 Mbit/s", Link(40, 2.38), 64 * kKiB, 300 * kKiB, 340 * kKiB},
      // On the same machine the start is all there is.
      {"local", Link(0.05, 2000), 64 * kKiB, 1 * kMiB, 1 * kMiB},
      {"not measured", LinkEstimate{}, 2 * kKiB, 1 * kMiB, 1 * kMiB},
      // A link that holds more than the bound gets the bound.
      {"far and fast", Link(300, 100), 64 * kKiB, kLimit, kLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    RunWindow window(c.request, kLimit);
    const std::size_t settled = Settle(window, c.request, c.estimate);
    EXPECT_GE(settled, c.least);
    EXPECT_LE(settled, c.most);
  }
}

TEST(RunWindowTest, GrowsByWhatTheReaderTakesAndShrinksWhenTheLinkSlows) {
  const LinkEstimate far = Link(200, 17);
  RunWindow window(64 * kKiB, kLimit);
  const std::size_t start = window.bytes();
  EXPECT_TRUE(window.Consumed(64 * kKiB, far));
  EXPECT_EQ(window.bytes(), start + 64 * kKiB);
  const std::size_t settled = Settle(window, 64 * kKiB, far);
  EXPECT_FALSE(window.Consumed(64 * kKiB, far));
  // The link carries a tenth of what it did: the window follows at once.
  EXPECT_TRUE(window.Consumed(64 * kKiB, Link(200, 1.7)));
  EXPECT_LT(window.bytes(), settled / 4);
  EXPECT_EQ(window.bytes(), window.Target(Link(200, 1.7)));
  EXPECT_GE(window.bytes(), 2 * window.ChunkBytes(Link(200, 1.7)));
}

TEST(RunWindowTest, ChunksArriveWithinAFewMillisecondsAtTheLinksRate) {
  struct Case {
    const char* link;
    LinkEstimate estimate;
    std::size_t request;
    std::size_t chunk;
  };
  const Case cases[] = {
      // 20 Mbit/s carries 25 KB in 10 ms: the smallest chunk, one 64 KiB request.
      {"20 Mbit/s", Link(40, 2.38), 64 * kKiB, 64 * kKiB},
      // 17 MiB/s: 174 KiB, a multiple of the reader's request below it.
      {"200 ms", Link(200, 17), 64 * kKiB, 128 * kKiB},
      {"200 ms, small reads", Link(200, 17), 2 * kKiB, 174 * kKiB},
      // A fast link: a quarter of the window, at most the largest request.
      {"local", Link(0.05, 2000), 64 * kKiB, 256 * kKiB},
      // A reader of requests larger than any chunk gets chunks of its request.
      {"large reads", Link(0.05, 2000), 2 * kMiB, 2 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    RunWindow window(c.request, kLimit);
    EXPECT_EQ(window.ChunkBytes(c.estimate), c.chunk);
    EXPECT_EQ(window.ChunkBytes(c.estimate) % c.request, 0u);
  }
}

TEST(ReadAheadBudgetTest, TakesOnlyWhatFits) {
  ReadAheadBudget budget(100);
  EXPECT_TRUE(budget.Take(60));
  EXPECT_FALSE(budget.Take(41));
  EXPECT_EQ(budget.held(), 60u);
  EXPECT_TRUE(budget.Take(40));
  budget.Give(60);
  EXPECT_EQ(budget.held(), 40u);
  budget.SetLimit(30);
  EXPECT_FALSE(budget.Take(1));
}

}  // namespace
}  // namespace mirrane::device
