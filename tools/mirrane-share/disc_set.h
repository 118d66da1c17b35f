// The discs of a multi-disc share: image files put in one after the other while connected.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "mirrane/mirrane.h"

namespace mirrane::share {

class DiscSet {
 public:
  // `paths` holds at least one image file; the first is the disc in when sharing starts.
  explicit DiscSet(std::vector<std::string> paths);

  std::size_t size() const { return paths_.size(); }
  // "disc 2 of 3: disc2.iso"
  std::string Describe() const;
  // Puts the next disc in, the first again after the last, and returns the library's result.
  // On failure the disc that was in stays in.
  int PutInNext(ExtractionContext* context);
  // Puts the next disc in on `context` without moving on (a set shared with several devices
  // moves on once, with Advance); the library's result.
  int PutNextOn(ExtractionContext* context) const;
  void Advance() { current_ = (current_ + 1) % paths_.size(); }
  std::size_t current() const { return current_; }
  // The file of the disc that PutInNext puts in.
  const std::string& next() const { return paths_[(current_ + 1) % paths_.size()]; }

 private:
  std::vector<std::string> paths_;
  std::size_t current_ = 0;
};

}  // namespace mirrane::share
