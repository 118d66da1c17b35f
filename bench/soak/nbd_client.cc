/*
 * Reads and writes a virtual drive over NBD and checks every byte that a successful read returns.
 * Run sends one request at a time and, after a failure, drops the connection and makes a new one.
 * Writes stay within the client's own units and are recorded in its model, as certain or as
 * possible. Reads are checked unit by unit, against that model or, in the change region, against
 * the generations published in shared memory by the host process. When the client threads have
 * ended, CheckImage and CheckChangeRegion make the same comparison on the image file itself.
 */
#include "bench/soak/nbd_client.h"

#include <libnbd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace soak {

namespace {

constexpr std::uint64_t kMaxRequestUnits = 256;  // 128 KiB
constexpr double kWriteShare = 0.4;
constexpr double kOwnReadShare = 0.7;

void Pause(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

// The seed depends on the index, so clients draw different sequences and each repeats its own in
// the next run.
NbdClient::NbdClient(int index, int drive, std::string uri, std::optional<UnitModel> own,
                     SharedState* shared)
    : index_(index),
      drive_(drive),
      uri_(std::move(uri)),
      own_(std::move(own)),
      shared_(shared),
      random_(0x50A4ull * 1000003u + static_cast<std::uint64_t>(index)) {}

NbdClient::~NbdClient() {
  Disconnect();
}

// Leaves no handle behind when it returns false, which Run uses as the sign that it must connect
// again.
bool NbdClient::Connect() {
  handle_ = nbd_create();
  if (handle_ == nullptr) return false;
  if (nbd_connect_uri(handle_, uri_.c_str()) == -1) {
    shared_->counters.connectFailures++;
    Disconnect();
    return false;
  }
  shared_->counters.nbdConnects++;
  // An export without a medium has no bytes; the drive is being changed: come back later.
  const std::int64_t size = nbd_get_size(handle_);
  const std::int64_t expected = static_cast<std::int64_t>(Layout(drive_).units * kUnit);
  if (size == expected) return true;
  // Size 0 is an expected state and just leads to another attempt; any other wrong size also
  // counts as a mismatch, which fails the whole soak.
  if (size != 0) {
    shared_->counters.mismatches++;
    NoteMismatch(ExportName(drive_) + " has " + std::to_string(size) + " bytes, not " +
                 std::to_string(expected));
  }
  shared_->counters.connectFailures++;
  Disconnect();
  return false;
}

void NbdClient::Disconnect() {
  if (handle_ == nullptr) return;
  nbd_close(handle_);
  handle_ = nullptr;
}

void NbdClient::Run() {
  std::uniform_real_distribution<double> share(0.0, 1.0);
  while (!shared_->stopClients.load()) {
    if (handle_ == nullptr && !Connect()) {
      // Recorded even though connecting failed, so that the host's hang check does not fire while
      // the drive is merely away.
      shared_->lastProgress[index_] = SecondsSinceStart();
      Pause(100);
      continue;
    }
    // A client without a model always reads. With one, about 40 percent of the requests are
    // writes.
    const bool ok = own_ && share(random_) < kWriteShare ? Write() : Read();
    shared_->lastProgress[index_] = SecondsSinceStart();
    if (ok) continue;
    shared_->counters.requestErrors++;
    // The device keeps a connection on the export it opened, even after the library that
    // served it has gone and a new one serves the drive: start afresh.
    Disconnect();
    Pause(20);
  }
  Disconnect();
}

bool NbdClient::Write() {
  const std::uint64_t regionUnits = own_->end() - own_->first();
  const std::uint64_t count = std::uniform_int_distribution<std::uint64_t>(
      1, std::min(kMaxRequestUnits, regionUnits))(random_);
  // The start is drawn so that the request fits the region: with 1000 units and a count of 256 it
  // lies 0 to 744 units in.
  const std::uint64_t first =
      own_->first() + std::uniform_int_distribution<std::uint64_t>(0, regionUnits - count)(random_);
  // The number is used up even when the write fails, so two writes by this client never carry the
  // same version and the content tells them apart.
  const std::uint64_t version = nextVersion_++;
  std::vector<std::uint8_t> data(count * kUnit);
  for (std::uint64_t i = 0; i < count; ++i) {
    FillUnit(drive_, first + i, version, data.data() + i * kUnit);
  }
  const bool ok = nbd_pwrite(handle_, data.data(), data.size(), first * kUnit, 0) == 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (ok) {
      own_->Written(first + i, version);
    } else {
      // A failed request may have reached the image in full, in part or not at all, so the new
      // version joins the possible ones and does not replace them.
      own_->MaybeWritten(first + i, version);
    }
  }
  if (ok) shared_->counters.writes++;
  return ok;
}

// Picks the client's own units or the change region. Units of other clients are left out, because
// what they may hold is known to their owners' models alone.
NbdClient::Range NbdClient::PickReadRange(bool* inOwn) {
  const DriveLayout& layout = Layout(drive_);
  *inOwn = own_ && std::uniform_real_distribution<double>(0.0, 1.0)(random_) < kOwnReadShare;
  const std::uint64_t begin = (*inOwn ? own_->first() : layout.changeFirst) * kUnit;
  const std::uint64_t end = (*inOwn ? own_->end() : layout.units) * kUnit;
  // Any byte offset and length, so that partial blocks are read too.
  const std::uint64_t offset =
      std::uniform_int_distribution<std::uint64_t>(begin, end - 1)(random_);
  // The offset is below the end, so at least one byte remains; at the last byte the length can
  // only be 1.
  const std::uint64_t longest = std::min<std::uint64_t>(kMaxRequestUnits * kUnit, end - offset);
  const std::uint64_t length = std::uniform_int_distribution<std::uint64_t>(1, longest)(random_);
  return {offset, length};
}

bool NbdClient::Read() {
  bool inOwn = false;
  const Range range = PickReadRange(&inOwn);
  std::vector<std::uint8_t> data(range.length);
  // Taken before and after the request, because the medium may be changed while it runs. With 3
  // before and 4 after, both contents are accepted.
  const std::uint64_t firstGeneration = shared_->generation[drive_].load();
  if (nbd_pread(handle_, data.data(), data.size(), range.offset, 0) != 0) return false;
  const std::uint64_t lastGeneration = shared_->generation[drive_].load();
  shared_->counters.reads++;
  Verify(range, data.data(), firstGeneration, lastGeneration);
  return true;
}

void NbdClient::Verify(const Range& range, const std::uint8_t* data, std::uint64_t firstGeneration,
                       std::uint64_t lastGeneration) {
  const std::uint64_t end = range.offset + range.length;
  // Cuts the range at unit borders. With 512-byte units, 1000 bytes from offset 700 give bytes
  // 188-512 of unit 1, all of unit 2 and bytes 0-164 of unit 3, found at 0, 324 and 836 in the
  // buffer.
  for (std::uint64_t unit = range.offset / kUnit; unit * kUnit < end; ++unit) {
    const std::uint64_t unitStart = unit * kUnit;
    const std::size_t from =
        static_cast<std::size_t>(std::max(range.offset, unitStart) - unitStart);
    const std::size_t to = static_cast<std::size_t>(std::min(end, unitStart + kUnit) - unitStart);
    const std::uint8_t* slice = data + (unitStart + from - range.offset);
    const bool ok = own_ && own_->Owns(unit)
                        ? MatchesOwn(unit, slice, from, to)
                        : MatchesChange(unit, slice, from, to, firstGeneration, lastGeneration);
    if (!ok) {
      shared_->counters.mismatches++;
      NoteMismatch("read of " + ExportName(drive_) + " at byte " + std::to_string(range.offset) +
                   " (" + std::to_string(range.length) + " bytes): unit " + std::to_string(unit) +
                   " bytes " + std::to_string(from) + "-" + std::to_string(to) +
                   " hold none of the versions it may hold");
    }
  }
  shared_->counters.bytesVerified += range.length;
}

bool NbdClient::MatchesChange(std::uint64_t unit, const std::uint8_t* data, std::size_t from,
                              std::size_t to, std::uint64_t firstGeneration,
                              std::uint64_t lastGeneration) {
  std::uint8_t expected[kUnit];
  // Each unit is matched by itself, so one read may hold units of different generations from this
  // span.
  for (std::uint64_t generation = firstGeneration; generation <= lastGeneration; ++generation) {
    FillUnit(drive_, unit, generation, expected);
    if (std::memcmp(expected + from, data, to - from) == 0) return true;
  }
  return false;
}

bool NbdClient::MatchesOwn(std::uint64_t unit, const std::uint8_t* data, std::size_t from,
                           std::size_t to) {
  std::uint8_t expected[kUnit];
  // A copy of the list, so settling the unit in the model below does not disturb the loop.
  const std::vector<std::uint64_t> candidates = own_->Candidates(unit);
  for (std::uint64_t version : candidates) {
    FillUnit(drive_, unit, version, expected);
    if (std::memcmp(expected + from, data, to - from) != 0) continue;
    // A part of a unit tells little when versions agree on it; only whole units settle it.
    if (candidates.size() > 1 && from == 0 && to == kUnit) own_->Settle(unit, version);
    return true;
  }
  return false;
}

void NbdClient::NoteMismatch(const std::string& what) {
  // The first few go to the log, the first of all to the verdict.
  if (shared_->mismatchesLogged.fetch_add(1) < 20) {
    std::fprintf(stderr, "mirrane-soak: mismatch: %s\n", what.c_str());
  }
  // The exchange lets a single thread through, so the text is written once and not mixed with
  // another thread's. It is cut to the size of the shared array.
  if (shared_->mismatchNoted.exchange(true)) return;
  std::snprintf(shared_->firstMismatch, sizeof(shared_->firstMismatch), "%s", what.c_str());
}

// Accepts any version the model still allows, since the outcome of a failed write may never have
// been settled. A unit that cannot be read in full counts as wrong.
std::uint64_t NbdClient::CheckImage(int fd) const {
  if (!own_) return 0;
  std::uint64_t wrong = 0;
  std::uint8_t actual[kUnit];
  std::uint8_t expected[kUnit];
  for (std::uint64_t unit = own_->first(); unit < own_->end(); ++unit) {
    if (pread(fd, actual, kUnit, static_cast<off_t>(unit * kUnit)) != static_cast<ssize_t>(kUnit)) {
      ++wrong;
      continue;
    }
    bool any = false;
    for (std::uint64_t version : own_->Candidates(unit)) {
      FillUnit(drive_, unit, version, expected);
      if (std::memcmp(expected, actual, kUnit) == 0) any = true;
    }
    if (!any) ++wrong;
  }
  return wrong;
}

// Unlike Verify, this accepts a single generation: the caller waits until the contexts are closed,
// so no rewrite is under way.
std::uint64_t CheckChangeRegion(int drive, int fd, std::uint64_t generation) {
  const DriveLayout& layout = Layout(drive);
  std::uint64_t wrong = 0;
  std::uint8_t actual[kUnit];
  std::uint8_t expected[kUnit];
  for (std::uint64_t unit = layout.changeFirst; unit < layout.units; ++unit) {
    FillUnit(drive, unit, generation, expected);
    if (pread(fd, actual, kUnit, static_cast<off_t>(unit * kUnit)) != static_cast<ssize_t>(kUnit) ||
        std::memcmp(expected, actual, kUnit) != 0) {
      ++wrong;
    }
  }
  return wrong;
}

}  // namespace soak
