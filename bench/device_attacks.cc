// What attacks from the network cost the device (nbdkit with the plugin), and how long the real
// library then takes to connect: idle connections, password guessing from one address and from
// many, the descriptor limit and the process limit. Prints one line per attack.
//   device_attacks [SECONDS-OF-GUESSING]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "tests/device/raw_peer.h"

namespace {

using mirrane::device_test::CpuSeconds;
using mirrane::device_test::RawPeer;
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

int Threads(int pid) {
  const std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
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
  const int threads = Threads(device.pid);
  const double cpu = CpuOver(device.pid, 3);
  const double connect = LibraryConnects(device.port);
  std::printf(
      "idle connections: %zu opened from 8 addresses, %d held, %d device threads, "
      "%.2f CPU s in 3 s; the library connects in %.3f s\n",
      peers.size(), held, threads, cpu, connect);
}

void Guessing(const char* what, int addresses, int perAddress, int seconds) {
  Device device("exec", "");
  std::atomic<int> answered{0};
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
          if (peer->Login("alice", "guess" + std::to_string(i) + "-" + std::to_string(n)) == 5) {
            ++answered;
          }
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
      "guessing, %s: %d wrong guesses answered in %d s (%.1f a second), %.2f CPU s "
      "(%.2f per 100 guesses, %.2f cores); the library connects in %.3f s\n",
      what, guesses, seconds, guesses / static_cast<double>(seconds), cpu,
      guesses > 0 ? 100 * cpu / guesses : 0.0, cpu / seconds, connect);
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
  Guessing("one address, 32 connections", 1, 32, seconds);
  Guessing("32 addresses, one connection each", 32, 1, seconds);
  DescriptorLimit();
  ProcessLimit();

  CDExtractionCleanupLibrary();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
