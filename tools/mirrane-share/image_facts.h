// What a shared image is (its format, the size its guest sees, whether it can be written), why
// one cannot be served, and how the source behind a connection fares while it is shared.
#pragma once

#include <cstdint>
#include <string>

#include "mirrane/mirrane.h"

namespace mirrane::share {

// An image's name as messages show it: a URL without its password (user:pass@ becomes
// user@), anything else as it is.
std::string DisplayName(const std::string& path);

// "qcow2, 100 MiB" (the size its guest sees).
std::string ImageSummary(const MirraneImageFacts& facts);

// Why the image `name` cannot be served (the library's `result` of CDExtractionGetImageFacts),
// with the next step; one message that may span lines.
std::string ImageFactsProblem(const std::string& name, const MirraneImageFacts& facts, int result);

// Why --write cannot be honoured for `name`, with the next step.
std::string ReadOnlyProblem(const std::string& name, const MirraneImageFacts& facts);

// The line that tells of the zeros completing the last block; empty when there are none.
std::string PaddingNotice(const std::string& name, const MirraneImageFacts& facts, bool write);

// Follows a share's source through its drops: each Poll compares the context's state with the
// last one and gives the line to tell (empty: nothing new). Transfers that failed are summed
// across the connections of a link.
class SourceWatch {
 public:
  explicit SourceWatch(std::string name) : name_(std::move(name)) {}
  std::string Poll(ExtractionContext* context);
  uint64_t failedTransfers() const { return failedBefore_ + last_.failedTransfers; }
  bool away() const { return last_.lost != 0; }

 private:
  std::string name_;
  MirraneSourceState last_{};
  uint64_t failedBefore_ = 0;  // of the contexts before this one
  double lostSince_ = 0;       // seconds on a steady clock
};

}  // namespace mirrane::share
