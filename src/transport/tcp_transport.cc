#include "transport/tcp_transport.h"

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <vector>

#include "platform/code_page.h"

namespace mirrane {
namespace {

// The longest single wait: an Interrupt is noticed within this time even where shutting a
// socket down does not wake a thread that waits on it.
constexpr std::int64_t kWaitSliceUs = 100000;

}  // namespace

IOManagerNetwork::~IOManagerNetwork() {
  if (connected()) IOManagerNetwork::Disconnect();
  CloseSocketNow();
}

namespace {

ConnectCause CauseOf(platform::ConnectError error) {
  switch (error) {
    case platform::ConnectError::kRefused:
      return ConnectCause::kRefused;
    case platform::ConnectError::kTimedOut:
      return ConnectCause::kTimedOut;
    case platform::ConnectError::kUnreachable:
      return ConnectCause::kUnreachable;
    case platform::ConnectError::kNone:
    case platform::ConnectError::kOther:
      break;
  }
  return ConnectCause::kOther;
}

}  // namespace

ResultCode IOManagerNetwork::ConnectSocket(const wchar_t* host, std::int32_t port,
                                           std::string* narrowHost) {
  CloseSocketNow();
  DiscardBuffered();
  interrupted_.store(false, std::memory_order_release);
  set_connect_cause(ConnectCause::kOther);
  std::string narrow = WideToNarrowString(host);
  // One deadline for the whole attempt: the name lookup, then every address the host has.
  const std::int64_t left = MicrosecondsToDeadline();
  const std::chrono::milliseconds limit =
      left < 0 ? kDefaultConnectTimeout
               : std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(left));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<platform::IpAddress> addresses;
  if (narrow.empty()) {
    set_connect_cause(ConnectCause::kNameUnknown);
    return code::kHostNotFound;
  }
  switch (platform::Resolve(narrow, &addresses, deadline)) {
    case platform::ResolveResult::kOk:
      break;
    case platform::ResolveResult::kNotFound:
      set_connect_cause(ConnectCause::kNameUnknown);
      return code::kHostNotFound;
    case platform::ResolveResult::kTimedOut:
      // The name may well exist: the attempt ran out of time, as a connect that is not answered.
      set_connect_cause(ConnectCause::kNameNotAnswered);
      return code::kConnectFailed;
  }
  if (port < 0 || port > 65535) return code::kConnectFailed;
  platform::SocketHandle socket = platform::kInvalidSocket;
  platform::ConnectError error = platform::ConnectError::kOther;
  switch (platform::ConnectToAny(addresses, static_cast<std::uint16_t>(port), deadline, &socket,
                                 &error)) {
    case platform::ConnectResult::kConnected:
      break;
    case platform::ConnectResult::kNoSocket:
      return code::kCannotCreateSocket;
    case platform::ConnectResult::kFailed:
      set_connect_cause(CauseOf(error));
      return code::kConnectFailed;
  }
  socketHandle_.store(socket, std::memory_order_release);
  // Requests and replies are small messages answered at once.
  if (!platform::SetNoDelay(socket)) {
    CloseSocketNow();
    return code::kSocketOptionFailed;
  }
  // A device that goes silent (a cable pulled, a route lost) ends the connection in bounded
  // time, as a reset does; a system that refuses the options keeps its own limits.
  platform::SetDeadPeerLimit(socket, deadPeerSeconds());
  // BBR keeps a far link's rate where it loses packets now and then; loss-based algorithms fall
  // to a fraction of it. Only where the system offers it: otherwise its own choice stays.
  if (askForBbr()) platform::SetCongestionControl(socket, "bbr");
  // The primitives wait for readiness themselves (see WaitForSocket), so that a wait can be
  // ended by Interrupt and, on the secure transport, never holds the TLS library's lock.
  if (!platform::SetNonBlocking(socket, true)) {
    CloseSocketNow();
    return code::kSocketOptionFailed;
  }
  if (narrowHost != nullptr) *narrowHost = std::move(narrow);
  set_connect_cause(ConnectCause::kNone);
  return code::kOk;
}

ResultCode IOManagerNetwork::Connect(const wchar_t* host, std::int32_t port) {
  ResultCode result = ConnectSocket(host, port, nullptr);
  if (result != code::kOk) return result;
  set_connected(true);
  return code::kOk;
}

