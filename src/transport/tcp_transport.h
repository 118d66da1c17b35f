// IOManagerNetwork, the plain TCP transport: one socket, IPv4 or IPv6.
#ifndef MIRRANE_TRANSPORT_TCP_TRANSPORT_H_
#define MIRRANE_TRANSPORT_TCP_TRANSPORT_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/socket.h"
#include "transport/transport.h"

namespace mirrane {

class IOManagerNetwork : public IOManager {
 public:
  IOManagerNetwork() = default;
  ~IOManagerNetwork() override;

  // Resolves `host` (a numeric IPv4 or IPv6 address as it stands, otherwise a name lookup over
  // both families), connects to each of its addresses in turn by the deadline (within
  // kDefaultConnectTimeout without one) and switches off send coalescing. A failed attempt closes
  // its socket at once and leaves the transport not connected: kCannotCreateSocket no socket,
  // kHostNotFound, kConnectFailed every address refused or silent, kSocketOptionFailed; why it
  // failed is lastConnectCause().
  ResultCode Connect(const wchar_t* host, std::int32_t port) override;
  // Shuts the socket down and closes it; -3009 when not connected.
  ResultCode Disconnect() override;
  // Shuts the socket down (without closing it) so that every blocked call returns at once.
  void Interrupt() override;
  std::string CongestionControl() const override;
  bool SendsFiles() const override { return platform::SocketsSendFiles(); }

  platform::SocketHandle socketHandle() const {
    return socketHandle_.load(std::memory_order_acquire);
  }

 protected:
  std::int32_t Receive(void* buffer, std::int32_t length) override;
  std::int32_t Send(const void* buffer, std::int32_t length) override;
  std::int64_t SendFilePart(std::intptr_t file, std::uint64_t offset,
                            std::uint64_t length) override;
  ResultCode WaitReadable(std::int32_t seconds, std::int32_t microseconds) override;

  // The TCP part of Connect; `narrowHost` receives the host as the name lookup saw it.
  ResultCode ConnectSocket(const wchar_t* host, std::int32_t port, std::string* narrowHost);
  // Closes the socket without the shutdown and clears `connected` (a failed Connect).
  void CloseSocketNow();

  enum class Wait { kReady, kTimeout, kFailed, kInterrupted };
  // Waits until the socket is readable (or writable), at most `microseconds` (negative: no
  // limit) and never past the deadline (kTimeout when it is reached). The wait is split into short
  // slices so that an Interrupt ends it even where the system does not wake a waiting thread on
  // shutdown.
  Wait WaitForSocket(bool writable, std::int64_t microseconds);
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

 private:
  std::atomic<platform::SocketHandle> socketHandle_{platform::kInvalidSocket};
  std::atomic<bool> interrupted_{false};
};

}  // namespace mirrane

#endif  // MIRRANE_TRANSPORT_TCP_TRANSPORT_H_
