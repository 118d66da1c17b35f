/*
 * Computes the test data and sets up the memory shared across the fork; unit content is derived
 * afresh from drive, unit and version, so writer and checker need not exchange it.
 */
#include "bench/soak/shared_state.h"

#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <new>

#include "mirrane/mirrane.h"

namespace soak {

namespace {

// Drive 1: a removable disk, written and read, with medium changes over its last eighth.
// Drive 2: a CD-ROM image, only read, rewritten whole at each medium change.
const DriveLayout kLayouts[kDrives] = {
    {MIRRANE_KIND_REMOVABLE, 131072, 114688, true, 3},
    {MIRRANE_KIND_CDROM, 65536, 0, false, 2},
};

std::uint64_t SplitMix(std::uint64_t* state) {
  std::uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Set with the program's statics, not by the first call below, so a forked child inherits the same
// starting point.
const auto kStart = std::chrono::steady_clock::now();

}  // namespace

const DriveLayout& Layout(int drive) {
  return kLayouts[drive];
}

std::string ExportName(int drive) {
  return "drive" + std::to_string(drive + 1);
}

void FillUnit(int drive, std::uint64_t unit, std::uint64_t version, std::uint8_t* out) {
  // Drive 1, unit 3, version 5 gives 0x4000000003000005. Versions from 2^24 up reach into the
  // unit's bits, and the next line mixes the version in once more.
  std::uint64_t state = (static_cast<std::uint64_t>(drive) << 62) ^ (unit << 24) ^ version;
  state = SplitMix(&state) ^ version;
  for (std::size_t i = 0; i < kUnit; i += 8) {
    std::uint64_t word = SplitMix(&state);
    std::memcpy(out + i, &word, 8);
  }
}

SharedState* MapSharedState() {
  void* memory =
      mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  return new (memory) SharedState();
}

std::int64_t SecondsSinceStart() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart)
      .count();
}

}  // namespace soak
