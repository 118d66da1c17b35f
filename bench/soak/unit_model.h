// What the clients know of the units they write: for each unit, the versions it may hold. A
// write that succeeded leaves one; a write that failed adds its version, since the drive may or
// may not have taken it; a read that matched one of them settles the unit on it.
#pragma once

#include <cstdint>
#include <vector>

namespace soak {

class UnitModel {
 public:
  UnitModel(std::uint64_t first, std::uint64_t count);

  std::uint64_t first() const { return first_; }
  std::uint64_t end() const { return first_ + candidates_.size(); }
  bool Owns(std::uint64_t unit) const { return unit >= first_ && unit < end(); }

  const std::vector<std::uint64_t>& Candidates(std::uint64_t unit) const;
  void Written(std::uint64_t unit, std::uint64_t version);
  void MaybeWritten(std::uint64_t unit, std::uint64_t version);
  void Settle(std::uint64_t unit, std::uint64_t version);

 private:
  std::uint64_t first_;
  std::vector<std::vector<std::uint64_t>> candidates_;
};

}  // namespace soak
