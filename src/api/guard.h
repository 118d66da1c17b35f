// The boundary of every exported function: nothing thrown inside (memory running out while a
// name is copied, an entry is made or a buffer is sized) crosses into the caller's C code.
#ifndef MIRRANE_API_GUARD_H_
#define MIRRANE_API_GUARD_H_

#include <utility>

namespace mirrane {

// Runs `body`; an exception gives `failure` instead.
template <typename Result, typename Body>
Result Guarded(Result failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

// The same for a function without a result: an exception ends the body and nothing more.
template <typename Body>
void Guarded(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

}  // namespace mirrane

#endif  // MIRRANE_API_GUARD_H_
