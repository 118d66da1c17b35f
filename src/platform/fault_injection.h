// Fault injection at the system interface: a process-wide plan makes the Nth socket, file,
// device or thread call fail with a chosen error, so that tests can walk a whole connection
// through every failure point of the system beneath it.
//
// Design: every system-call wrapper of the adapters (net_socket.cc, block_device_image_file.cc,
// block_device_posix.cc / block_device_win32.cc, block_device_list_posix.cc, socket_library_*.cc,
// thread_*.cc) starts with one line, `if (faults::Injected(Call::kX)) return <its failure value>;`.
// A hook at the wrapper reaches every call, also those made inside an adapter (the image device's
// block transfers go to the positioned file's reads and writes), which decorators of the
// BlockDeviceSystem / PositionedFile interfaces could not, and the free socket functions have no
// interface to decorate. While no plan is armed the check is one relaxed atomic load.
//
// Only the calls of threads in the plan's domain count: the thread that enters a Domain scope,
// and the threads that it starts through Thread::Start (they inherit their starter's membership).
// So a test arms a plan around the library's calls, and the reference device of the same process
// (its own std::threads, or the test's thread outside the scope) is left alone.
//
// A failed call reports its failure as the real one would: a file, device or thread call leaves
// the plan's Windows last-error value in the one last-error slot (SetBlockDeviceLastError) and in
// the Open functions' `lastError`; a socket call sets the socket library's last error (errno, or
// WSASetLastError) to the plan's socket error, which LastErrorWouldBlock then reflects.
#ifndef MIRRANE_PLATFORM_FAULT_INJECTION_H_
#define MIRRANE_PLATFORM_FAULT_INJECTION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/block_device.h"

namespace mirrane::platform::faults {

enum class Kind : std::uint8_t { kSocket, kFile, kDevice, kThread };
inline constexpr int kKindCount = 4;

// The wrappers, one value per kind of system call.
enum class Call : std::uint8_t {
  // Sockets (socket.h, socket_library.h). CloseSocket and ShutdownSocket report nothing and
  // always release what they are given, so they have no failure to inject.
  kSocketStartup,
  kSocketCreate,
  kSocketResolve,
  kSocketConnect,
  kSocketOption,  // SetNoDelay, SetNonBlocking
  kSocketReceive,
  kSocketPeek,
  kSocketSend,
  kSocketWait,  // WaitReadable, WaitWritable
  kSocketListen,
  kSocketAccept,
  // Positioned files (block_device_image.h).
  kFileOpen,  // PositionedFile::Open and Create
  kFileIdentity,
  kFileRead,
  kFileWrite,
  kFileSize,
  kFileFlush,
  kFileLock,
  kFileUnlock,
  // Devices of the system (block_device.h).
  kDeviceOpen,
  kDeviceControl,
  kDeviceRead,
  kDeviceWrite,
  kDeviceClose,
  kDeviceList,
  // Threads (thread.h).
  kThreadStart,
};

Kind KindOf(Call call);
const char* NameOf(Call call);
const char* NameOf(Kind kind);

// How a failed socket call reports itself.
enum class SocketError : std::uint8_t {
  kConnectionReset,
  kConnectionRefused,
  kTimedOut,
  kWouldBlock,
};

struct Plan {
  // The calls that are counted towards `index`: of one kind, or every call when empty.
  std::optional<Kind> kind;
  // The 0-based index of the counted call that fails; negative: none fails, calls are counted.
  long index = -1;
  // The last-error value of a failed file, device or thread call.
  std::uint32_t lastError = kErrorIoDevice;
  SocketError socketError = SocketError::kConnectionReset;
};

// What happened under a plan.
struct Report {
  long counts[kKindCount] = {};
  // The calls in their order (the first 65536).
  std::vector<Call> calls;
  // The call that was made to fail, if one was.
  std::optional<Call> failed;
  // Its place in `calls`.
  std::size_t failedAt = 0;

  long count(Kind kind) const { return counts[static_cast<int>(kind)]; }
};

// Arms `plan` (counting from zero); a plan armed before is replaced.
void Arm(const Plan& plan);
// Disarms and gives what happened.
Report Disarm();
// What happened so far, the plan staying armed.
Report Current();

// The calls of this thread count for the plan while the scope lives (it nests).
class Domain {
 public:
  Domain();
  ~Domain();
  Domain(const Domain&) = delete;
  Domain& operator=(const Domain&) = delete;

 private:
  bool saved_;
};

#if MIRRANE_TEST_HOOKS
// Whether this thread's calls count; Thread::Start hands it on to the thread it starts.
bool InDomain();
void SetInDomain(bool inDomain);

namespace detail {
extern std::atomic<bool> armed;
bool Hit(Call call, std::uint32_t* lastError);
}  // namespace detail

// The hook of the wrappers: true when this call is to fail, its failure already reported (also
// in *lastError when given). A relaxed load while no plan is armed.
inline bool Injected(Call call, std::uint32_t* lastError = nullptr) {
  return detail::armed.load(std::memory_order_relaxed) && detail::Hit(call, lastError);
}
#else
// A build without the test hooks (what ships): no call ever fails by plan, and the checks of
// the wrappers compile away.
constexpr bool InDomain() {
  return false;
}
constexpr void SetInDomain(bool) {}
constexpr bool Injected(Call, std::uint32_t* = nullptr) {
  return false;
}
#endif

#if MIRRANE_TEST_HOOKS
// Sets the socket library's last error (in the adapter of each system).
void SetSocketError(SocketError error);
#endif

}  // namespace mirrane::platform::faults

#endif  // MIRRANE_PLATFORM_FAULT_INJECTION_H_
