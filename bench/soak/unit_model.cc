/*
 * Keeps the possible versions of each unit, starting from version 0 alone; indexes are offsets
 * from the region's first unit and are not checked, so callers must pass only units that Owns
 * accepts.
 */
#include "bench/soak/unit_model.h"

namespace soak {

UnitModel::UnitModel(std::uint64_t first, std::uint64_t count)
    : first_(first), candidates_(count, std::vector<std::uint64_t>{0}) {}

const std::vector<std::uint64_t>& UnitModel::Candidates(std::uint64_t unit) const {
  return candidates_[unit - first_];
}

void UnitModel::Written(std::uint64_t unit, std::uint64_t version) {
  candidates_[unit - first_].assign(1, version);
}

void UnitModel::MaybeWritten(std::uint64_t unit, std::uint64_t version) {
  candidates_[unit - first_].push_back(version);
}

void UnitModel::Settle(std::uint64_t unit, std::uint64_t version) {
  Written(unit, version);
}

}  // namespace soak
