// The parts of the socket interface that are the same on every system.
#include <algorithm>
#include <cstring>

#include "platform/socket.h"

namespace mirrane::platform {

IpAddress IpAddress::Ipv4(std::uint32_t addressNetworkOrder) {
  IpAddress address;
  address.family = AddressFamily::kIpv4;
  std::memcpy(address.bytes.data(), &addressNetworkOrder, 4);
  return address;
}

namespace {

// How telling a cause is: a refusal proves that a host answered, a time-out that the address
// was reached for at least as long as it was given.
int Weight(ConnectError error) {
  switch (error) {
    case ConnectError::kRefused:
      return 4;
    case ConnectError::kTimedOut:
      return 3;
    case ConnectError::kUnreachable:
      return 2;
    case ConnectError::kOther:
      return 1;
    case ConnectError::kNone:
      break;
  }
  return 0;
}

}  // namespace

ConnectResult ConnectToAny(const std::vector<IpAddress>& addresses, std::uint16_t port,
                           std::chrono::steady_clock::time_point deadline, SocketHandle* connected,
                           ConnectError* why) {
  using Clock = std::chrono::steady_clock;
  *connected = kInvalidSocket;
  bool madeSocket = false;
  ConnectError cause = ConnectError::kOther;
  if (why != nullptr) *why = ConnectError::kNone;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const SocketHandle socket = CreateTcpSocket(addresses[i].family);
    // A family that the system does not offer (no IPv6 stack) leaves the others to try.
    if (socket == kInvalidSocket) continue;
    madeSocket = true;
    const auto left =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                 std::chrono::milliseconds(0));
    const auto share = left / static_cast<long long>(addresses.size() - i);
    ConnectError error = ConnectError::kOther;
    if (Connect(socket, addresses[i], port, share, &error)) {
      *connected = socket;
      return ConnectResult::kConnected;
    }
    CloseSocket(socket);
    if (Weight(error) > Weight(cause)) cause = error;
  }
  if (why != nullptr) *why = cause;
  return madeSocket ? ConnectResult::kFailed : ConnectResult::kNoSocket;
}

}  // namespace mirrane::platform
