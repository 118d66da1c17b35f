// Holds a lock for a scope: any lock with Enter() and Leave() (the drive's lock, the
// transport's locks). A hold made with a null lock holds nothing, for owners that may lack one.
#ifndef MIRRANE_BASE_SCOPED_HOLD_H_
#define MIRRANE_BASE_SCOPED_HOLD_H_

namespace mirrane::base {

template <typename Lock>
class ScopedHold {
 public:
  explicit ScopedHold(Lock& lock) : lock_(&lock) { lock_->Enter(); }
  explicit ScopedHold(Lock* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->Enter();
  }
  // Takes over a lock that the caller has entered already (after a bounded or conditional wait).
  struct Adopt {};
  ScopedHold(Lock& lock, Adopt) : lock_(&lock) {}
  ~ScopedHold() { Release(); }
  ScopedHold(const ScopedHold&) = delete;
  ScopedHold& operator=(const ScopedHold&) = delete;

  bool held() const { return lock_ != nullptr; }
  // Leaves the lock before the end of the scope; the hold then holds nothing.
  void Release() {
    if (lock_ != nullptr) lock_->Leave();
    lock_ = nullptr;
  }

 private:
  Lock* lock_;
};

}  // namespace mirrane::base

#endif  // MIRRANE_BASE_SCOPED_HOLD_H_
