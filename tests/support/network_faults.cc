/*
 * Builds network failures out of real sockets and `ip netns` commands, so that a test meets a
 * connection request that gets no answer or a name lookup that stalls. Each constructor goes as
 * far as it can and returns early on an error, leaving full_ or ready_ false for the test to check
 * before it relies on the fault. The shell commands pass through Run, whose latest exit code
 * decides a namespace's ready_. The destructors close the sockets and delete the namespace with
 * its folder.
 */
#include "tests/support/network_faults.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/wait.h>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>

#include "tests/support/tcp_test_peer.h"

namespace mirrane::testing {

FullBacklog::FullBacklog() {
  StartTestSockets();
  listener_ = platform::CreateTcpSocket();
  if (listener_ == platform::kInvalidSocket) return;
  const auto native = static_cast<decltype(::socket(0, 0, 0))>(listener_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Port 0 lets the system pick a free port, and getsockname reads back which one it was; the
  // backlog of 0 asks for the shortest queue, so that few connections fill it.
  if (::bind(native, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(native, 0) != 0 ||
      ::getsockname(native, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  // Fill the queue until a connection is no longer completed.
  for (int i = 0; i < 16; ++i) {
    platform::SocketHandle client = platform::CreateTcpSocket();
    // The system completes connections into the queue although nothing accepts them; the first
    // that does not complete within 300 ms shows that the queue is full. Its handle is kept as
    // well, until the destructor.
    const bool connected =
        platform::ConnectIpv4(client, loopback, port_, std::chrono::milliseconds(300));
    fillers_.push_back(client);
    if (!connected) {
      full_ = true;
      return;
    }
  }
}

FullBacklog::~FullBacklog() {
  for (platform::SocketHandle filler : fillers_) platform::CloseSocket(filler);
  if (listener_ != platform::kInvalidSocket) platform::CloseSocket(listener_);
}

#ifdef __linux__
ResolverNamespace::ResolverNamespace() : name_("mirrane-lookup-" + std::to_string(::getpid())) {
  Run("ip netns add " + name_ + " && ip netns exec " + name_ + " ip link set lo up");
  if (!ready_) return;
  Run("mkdir -p /etc/netns/" + name_);
  std::ofstream("/etc/netns/" + name_ + "/resolv.conf")
      << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
}

ResolverNamespace::~ResolverNamespace() {
  Run("rm -rf /etc/netns/" + name_ + "; ip netns delete " + name_);
}

int ResolverNamespace::RunSelf(const char* variable, const std::string& filter) {
  char self[4096] = {};
  // readlink adds no terminating zero: the zeroed buffer and the byte held back supply it.
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  return Exec(std::string("env ") + variable + "=1 " + self + " --gtest_filter=" + filter);
}

int ResolverNamespace::Run(const std::string& command) {
  output_.clear();
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return ready_ = false, -1;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output_.append(chunk, got);
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit code and counts as -1.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ready_ = code == 0;
  return code;
}

SilentResolver::SilentResolver(bool answers) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (socket_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The bound socket takes queries that nobody reads. Without `answers` it stays unbound, and
  // having the socket is enough to be ready.
  ready_ = !answers || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

SilentResolver::~SilentResolver() {
  if (socket_ >= 0) ::close(socket_);
}
#endif

}  // namespace mirrane::testing
