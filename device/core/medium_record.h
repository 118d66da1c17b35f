// The medium an export serves, as the device last knew it: its edges (see medium_edges.h) as
// read when it was announced, with every write to them since. Writes in flight are kept apart,
// since a loss leaves open whether the library wrote them: a medium that returns counts as the
// same with or without them.
//
// Thread rules: every member may be called from any thread; one lock of its own guards the
// record.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/core/medium_edges.h"

namespace mirrane::device {

class MediumRecord {
 public:
  void Set(MediumEdges edges);
  // Nothing is known of the medium: no medium that returns counts as the same.
  void Clear();
  bool known() const;
  // A write of `blocks` blocks from `first` is being sent; returns its mark (0 when it does not
  // touch the edges). `replaced` is the mark of an earlier attempt of the same write, dropped.
  std::uint64_t BeginWrite(std::uint64_t first, std::uint32_t blocks, const std::uint8_t* data,
                           std::uint64_t replaced);
  // The write of `mark` was written (its bytes become part of the record) or refused.
  void EndWrite(std::uint64_t mark, bool written);
  // Whether `returned` is this medium: the same geometry, and the same edges with or without
  // the writes that were in flight.
  bool Same(const MediumEdges& returned) const;
  // "N blocks of B bytes, content 1a2b3c4d..." (a SHA-256 of the edges).
  std::string Describe() const;

 private:
  struct Pending {
    std::uint64_t mark;
    std::uint64_t first;
    std::vector<std::uint8_t> data;
  };
  static void Apply(MediumEdges* edges, std::uint64_t first, const std::uint8_t* data,
                    std::size_t length);

  mutable std::mutex lock_;
  std::optional<MediumEdges> edges_;
  std::vector<Pending> pending_;
  std::uint64_t nextMark_ = 1;
};

}  // namespace mirrane::device
