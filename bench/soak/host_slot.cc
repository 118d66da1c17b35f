/*
 * Keeps one virtual drive connected to the device and disturbs it until told to stop. Run repeats
 * Connect, a series of Serve waits and Close; after each full wait a random draw picks a medium
 * change, a close or more serving. The end of the library's worker arrives on another thread
 * through Post, which sets a flag that Serve polls. ChangeMedium publishes the new generation in
 * the shared state before RewriteChangeRegion touches the file, because the checking clients live
 * in another process. A failed step ends the connection, and the next round starts with a new
 * context and entry.
 */
#include "bench/soak/host_slot.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace soak {

namespace {

constexpr int kStepMilliseconds = 50;
// Medium out for this long before the region is rewritten, so that a block transfer that began
// before the removal has finished.
constexpr int kMediumOutMilliseconds = 300;

void Pause(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string Message(int code) {
  const char* text = CDExtractionGetErrorStringA(code);
  return std::to_string(code) + " (" + (text != nullptr ? text : "?") + ")";
}

}  // namespace

// The seed depends on the drive alone, so a drive draws the same sequence in each run. The sink is
// a member, so the address handed to the library stays valid across reconnects.
HostSlot::HostSlot(int drive, std::string imagePath, const DeviceAddress* device,
                   SharedState* shared)
    : drive_(drive),
      imagePath_(std::move(imagePath)),
      device_(device),
      shared_(shared),
      random_(0x4057ull + static_cast<std::uint64_t>(drive)) {
  sink_.base.post = &HostSlot::Post;
}

// The cast back to Sink relies on base being its first member. This runs on the library's thread,
// so it does no more than set an atomic flag.
void HostSlot::Post(MirraneNotifySink* sink, unsigned int message, uintptr_t wParam, intptr_t) {
  if (message == MIRRANE_WM_WORKER_ENDED && wParam == 1) {
    reinterpret_cast<Sink*>(sink)->ended.store(true);
  }
}

bool HostSlot::Connect() {
  // Cleared before connecting, so that the end of the previous worker is not taken for the end of
  // the new one.
  sink_.ended.store(false);
  context_ = CDExtractionInit();
  entry_ = CDExtractionCreateImageObjectA(imagePath_.c_str(), Layout(drive_).kind);
  if (context_ == nullptr || entry_ == nullptr) {
    std::fprintf(stderr, "soak: %s: cannot create a context or an image entry\n",
                 ExportName(drive_).c_str());
    Close();
    return false;
  }
  // The pin has to be set before the connection is made, since it concerns the certificate
  // presented while connecting.
  CDExtractionPinCertificateA(context_, device_->pin.c_str());
  const int result = CDExtractionEstablishConnectionA(
      context_, device_->host.c_str(), device_->port, 1, device_->user.c_str(),
      device_->password.c_str(), drive_, entry_, Layout(drive_).writable ? 1 : 0, &sink_.base);
  if (result != MIRRANE_OK) {
    shared_->counters.libraryConnectFailures++;
    std::fprintf(stderr, "soak: %s: connecting failed with %s\n", ExportName(drive_).c_str(),
                 Message(result).c_str());
    Close();
    return false;
  }
  shared_->counters.libraryConnects++;
  return true;
}

// Also cleans up after a half-finished Connect: each pointer is tested and then reset, so a second
// call does nothing.
void HostSlot::Close() {
  if (context_ != nullptr) {
    CDExtractionCloseConnection(context_);
    CDExtractionCleanup(context_);
    context_ = nullptr;
  }
  if (entry_ != nullptr) {
    CDExtractionReleaseRedirectableObject(entry_);
    entry_ = nullptr;
  }
}

// The wait is cut into short steps so that a stop or a lost connection is noticed within about 50
// ms. Times round up to whole steps: 2010 ms takes 41 steps.
bool HostSlot::Serve(const std::atomic<bool>& stop, int milliseconds) {
  for (int waited = 0; waited < milliseconds; waited += kStepMilliseconds) {
    if (stop.load()) return false;
    if (sink_.ended.load() || CDExtractionIsConnected(context_) == 0) {
      shared_->counters.workerEnded++;
      return false;
    }
    Pause(kStepMilliseconds);
  }
  return true;
}

void HostSlot::Run(const std::atomic<bool>& stop) {
  std::uniform_int_distribution<int> wait(2000, 12000);
  std::uniform_real_distribution<double> choice(0.0, 1.0);
  while (!stop.load()) {
    if (!Connect()) {
      Pause(500);
      continue;
    }
    bool serving = true;
    while (serving && Serve(stop, wait(random_))) {
      // Half of the draws change the medium, a fifth close the connection and the rest go on
      // serving: 0.6 closes, 0.8 waits again.
      const double pick = choice(random_);
      if (pick < 0.5) {
        serving = ChangeMedium(stop);
      } else if (pick < 0.7) {
        shared_->counters.randomCloses++;
        serving = false;
      }
    }
    Close();
    if (!stop.load()) Pause(std::uniform_int_distribution<int>(50, 1000)(random_));
  }
}

bool HostSlot::ChangeMedium(const std::atomic<bool>& stop) {
  if (CDExtractionMediumChangeSupported(context_) != 1) {
    std::fprintf(stderr, "soak: %s: the medium cannot be changed\n", ExportName(drive_).c_str());
    shared_->counters.mediumChangeFailures++;
    return false;
  }
  int result = CDExtractionMediumRemovedForChange(context_);
  if (result != MIRRANE_OK) {
    shared_->counters.mediumChangeFailures++;
    return false;
  }
  Pause(kMediumOutMilliseconds);
  // The clients accept the new generation from now on, the old one until the rewrite is done.
  const std::uint64_t generation = shared_->generation[drive_].load() + 1;
  // This thread is the one writer of the drive's generation, so a separate load and store lose no
  // update.
  shared_->generation[drive_].store(generation);
  if (!RewriteChangeRegion(generation)) return false;
  // The file now holds the new generation in full, so stopping here leaves it in agreement with
  // the published number for the final check.
  if (stop.load()) return false;
  result = CDExtractionMediumInsertedAfterChange(context_);
  if (result != MIRRANE_OK) {
    std::fprintf(stderr, "soak: %s: putting the medium back failed with %s\n",
                 ExportName(drive_).c_str(), Message(result).c_str());
    shared_->counters.mediumChangeFailures++;
    return false;
  }
  shared_->counters.mediumChanges++;
  return true;
}

bool HostSlot::RewriteChangeRegion(std::uint64_t generation) {
  const DriveLayout& layout = Layout(drive_);
  // Opened without truncation, because the units before the change region belong to the clients
  // and must survive.
  const int fd = open(imagePath_.c_str(), O_WRONLY);
  if (fd < 0) {
    std::perror("soak: cannot open the image to change it");
    return false;
  }
  constexpr std::uint64_t kChunkUnits = 256;
  std::vector<std::uint8_t> chunk(kChunkUnits * kUnit);
  bool ok = true;
  for (std::uint64_t unit = layout.changeFirst; ok && unit < layout.units; unit += kChunkUnits) {
    // The last chunk may be shorter: 600 units are written as 256, 256 and 88.
    const std::uint64_t count = std::min(kChunkUnits, layout.units - unit);
    for (std::uint64_t i = 0; i < count; ++i) {
      FillUnit(drive_, unit + i, generation, chunk.data() + i * kUnit);
    }
    const ssize_t length = static_cast<ssize_t>(count * kUnit);
    ok = pwrite(fd, chunk.data(), count * kUnit, static_cast<off_t>(unit * kUnit)) == length;
  }
  // Closing can report a write error that was delayed, so its result counts too.
  if (close(fd) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "soak: cannot rewrite %s\n", imagePath_.c_str());
  return ok;
}

}  // namespace soak
