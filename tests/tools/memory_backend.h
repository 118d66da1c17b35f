// An in-memory BlockBackend for the tests: it counts its callers at once, so that a test can
// see that the NBD core serialises its clients.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/mirrane-device/block_backend.h"

namespace mirrane::tools_test {

// Serves block reads and writes from a vector and records how many calls were inside it at the
// same moment. Each call first builds an Enter, which counts the caller and may sleep, and then
// takes dataMutex_ to copy. The settings and counters are atomic, so a test can change or read
// them while other threads call. Calls return 0 or an errno value.
class MemoryBackend : public device::BlockBackend {
 public:
  MemoryBackend(std::vector<uint8_t> data, uint32_t blockSize, bool readOnly)
      : data_(std::move(data)), blockSize_(blockSize), readOnly_(readOnly) {}

  uint32_t blockSize() const override { return blockSize_; }
  uint64_t blockCount() const override { return data_.size() / blockSize_; }
  bool readOnly() const override { return readOnly_; }
  bool present() const override { return present_.load(); }
  uint32_t maxBlocksPerRequest() const override { return maxBlocks_.load(); }

  int ReadBlocks(uint64_t first, uint32_t count, uint8_t* buffer) override {
    // Has to come before the lock: behind it callers would enter one by one and mostAtOnce_ could
    // never pass 1.
    Enter guard(*this);
    std::lock_guard<std::mutex> hold(dataMutex_);
    if (count == 0 || count > maxBlocks_ || first + count > blockCount()) return EINVAL;
    std::memcpy(buffer, data_.data() + first * blockSize_, size_t{count} * blockSize_);
    return 0;
  }
  int WriteBlocks(uint64_t first, uint32_t count, const uint8_t* buffer) override {
    Enter guard(*this);
    // A refused write still counts as a caller, but not in writes_.
    if (readOnly_) return EPERM;
    std::lock_guard<std::mutex> hold(dataMutex_);
    if (count == 0 || count > maxBlocks_ || first + count > blockCount()) return EINVAL;
    std::memcpy(data_.data() + first * blockSize_, buffer, size_t{count} * blockSize_);
    ++writes_;
    return 0;
  }

  std::vector<uint8_t> data() const {
    // The copy is made under the lock, so it never holds half a write.
    std::lock_guard<std::mutex> hold(dataMutex_);
    return data_;
  }
  // ReadBlocks and WriteBlocks do not look at this flag.
  void SetPresent(bool present) { present_.store(present); }
  void SetMaxBlocks(uint32_t most) { maxBlocks_.store(most); }
  void SetDelay(std::chrono::microseconds delay) { delayMicroseconds_.store(delay.count()); }
  int mostAtOnce() const { return mostAtOnce_.load(); }
  int writes() const { return writes_.load(); }

 private:
  struct Enter {
    explicit Enter(MemoryBackend& backend) : backend_(backend) {
      int now = ++backend_.inside_;
      int seen = backend_.mostAtOnce_.load();
      // A failed exchange loads the current maximum into seen. With now 2 and seen 1, if another
      // thread stores 3 first, seen becomes 3 and the loop ends, leaving the 3.
      while (now > seen && !backend_.mostAtOnce_.compare_exchange_weak(seen, now)) {
      }
      const long long delay = backend_.delayMicroseconds_.load();
      // Sleeping while counted, and without the lock, gives overlapping callers time to meet.
      if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
    }
    ~Enter() { --backend_.inside_; }
    MemoryBackend& backend_;
  };

  mutable std::mutex dataMutex_;
  std::vector<uint8_t> data_;
  const uint32_t blockSize_;
  const bool readOnly_;
  std::atomic<bool> present_{true};
  std::atomic<uint32_t> maxBlocks_{65535};
  std::atomic<long long> delayMicroseconds_{0};
  std::atomic<int> inside_{0};
  std::atomic<int> mostAtOnce_{0};
  std::atomic<int> writes_{0};
};

}  // namespace mirrane::tools_test
