// What the soak's processes share: the layout of the two drives, the content every unit of an
// image holds for a version, and the counters and flags in memory mapped by both processes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace soak {

// The model's granule: every image is a sequence of 512-byte units.
constexpr std::size_t kUnit = 512;
constexpr int kDrives = 2;

// One virtual drive: an image file served by one context. Units from changeFirst to the end
// are rewritten by the host during each medium change and never written over NBD; the units
// before it are written by the NBD clients, each in a region of its own.
struct DriveLayout {
  int kind;             // MIRRANE_KIND_*
  std::uint64_t units;  // size of the image in units
  std::uint64_t changeFirst;
  bool writable;
  int clients;
};

const DriveLayout& Layout(int drive);
std::string ExportName(int drive);

// The content of one unit for a version: a pseudo-random stream seeded by drive, unit and
// version, so that any two versions of a unit differ.
void FillUnit(int drive, std::uint64_t unit, std::uint64_t version, std::uint8_t* out);

struct Counters {
  // NBD side.
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::uint64_t> bytesVerified{0};
  std::atomic<std::uint64_t> requestErrors{0};
  std::atomic<std::uint64_t> connectFailures{0};
  std::atomic<std::uint64_t> nbdConnects{0};
  std::atomic<std::uint64_t> mismatches{0};
  std::atomic<std::uint64_t> finalMismatches{0};
  // Library side.
  std::atomic<std::uint64_t> libraryConnects{0};
  std::atomic<std::uint64_t> libraryConnectFailures{0};
  std::atomic<std::uint64_t> randomCloses{0};
  std::atomic<std::uint64_t> workerEnded{0};
  std::atomic<std::uint64_t> deviceDrops{0};
  std::atomic<std::uint64_t> mediumChanges{0};
  std::atomic<std::uint64_t> mediumChangeFailures{0};
};

constexpr int kMaxClients = 8;

struct SharedState {
  Counters counters;
  std::atomic<bool> stopClients{false};
  std::atomic<bool> clientsDone{false};
  std::atomic<bool> hostsClosed{false};
  // Generation of each drive's change region; raised before the region is rewritten.
  std::atomic<std::uint64_t> generation[kDrives]{};
  // Time (seconds since start) of each client's last finished request, to see hangs.
  std::atomic<std::int64_t> lastProgress[kMaxClients]{};
  std::atomic<bool> mismatchNoted{false};
  std::atomic<int> mismatchesLogged{0};
  char firstMismatch[512]{};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Mapped before the fork, so that both processes see the same memory.
SharedState* MapSharedState();

// Seconds since the first call, the same clock in both processes (taken before the fork).
std::int64_t SecondsSinceStart();

}  // namespace soak
