/*
 * Backs every replaced operator new with malloc and every operator delete with free, so that a
 * test can make one chosen allocation throw. The countdown and the failure flag belong to each
 * thread, while the largest size is shared by all threads through atomics. Arming the countdown
 * clears the flag, so read AllocationFailed before the next FailAllocationAfter.
 */
#include "tests/support/allocation/failing_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace mirrane::testing {
namespace {

thread_local long allocationsBeforeFailure = -1;
thread_local bool allocationFailed = false;
std::atomic<bool> watchingLargest{false};
std::atomic<std::size_t> largest{0};

void NoteSize(std::size_t size) {
  if (!watchingLargest.load(std::memory_order_relaxed)) return;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once this size is stored or another thread
  // has stored one at least as large.
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
}

}  // namespace

void* Allocate(std::size_t size) {
  NoteSize(size);
  // With 2 allowed, the count goes 2, 1, 0; the third allocation finds 0, throws and leaves -1, so
  // later ones succeed again.
  if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) {
    allocationFailed = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhausted memory here.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void FailAllocationAfter(long allowed) {
  allocationFailed = false;
  allocationsBeforeFailure = allowed;
}

void WatchLargestAllocation(bool watch) {
  if (watch) largest.store(0);
  watchingLargest.store(watch);
}

std::size_t LargestAllocation() {
  return largest.load();
}

bool AllocationFailed() {
  return allocationFailed;
}

AllocationsAllowed::AllocationsAllowed() : saved_(allocationsBeforeFailure) {
  allocationsBeforeFailure = -1;
}

AllocationsAllowed::~AllocationsAllowed() {
  allocationsBeforeFailure = saved_;
}

}  // namespace mirrane::testing

// The replaced allocation functions of the program: every form goes through Allocate.
using mirrane::testing::Allocate;

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
// A scripted failure uses up the countdown here too, but reaches the caller as null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
