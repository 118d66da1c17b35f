// What attacks from the network cost the device (nbdkit with the plugin), and how long the real
// library then takes to connect: idle connections, a flood of them from many addresses and
// networks, password guessing from one address and from many, the descriptor limit and the
// process limit; and what a logged-in library can do: a read reply that claims 4 GiB, a reply
// that trickles. Prints one line per attack.
//   device_attacks [SECONDS-OF-GUESSING]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/core/passwords.h"
#include "mirrane/mirrane.h"
#include "protocol/wire.h"
#include "tests/device/raw_peer.h"

namespace {

using mirrane::device_test::CpuSeconds;
using mirrane::device_test::RawPeer;
using mirrane::device_test::ResidentKiB;
using mirrane::device_test::ThreadsOf;
namespace wire = mirrane::wire;
using Clock = std::chrono::steady_clock;

std::string dir;
std::string plugin;
std::string image;

std::string Attacker(int n) {
  return "127.0.0." + std::to_string(n % 250 + 2);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// nbdkit with the plugin, after `prefix` in bash; its pid and the port for the library.
struct Device {
  int pid = -1;
  int port = 0;
  std::string log;

  Device(const std::string& prefix, const std::string& parameters) {
    static int started = 0;
    log = dir + "/nbdkit-" + std::to_string(++started) + ".log";
    const std::string command = "rm -f " + dir + "/run/nbd.sock; " + prefix +
                                " nbdkit --foreground --unix " + dir + "/run/nbd.sock " + plugin +
                                " listen=127.0.0.1:0 users=" + dir + "/users " + parameters +
                                " > " + log + " 2>&1";
    pid = fork();
    if (pid == 0) {
      execl("/bin/bash", "bash", "-c", command.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && port == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string text = Slurp(log);
      const std::string prefixText = "listening for the library on 127.0.0.1:";
      if (const size_t at = text.find(prefixText); at != std::string::npos) {
        port = std::atoi(text.c_str() + at + prefixText.size());
      }
    }
  }
  ~Device() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// Seconds that the library takes to log in and have its drive accepted; -1 when it fails.
double LibraryConnects(int port) {
  RedirectableObject* entry = CDExtractionCreateImageObjectA(image.c_str(), MIRRANE_KIND_CDROM);
  ExtractionContext* context = CDExtractionInit();
  const auto start = Clock::now();
  const int result = CDExtractionEstablishConnectionA(context, "127.0.0.1", port, 0, "alice", "pw",
                                                      0, entry, 0, nullptr);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  CDExtractionCloseConnection(context);
  CDExtractionCleanup(context);
  CDExtractionReleaseRedirectableObject(entry);
  return result == 0 ? seconds : -1;
}

std::vector<std::unique_ptr<RawPeer>> Idle(int port, int addresses, int each) {
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int a = 0; a < addresses; ++a) {
    for (int i = 0; i < each; ++i) {
      if (auto peer = RawPeer::Connect(port, Attacker(a), 1000)) peers.push_back(std::move(peer));
    }
  }
  return peers;
}

int Held(std::vector<std::unique_ptr<RawPeer>>& peers) {
  int held = 0;
  for (auto& peer : peers) held += peer->Closed() ? 0 : 1;
  return held;
}

double CpuOver(int pid, int seconds) {
  const double before = CpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return CpuSeconds(pid) - before;
}

void IdleConnections() {
  Device device("exec", "");
  auto peers = Idle(device.port, 8, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int held = Held(peers);
  const int threads = ThreadsOf(device.pid);
  const double cpu = CpuOver(device.pid, 3);
  const double connect = LibraryConnects(device.port);
  std::printf(
      "idle connections: %zu opened from 8 addresses, %d held, %d device threads, "
      "%.2f CPU s in 3 s; the library connects in %.3f s\n",
      peers.size(), held, threads, cpu, connect);
}

// `loggedIn`: the user's library logged in once before the guessing starts (from its address).
void Guessing(const char* what, int addresses, int perAddress, int seconds, bool loggedIn) {
  Device device("exec", "");
  if (loggedIn) LibraryConnects(device.port);
  std::atomic<int> answered{0};
  std::atomic<int> unchecked{0};
  std::atomic<bool> stop{false};
  const double before = CpuSeconds(device.pid);
  std::vector<std::thread> guessers;
  for (int a = 0; a < addresses; ++a) {
    for (int i = 0; i < perAddress; ++i) {
      guessers.emplace_back([&, a, i] {
        for (int n = 0; !stop.load(); ++n) {
          auto peer = RawPeer::Connect(device.port, Attacker(a));
          if (!peer || !peer->Greet()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
          }
          const int reason =
              peer->Login("alice", "guess" + std::to_string(i) + "-" + std::to_string(n));
          // 5: checked and wrong; 6 (locked out) and 7 (no turn): refused unchecked.
          if (reason == 5) ++answered;
          if (reason == 6 || reason == 7) ++unchecked;
        }
      });
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds / 2));
  const double connect = LibraryConnects(device.port);
  std::this_thread::sleep_for(std::chrono::seconds(seconds - seconds / 2));
  stop = true;
  const double cpu = CpuSeconds(device.pid) - before;
  for (std::thread& guesser : guessers) guesser.join();
  const int guesses = answered.load();
  std::printf(
      "guessing, %s: %d wrong guesses checked in %d s (%.1f a second; %d more refused "
      "unchecked), %.2f CPU s (%.2f per 100 guesses, %.2f cores); the library connects in "
      "%.3f s\n",
      what, guesses, seconds, guesses / static_cast<double>(seconds), unchecked.load(), cpu,
      guesses > 0 ? 100 * cpu / guesses : 0.0, cpu / seconds, connect);
}

// One connection per address from 96 addresses over 65 networks, each taken again the moment it
// is closed; the real library logs in meanwhile.
void Flood() {
  Device device("exec", "");
  std::vector<std::string> addresses;
  for (int i = 0; i < 32; ++i) addresses.push_back("127.0.0." + std::to_string(i + 2));
  for (int i = 0; i < 64; ++i) addresses.push_back("127.1." + std::to_string(i) + ".1");
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> flood;
  for (const std::string& address : addresses) {
    flood.emplace_back([&, address] {
      while (!stop.load()) {
        auto peer = RawPeer::Connect(device.port, address, 2000);
        if (!peer) continue;
        ++opened;
        while (!stop.load() && !peer->ClosedWithin(100)) {
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  constexpr int kLogins = 27;
  int accepted = 0;
  double slowest = 0;
  for (int i = 0; i < kLogins; ++i) {
    // A few logins a second, as a library that reconnects makes (not past the handshake rate).
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double seconds = LibraryConnects(device.port);
    if (seconds >= 0) ++accepted;
    slowest = std::max(slowest, seconds);
  }
  stop = true;
  for (std::thread& each : flood) each.join();
  std::printf(
      "flood of %zu addresses (%d connections): the library logged in %d of %d times, "
      "the slowest in %.3f s\n",
      addresses.size(), opened.load(), accepted, kLogins, slowest);
}

// A logged-in library answers the read of its medium's edges with a header that claims
// 65535 blocks of 65535 bytes and sends as much as the device takes, for up to 5 s.
void ClaimedReply() {
  Device device("exec", "");
  const long before = ResidentKiB(device.pid);
  auto peer = RawPeer::Connect(device.port, "127.0.0.1");
  if (!peer || !peer->Greet() || peer->Login("alice", "pw") != 0 ||
      peer->Announce(0, true, 3, 512, 8191, true) != 0) {
    std::printf("claimed reply: could not log in\n");
    return;
  }
  uint8_t request[wire::kReadRequestLength];
  peer->Receive(request, sizeof(request), 10000);
  const auto header = wire::Encode(wire::ReadReplyHeader{wire::kReadOk, 0xFFFF, 0xFFFF});
  peer->Send(header.data(), header.size());
  const std::string piece(1 << 20, 'x');
  long sent = 0;
  long peak = before;
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until && sent < 1024 && peer->Send(piece)) {
    ++sent;
    peak = std::max(peak, ResidentKiB(device.pid));
  }
  std::printf(
      "claimed reply of 4 GiB: %ld MiB taken by the device (at most 1024 in 5 s), its RSS %ld KiB "
      "before, %ld KiB at most\n",
      sent, before, peak);
}

// A logged-in library trickles its answer to the read of its edges (a byte every 200 ms); the
// time until another library's drive is exported, and until the trickle is cut off.
void Trickle() {
  Device device("exec", "");
  auto peer = RawPeer::Connect(device.port, "127.0.0.2");
  if (!peer || !peer->Greet() || peer->Login("alice", "pw") != 0 ||
      peer->Announce(1, true, 3, 512, 8191, true) != 0) {
    std::printf("trickle: could not log in\n");
    return;
  }
  uint8_t request[wire::kReadRequestLength];
  wire::ReadRequest asked;
  if (!peer->Receive(request, sizeof(request), 10000) ||
      wire::Decode(request, &asked) != wire::Decoded::kOk) {
    std::printf("trickle: no read of the edges\n");
    return;
  }
  const auto header = wire::Encode(wire::ReadReplyHeader{wire::kReadOk, asked.count, 512});
  peer->Send(header.data(), header.size());
  const auto start = Clock::now();
  std::atomic<double> cutOff{-1};
  std::atomic<bool> stop{false};
  std::thread dripping([&] {
    while (!stop.load() && peer->Send("x", 1) && !peer->Closed()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!stop.load()) cutOff = std::chrono::duration<double>(Clock::now() - start).count();
  });
  // Time to export another library's drive: its whole connection, and the export's log line.
  double exported = -1;
  RedirectableObject* entry = CDExtractionCreateImageObjectA(image.c_str(), MIRRANE_KIND_CDROM);
  ExtractionContext* context = CDExtractionInit();
  const int result = CDExtractionEstablishConnectionA(context, "127.0.0.1", device.port, 0, "alice",
                                                      "pw", 0, entry, 0, nullptr);
  for (int i = 0; result == 0 && i < 6000 && exported < 0; ++i) {
    if (Slurp(device.log).find("drive1 is exported") != std::string::npos) {
      exported = std::chrono::duration<double>(Clock::now() - start).count();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The cut-off, if it comes within 30 s more.
  for (int i = 0; i < 300 && cutOff.load() < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  dripping.join();
  CDExtractionCloseConnection(context);
  CDExtractionCleanup(context);
  CDExtractionReleaseRedirectableObject(entry);
  std::printf(
      "trickle: another library's drive exported after %.2f s (-1: not in 60 s); the "
      "trickle cut off after %.1f s (-1: not in 30 s more)\n",
      exported, cutOff.load());
}

void DescriptorLimit() {
  Device device("ulimit -n 64 && exec", "");
  auto peers = Idle(device.port, 8, 25);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int held = Held(peers);
  const double cpu = CpuOver(device.pid, 3);
  peers.clear();
  const double connect = LibraryConnects(device.port);
  std::printf(
      "descriptor limit (ulimit -n 64): 200 connections, %d open (accepted or queued), %.2f CPU "
      "s in 3 s; "
      "the library connects in %.3f s once they go\n",
      held, cpu, connect);
}

void ProcessLimit() {
  FILE* ps = popen("ps -L -u nobody -o lwp= | wc -l", "r");
  int running = 0;
  if (ps != nullptr) {
    if (std::fscanf(ps, "%d", &running) != 1) running = 0;
    pclose(ps);
  }
  const int limit = running + 16;
  Device device("ulimit -u " + std::to_string(limit) +
                    " && exec setpriv --reuid=nobody --regid=nogroup --clear-groups",
                "");
  auto peers = Idle(device.port, 8, 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int held = Held(peers);
  const bool alive = waitpid(device.pid, nullptr, WNOHANG) == 0;
  size_t refused = 0;
  const std::string log = Slurp(device.log);
  for (size_t at = log.find("cannot start a thread"); at != std::string::npos;
       at = log.find("cannot start a thread", at + 1)) {
    ++refused;
  }
  peers.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double connect = LibraryConnects(device.port);
  std::printf(
      "process limit (ulimit -u %d, as nobody): 64 connections, %d held, %zu refused for want "
      "of a thread, the device %s; the library connects in %.3f s once they go\n",
      limit, held, refused, alive ? "lives" : "died", connect);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return 1;
  std::string bin(self, static_cast<size_t>(length));
  bin.erase(bin.rfind('/'));
  plugin = bin + "/../lib/nbdkit-mirrane-plugin.so";
  char pattern[] = "/tmp/mirrane-attacks-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  dir = pattern;
  chmod(dir.c_str(), 0755);
  // Where a device that runs as another user makes its socket.
  mkdir((dir + "/run").c_str(), 01777);
  chmod((dir + "/run").c_str(), 01777);
  {
    std::ofstream users(dir + "/users");
    users << "alice:" << mirrane::device::HashPassword("pw") << "\n";
    std::ofstream disc(dir + "/disc.iso", std::ios::binary);
    disc << std::string(2048 * 64, '\0');
  }
  chmod((dir + "/users").c_str(), 0644);
  image = dir + "/disc.iso";
  if (CDExtractionInitLibrary(1, 1) < 0) return 1;

  IdleConnections();
  Flood();
  ClaimedReply();
  Trickle();
  Guessing("one address, 32 connections", 1, 32, seconds, false);
  Guessing("32 addresses, one connection each", 32, 1, seconds, false);
  Guessing("32 addresses, one connection each, the user logged in before", 32, 1, seconds, true);
  DescriptorLimit();
  ProcessLimit();

  CDExtractionCleanupLibrary();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
