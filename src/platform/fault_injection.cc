#include "platform/fault_injection.h"

#include <mutex>

namespace mirrane::platform::faults {
namespace {

constexpr std::size_t kLoggedCalls = 65536;

thread_local bool threadInDomain = false;

struct State {
  std::mutex lock;
  Plan plan;
  Report report;
  long matching = 0;  // calls counted towards the plan's index
};

State& TheState() {
  static State state;
  return state;
}

}  // namespace

namespace detail {

std::atomic<bool> armed{false};

bool Hit(Call call, std::uint32_t* lastError) {
  if (!threadInDomain) return false;
  State& state = TheState();
  const Kind kind = KindOf(call);
  std::uint32_t error = 0;
  SocketError socketError = SocketError::kConnectionReset;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    if (!armed.load(std::memory_order_relaxed)) return false;
    ++state.report.counts[static_cast<int>(kind)];
    if (state.report.calls.size() < kLoggedCalls) state.report.calls.push_back(call);
    if (state.plan.kind && *state.plan.kind != kind) return false;
    if (state.matching++ != state.plan.index || state.report.failed) return false;
    state.report.failed = call;
    state.report.failedAt = state.report.calls.size() - 1;
    error = state.plan.lastError;
    socketError = state.plan.socketError;
  }
  if (kind == Kind::kSocket) {
    SetSocketError(socketError);
  } else {
    SetBlockDeviceLastError(error);
    if (lastError != nullptr) *lastError = error;
  }
  return true;
}

}  // namespace detail

// Relies on the order of Call: each bound is the last enumerator of its group, so a call added
// after a bound would fall into the next kind.
Kind KindOf(Call call) {
  if (call <= Call::kSocketAccept) return Kind::kSocket;
  if (call <= Call::kFileUnlock) return Kind::kFile;
  if (call <= Call::kDeviceList) return Kind::kDevice;
  return Kind::kThread;
}

const char* NameOf(Call call) {
  switch (call) {
    case Call::kSocketStartup:
      return "socket startup";
    case Call::kSocketCreate:
      return "socket create";
    case Call::kSocketResolve:
      return "socket resolve";
    case Call::kSocketConnect:
      return "socket connect";
    case Call::kSocketOption:
      return "socket option";
    case Call::kSocketReceive:
      return "socket receive";
    case Call::kSocketPeek:
      return "socket peek";
    case Call::kSocketSend:
      return "socket send";
    case Call::kSocketWait:
      return "socket wait";
    case Call::kSocketListen:
      return "socket listen";
    case Call::kSocketAccept:
      return "socket accept";
    case Call::kFileOpen:
      return "file open";
    case Call::kFileIdentity:
      return "file identity";
    case Call::kFileRead:
      return "file read";
    case Call::kFileWrite:
      return "file write";
    case Call::kFileSize:
      return "file size";
    case Call::kFileFlush:
      return "file flush";
    case Call::kFileLock:
      return "file lock";
    case Call::kFileUnlock:
      return "file unlock";
    case Call::kDeviceOpen:
      return "device open";
    case Call::kDeviceControl:
      return "device control";
    case Call::kDeviceRead:
      return "device read";
    case Call::kDeviceWrite:
      return "device write";
    case Call::kDeviceClose:
      return "device close";
    case Call::kDeviceList:
      return "device list";
    case Call::kThreadStart:
      return "thread start";
  }
  return "?";
}

const char* NameOf(Kind kind) {
  switch (kind) {
    case Kind::kSocket:
      return "socket";
    case Kind::kFile:
      return "file";
    case Kind::kDevice:
      return "device";
    case Kind::kThread:
      return "thread";
  }
  return "?";
}

void Arm(const Plan& plan) {
  State& state = TheState();
  std::lock_guard<std::mutex> hold(state.lock);
  state.plan = plan;
  state.report = Report();
  state.matching = 0;
  detail::armed.store(true, std::memory_order_relaxed);
}

Report Disarm() {
  State& state = TheState();
  std::lock_guard<std::mutex> hold(state.lock);
  detail::armed.store(false, std::memory_order_relaxed);
  Report report = std::move(state.report);
  // Moving leaves the counts and the failed call in place, so the stored report is reset
  // explicitly.
  state.report = Report();
  return report;
}

Report Current() {
  State& state = TheState();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.report;
}

Domain::Domain() : saved_(threadInDomain) {
  threadInDomain = true;
}

Domain::~Domain() {
  // Restoring the saved value rather than false keeps the thread in an outer scope when a nested
  // one ends.
  threadInDomain = saved_;
}

bool InDomain() {
  return threadInDomain;
}

void SetInDomain(bool inDomain) {
  threadInDomain = inDomain;
}

}  // namespace mirrane::platform::faults
