#include "disc_set.h"

#include <utility>

#include "system_text.h"

namespace mirrane::share {

DiscSet::DiscSet(std::vector<std::string> paths) : paths_(std::move(paths)) {}

std::string DiscSet::Describe() const {
  return "disc " + std::to_string(current_ + 1) + " of " + std::to_string(paths_.size()) + ": " +
         TextOf(PathOf(paths_[current_]).filename());
}

int DiscSet::PutNextOn(ExtractionContext* context) const {
  return ChangeImage(context, next());
}

int DiscSet::PutInNext(ExtractionContext* context) {
  const std::size_t following = (current_ + 1) % paths_.size();
  const int result = ChangeImage(context, paths_[following]);
  // Unchanged on failure, so the next request tries the same file again.
  if (result == 0) current_ = following;
  return result;
}

}  // namespace mirrane::share