ResultCode IOManagerNetwork::Disconnect() {
  if (!connected()) return code::kNotConnected;
  platform::SocketHandle socket =
      socketHandle_.exchange(platform::kInvalidSocket, std::memory_order_acq_rel);
  if (socket != platform::kInvalidSocket) {
    platform::ShutdownSocket(socket);
    platform::CloseSocket(socket);
  }
  set_connected(false);
  return code::kOk;
}

std::string IOManagerNetwork::CongestionControl() const {
  const platform::SocketHandle socket = socketHandle();
  if (socket == platform::kInvalidSocket) return std::string();
  return platform::GetCongestionControl(socket);
}

void IOManagerNetwork::CloseSocketNow() {
  platform::SocketHandle socket =
      socketHandle_.exchange(platform::kInvalidSocket, std::memory_order_acq_rel);
  if (socket != platform::kInvalidSocket) platform::CloseSocket(socket);
  set_connected(false);
}

void IOManagerNetwork::Interrupt() {
  interrupted_.store(true, std::memory_order_release);
  platform::SocketHandle socket = socketHandle();
  if (socket != platform::kInvalidSocket) platform::ShutdownSocket(socket);
}

IOManagerNetwork::Wait IOManagerNetwork::WaitForSocket(bool writable, std::int64_t microseconds) {
  using Clock = std::chrono::steady_clock;
  const platform::SocketHandle socket = socketHandle();
  if (socket == platform::kInvalidSocket) return Wait::kFailed;
  microseconds = LimitedByDeadline(microseconds);
  const bool unlimited = microseconds < 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::microseconds(unlimited ? 0 : microseconds);
  for (;;) {
    if (interrupted()) return Wait::kInterrupted;
    std::int64_t slice = kWaitSliceUs;
    if (!unlimited) {
      std::int64_t left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      slice = std::clamp<std::int64_t>(left, 0, kWaitSliceUs);
    }
    const auto sliceUs = static_cast<std::int32_t>(slice);
    int result = writable ? platform::WaitWritable(socket, 0, sliceUs)
                          : platform::WaitReadable(socket, 0, sliceUs);
    if (result > 0) return Wait::kReady;
    if (result < 0) return interrupted() ? Wait::kInterrupted : Wait::kFailed;
    if (!unlimited && Clock::now() >= deadline) return Wait::kTimeout;
  }
}

std::int32_t IOManagerNetwork::Receive(void* buffer, std::int32_t length) {
  for (;;) {
    int result = platform::Receive(socketHandle(), buffer, length);
    if (result >= 0 || !platform::LastErrorWouldBlock()) return result;
    if (WaitForSocket(false, -1) != Wait::kReady) return -1;
  }
}

// Like a send on a blocking socket: returns once the whole buffer is queued, or with what was
// queued before a failure.
std::int32_t IOManagerNetwork::Send(const void* buffer, std::int32_t length) {
  const auto* bytes = static_cast<const char*>(buffer);
  std::int32_t done = 0;
  while (done < length) {
    int result = platform::Send(socketHandle(), bytes + done, length - done);
    if (result > 0) {
      done += result;
      continue;
    }
    if (result < 0 && platform::LastErrorWouldBlock() && WaitForSocket(true, -1) == Wait::kReady) {
      continue;
    }
    return done > 0 ? done : result;
  }
  return done;
}

std::int64_t IOManagerNetwork::SendFilePart(std::intptr_t file, std::uint64_t offset,
                                            std::uint64_t length) {
  for (;;) {
    const long long result = platform::SendFileRange(socketHandle(), file, offset, length);
    if (result >= 0) return result;
    if (!platform::LastErrorWouldBlock() || WaitForSocket(true, -1) != Wait::kReady) return -1;
  }
}

ResultCode IOManagerNetwork::WaitReadable(std::int32_t seconds, std::int32_t microseconds) {
  std::int64_t total =
      static_cast<std::int64_t>(std::max(seconds, 0)) * 1000000 + std::max(microseconds, 0);
  switch (WaitForSocket(false, total)) {
    case Wait::kReady:
    case Wait::kInterrupted:  // the next receive reports the shut-down socket
      return code::kOk;
    case Wait::kTimeout:
      return code::kReadTimeout;
    case Wait::kFailed:
      break;
  }
  return code::kPollError;
}

}  // namespace mirrane
