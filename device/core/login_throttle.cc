#include "device/core/login_throttle.h"

#include <algorithm>

namespace mirrane::device {
namespace {

// Names are remembered by their first bytes, so that long ones cost no more memory.
constexpr std::size_t kNameKeyLength = 64;
// How often a wait for a check slot looks at its stop condition.
constexpr auto kStopSlice = std::chrono::milliseconds(50);

}  // namespace

LoginThrottle::Record& LoginThrottle::Find(Table& table, std::string_view key,
                                           Clock::time_point now) {
  if (auto found = table.find(key); found != table.end()) return found->second;
  if (table.size() >= limits_.maxRecords) {
    const auto forget = std::chrono::seconds(limits_.forgetSeconds);
    std::erase_if(table, [&](const Table::value_type& entry) {
      return entry.second.lockedUntil <= now && now - entry.second.lastFailure >= forget;
    });
  }
  if (table.size() >= limits_.maxRecords) {
    // Still full: the record idle the longest goes, locked or not.
    auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
      return a.second.lastFailure < b.second.lastFailure;
    });
    table.erase(oldest);
  }
  return table.emplace(std::string(key), Record{}).first->second;
}

std::chrono::milliseconds LoginThrottle::Delay(int failures, int longestMilliseconds) const {
  const int over = failures - limits_.freeFailures;
  if (over <= 0) return std::chrono::milliseconds(0);
  long long delay = limits_.firstDelayMilliseconds;
  for (int i = 1; i < over && delay < longestMilliseconds; ++i) delay *= 2;
  return std::chrono::milliseconds(std::min<long long>(delay, longestMilliseconds));
}

LoginThrottle::Verdict LoginThrottle::Attempt(const std::string& address, std::string_view name) {
  const Clock::time_point now = Clock::now();
  const auto forget = std::chrono::seconds(limits_.forgetSeconds);
  std::lock_guard<std::mutex> hold(lock_);
  Record& byAddress = Find(addresses_, address, now);
  Record& byName = Find(names_, name.substr(0, kNameKeyLength), now);
  for (Record* record : {&byAddress, &byName}) {
    if (record->failures > 0 && record->lockedUntil <= now && now - record->lastFailure >= forget) {
      *record = Record{};
    }
  }
  Verdict verdict;
  verdict.lockedOut = byAddress.lockedUntil > now;
  verdict.delay = std::max(Delay(byAddress.failures, limits_.addressDelayMilliseconds),
                           Delay(byName.failures, limits_.nameDelayMilliseconds));
  const auto trusted = trusted_.find(address);
  if (trusted != trusted_.end() && now - trusted->second >= forget) trusted_.erase(trusted);
  if (!verdict.lockedOut && trusted_.find(address) == trusted_.end()) {
    // The next turn of the name, and of all untrusted checks, each spaced from the one before.
    const Clock::time_point turn =
        std::max({now + verdict.delay, byName.nextTurn, nextGlobalTurn_});
    if (turn - now > std::chrono::milliseconds(limits_.longestTurnMilliseconds)) {
      // Refused unchecked; it still counts as a failure below, as every attempt does.
      verdict.refused = true;
    } else {
      verdict.delay = std::chrono::ceil<std::chrono::milliseconds>(turn - now);
      byName.nextTurn = turn + Delay(byName.failures, limits_.nameDelayMilliseconds);
      nextGlobalTurn_ = turn + std::chrono::milliseconds(limits_.globalSpacingMilliseconds);
    }
  }
  for (Record* record : {&byAddress, &byName}) {
    ++record->failures;
    record->lastFailure = now;
  }
  if (byAddress.failures >= limits_.lockoutFailures) {
    byAddress.lockedUntil =
        std::max(byAddress.lockedUntil, now + std::chrono::seconds(limits_.lockoutSeconds));
  }
  return verdict;
}

void LoginThrottle::Succeeded(const std::string& address, std::string_view name) {
  std::lock_guard<std::mutex> hold(lock_);
  // A lockout in force stays: a right login can only be one that was checked before it.
  if (auto found = addresses_.find(address); found != addresses_.end()) {
    found->second.failures = 0;
  }
  if (trusted_.size() >= limits_.maxRecords && trusted_.find(address) == trusted_.end()) {
    trusted_.erase(
        std::min_element(trusted_.begin(), trusted_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  trusted_[address] = Clock::now();
  if (auto found = names_.find(name.substr(0, kNameKeyLength)); found != names_.end()) {
    names_.erase(found);
  }
}

bool LoginThrottle::AcquireCheck(Clock::time_point deadline, const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> hold(lock_);
  while (checking_ >= std::max(1, limits_.concurrentChecks)) {
    if (stop() || Clock::now() >= deadline) return false;
    slotFreed_.wait_until(hold, std::min(deadline, Clock::now() + kStopSlice));
  }
  ++checking_;
  return true;
}

void LoginThrottle::ReleaseCheck() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    --checking_;
  }
  slotFreed_.notify_one();
}

}  // namespace mirrane::device
