// Network faults made on demand with real sockets: a loopback port that drops connection
// requests, and (Linux, as root) a network namespace of its own whose resolver the test plays.
#ifndef MIRRANE_TESTS_SUPPORT_NETWORK_FAULTS_H_
#define MIRRANE_TESTS_SUPPORT_NETWORK_FAULTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace mirrane::testing {

// A loopback port whose listener never accepts and whose queue of connections is full, so that
// the system drops further connection requests without an answer.
class FullBacklog {
 public:
  FullBacklog();
  ~FullBacklog();
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

  // Whether the queue filled up (a system that completes every connection never drops).
  bool full() const { return full_; }
  std::uint16_t port() const { return port_; }

 private:
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  std::uint16_t port_ = 0;
  bool full_ = false;
  std::vector<platform::SocketHandle> fillers_;
};

#ifdef __linux__
// A network namespace of its own (only its loopback, up) whose resolver
// (/etc/netns/NAME/resolv.conf, which `ip netns exec` puts in place of /etc/resolv.conf) is
// 127.0.0.1 with the resolver's longest patience: 30 seconds for each of five attempts. Needs
// root (ip netns).
class ResolverNamespace {
 public:
  ResolverNamespace();
  ~ResolverNamespace();
  ResolverNamespace(const ResolverNamespace&) = delete;
  ResolverNamespace& operator=(const ResolverNamespace&) = delete;

  bool ready() const { return ready_; }
  const std::string& output() const { return output_; }
  // Runs `command` inside the namespace; its exit code, its output in output().
  int Exec(const std::string& command) { return Run("ip netns exec " + name_ + " " + command); }

  // Runs this test program again inside the namespace with `variable`=1 in its environment and
  // only the test `filter`; the child's exit code.
  int RunSelf(const char* variable, const std::string& filter);

 private:
  int Run(const std::string& command);

  std::string name_;
  std::string output_;
  bool ready_ = false;
};

// Plays the namespace's resolver at 127.0.0.1:53: `answers` takes every query and never answers
// it; otherwise nothing listens there and every query is refused at once.
class SilentResolver {
 public:
  explicit SilentResolver(bool answers);
  ~SilentResolver();
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  bool ready() const { return ready_; }

 private:
  int socket_ = -1;
  bool ready_ = false;
};
#endif

}  // namespace mirrane::testing

#endif  // MIRRANE_TESTS_SUPPORT_NETWORK_FAULTS_H_
