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

ConnectResult ConnectToAny(const std::vector<IpAddress>& addresses, std::uint16_t port,
                           std::chrono::steady_clock::time_point deadline,
                           SocketHandle* connected) {
  using Clock = std::chrono::steady_clock;
  *connected = kInvalidSocket;
  bool madeSocket = false;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const SocketHandle socket = CreateTcpSocket(addresses[i].family);
    // A family that the system does not offer (no IPv6 stack) leaves the others to try.
    if (socket == kInvalidSocket) continue;
    madeSocket = true;
    const auto left =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                 std::chrono::milliseconds(0));
    const auto share = left / static_cast<long long>(addresses.size() - i);
    if (Connect(socket, addresses[i], port, share)) {
      *connected = socket;
      return ConnectResult::kConnected;
    }
    CloseSocket(socket);
  }
  return madeSocket ? ConnectResult::kFailed : ConnectResult::kNoSocket;
}

}  // namespace mirrane::platform
