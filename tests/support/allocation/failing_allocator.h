// Allocations that fail on demand, for the tests of what the library does when memory runs out.
// A program that uses this header adds failing_allocator.cc to its sources: it replaces the
// global allocation functions of the whole program, so it is never part of a shared library of
// the tests, and such a program links the library statically and has no other tests.
#ifndef MIRRANE_TESTS_SUPPORT_ALLOCATION_FAILING_ALLOCATOR_H_
#define MIRRANE_TESTS_SUPPORT_ALLOCATION_FAILING_ALLOCATOR_H_

#include <gtest/gtest.h>

#include <cstddef>

namespace mirrane::testing {

// The allocation that every replaced allocation function makes.
void* Allocate(std::size_t size);

// Lets `allowed` allocations of this thread through, then fails the next one; -1 fails none.
// Other threads (a device's, the library's worker) allocate freely.
void FailAllocationAfter(long allowed);
// Whether an allocation has failed since the last FailAllocationAfter.
bool AllocationFailed();

// Starts (from zero) or stops noting the largest allocation of any thread.
void WatchLargestAllocation(bool watch);
std::size_t LargestAllocation();

// Lets every allocation of this thread through for a scope (to set up what a call needs), then
// goes on counting where it stood.
class AllocationsAllowed {
 public:
  AllocationsAllowed();
  ~AllocationsAllowed();
  AllocationsAllowed(const AllocationsAllowed&) = delete;
  AllocationsAllowed& operator=(const AllocationsAllowed&) = delete;

 private:
  long saved_;
};

// Makes `call` with the first, second, third... allocation failing, until a call makes no
// allocation that fails; `check` is given each result and whether an allocation failed. Gives
// the number of calls made.
template <typename Call, typename Check>
int WithEachAllocationFailing(Call call, Check check) {
  for (long n = 0; n < 100000; ++n) {
    FailAllocationAfter(n);
    auto result = call();
    const bool failed = AllocationFailed();
    FailAllocationAfter(-1);
    check(result, failed);
    if (!failed) return static_cast<int>(n + 1);
  }
  ADD_FAILURE() << "the call never ran to its end";
  return 0;
}

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_SUPPORT_ALLOCATION_FAILING_ALLOCATOR_H_
