// One NBD client of the soak: connects to a drive's export, reads and (where it owns units)
// writes at random, checks every byte it reads against the model, and connects again whenever
// the export goes away.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "bench/soak/shared_state.h"
#include "bench/soak/unit_model.h"

struct nbd_handle;

namespace soak {

class NbdClient {
 public:
  // `own` is the region of units this client writes (none for a read-only drive).
  NbdClient(int index, int drive, std::string uri, std::optional<UnitModel> own,
            SharedState* shared);
  NbdClient(const NbdClient&) = delete;
  NbdClient& operator=(const NbdClient&) = delete;
  ~NbdClient();

  // Serves requests until the clients are told to stop.
  void Run();
  // Compares the image file with what this client's units may hold; returns the units that
  // hold none of them.
  std::uint64_t CheckImage(int fd) const;

 private:
  struct Range {
    std::uint64_t offset;
    std::uint64_t length;
  };

  bool Connect();
  void Disconnect();
  // One request; false when it failed.
  bool Write();
  bool Read();
  Range PickReadRange(bool* inOwn);
  void Verify(const Range& range, const std::uint8_t* data, std::uint64_t firstGeneration,
              std::uint64_t lastGeneration);
  bool MatchesChange(std::uint64_t unit, const std::uint8_t* data, std::size_t from, std::size_t to,
                     std::uint64_t firstGeneration, std::uint64_t lastGeneration);
  bool MatchesOwn(std::uint64_t unit, const std::uint8_t* data, std::size_t from, std::size_t to);
  void NoteMismatch(const std::string& what);

  const int index_;
  const int drive_;
  const std::string uri_;
  std::optional<UnitModel> own_;
  SharedState* const shared_;
  std::mt19937_64 random_;
  nbd_handle* handle_ = nullptr;
  std::uint64_t nextVersion_ = 1;
};

// Compares a drive's change region in the image file with the given generation; returns the
// units that differ.
std::uint64_t CheckChangeRegion(int drive, int fd, std::uint64_t generation);

}  // namespace soak
