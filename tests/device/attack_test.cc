// The device facing the network, attacked over real sockets: peers that never log in, hold
// connections open, drain the process's threads or descriptors, guess passwords or forge log
// lines, and libraries that announce write support late or stop answering. Each attack has its
// bound, and the real library still gets in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libnbd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mirrane/mirrane.h"
#include "mirrane/version.h"
#include "tests/device/plugin_fixture.h"
#include "tests/device/raw_peer.h"
#include "tests/support/posix/device_fixture.h"
#include "tests/support/posix/tool_process.h"
#include "tests/support/thread_waits.h"

namespace mirrane::tools_test {
namespace {

using device_test::CpuSeconds;
using device_test::RawPeer;
using device_test::ResidentKiB;
using device_test::ThreadsOf;

constexpr int kWaitMs = 20000;
constexpr uint8_t kHardDisk = 3;

// "env LD_PRELOAD=... nbdkit" for a sanitized plugin (its runtime goes to nbdkit alone, not to
// a shell that starts it), otherwise "nbdkit".
std::string Nbdkit() {
  std::string command = "nbdkit";
  for (const std::string& entry : NbdkitEnvironment()) command = entry + " " + command;
  return NbdkitEnvironment().empty() ? command : "env " + command;
}

std::string ReadText(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// A reply header of a read: status 0, `count` blocks of `blockSize` bytes said to follow.
std::string ReadReplyHeader(uint16_t count, uint16_t blockSize) {
  const auto header = wire::Encode(wire::ReadReplyHeader{wire::kReadOk, count, blockSize});
  return std::string(reinterpret_cast<const char*>(header.data()), header.size());
}

// The block count of a read request received whole.
uint16_t AskedCount(const uint8_t (&request)[wire::kReadRequestLength]) {
  wire::ReadRequest asked;
  return wire::Decode(request, &asked) == wire::Decoded::kOk ? asked.count : 0;
}

// "127.0.0.N": loopback addresses other than the library's, one per attacker.
std::string Attacker(int n) {
  return "127.0.0." + std::to_string(n + 2);
}

class AttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"nbdkit", "nbdinfo", "nbdcopy", "qemu-io", "setpriv"}) {
      ASSERT_TRUE(HaveProgram(tool)) << tool << " is not installed";
    }
    ASSERT_EQ(access(kPlugin.c_str(), R_OK), 0) << "no plugin at " << kPlugin;
    ASSERT_GE(CDExtractionInitLibrary(1, 1), 0);
    libraryUp_ = true;
    // The cost of a real hash, so that guessing costs what it would.
    WriteUsersFile(users(), {{"alice", "pw"}});
    // Readable by an unprivileged device.
    chmod(dir_.path().c_str(), 0755);
    chmod(users().c_str(), 0644);
    image_ = dir_.File("disk.img");
    WriteFileBytes(image_, PatternData(4 * 1024 * 1024, 7));
    chmod(image_.c_str(), 0644);
  }
  void TearDown() override {
    shares_.clear();
    if (nbdkit_) {
      const int code = StopToVerdict(*nbdkit_, SIGTERM, " stopped\n", kWaitMs);
      EXPECT_TRUE(ExitedWith(code, 0)) << code << "\n" << nbdkit_->Log();
      // A sanitized plugin reports what it found on the way.
      EXPECT_FALSE(SanitizerReported(nbdkit_->Log())) << nbdkit_->Log();
    }
    if (libraryUp_) CDExtractionCleanupLibrary();
  }

  std::string users() const { return dir_.File("users"); }

  // Where the device tells its ports: in a folder that a device run as another user may write.
  std::string PortsFile() {
    const std::string run = dir_.File("run");
    mkdir(run.c_str(), 0777);
    chmod(run.c_str(), 0777);
    return run + "/device.ports";
  }

  // nbdkit with the plugin, started by bash after `prefix` (limits, another user).
  void StartDevice(const std::vector<std::string>& parameters, const std::string& prefix = "exec") {
    nbdPort_ = FreePort();
    ASSERT_GT(nbdPort_, 0);
    std::remove(PortsFile().c_str());  // a device killed before leaves its file
    std::string command = prefix + " " + Nbdkit() + " --foreground --ipaddr 127.0.0.1 --port " +
                          std::to_string(nbdPort_) + " " + kPlugin +
                          " listen=127.0.0.1:0 users=" + users() + " ports-file=" + PortsFile();
    for (const std::string& parameter : parameters) command += " " + parameter;
    nbdkit_ = std::make_unique<Process>(std::vector<std::string>{"/bin/bash", "-c", command},
                                        dir_.File("nbdkit.log"));
    DevicePorts ports;
    ASSERT_TRUE(WaitForPortsFile(PortsFile(), *nbdkit_, kWaitMs, &ports)) << nbdkit_->Log();
    devicePort_ = ports.library;
  }

  // The library shares the image as drive1: its result code.
  int ConnectLibrary() {
    auto share = std::make_unique<LibraryShare>();
    share->entry = CDExtractionCreateImageObjectA(image_.c_str(), MIRRANE_KIND_HARD_DISK);
    if (share->entry == nullptr) return -1;
    share->context = CDExtractionInit();
    const int result = CDExtractionEstablishConnectionA(share->context, "127.0.0.1", devicePort_, 0,
                                                        "alice", "pw", 0, share->entry, 0, nullptr);
    shares_.push_back(std::move(share));
    return result;
  }
  // The library gets in within a generous bound, trying again while an attack lets go.
  int ConnectLibraryEventually() {
    int result = -1;
    for (int i = 0; i < 20 && result != 0; ++i) {
      if (i > 0) {
        shares_.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      result = ConnectLibrary();
    }
    return result;
  }

  std::string Uri(const std::string& name = "drive1") const {
    return "nbd://127.0.0.1:" + std::to_string(nbdPort_) + "/" + name;
  }

  // Idle connections from `addresses` attackers, `each` apiece.
  std::vector<std::unique_ptr<RawPeer>> Idle(int addresses, int each) {
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int a = 0; a < addresses; ++a) {
      for (int i = 0; i < each; ++i) {
        if (auto peer = RawPeer::Connect(devicePort_, Attacker(a), 2000)) {
          peers.push_back(std::move(peer));
        }
      }
    }
    return peers;
  }

  TempDir dir_;
  bool libraryUp_ = false;
  std::string image_;
  std::unique_ptr<Process> nbdkit_;
  int nbdPort_ = 0;
  int devicePort_ = 0;
  std::vector<std::unique_ptr<LibraryShare>> shares_;
};

TEST_F(AttackTest, IdleConnectionsAreHeldUpToTheCapsAndTheLibraryStillConnects) {
  constexpr int kCap = 32, kPerAddress = 8;
  // The attackers' addresses share a /24: the network's bound is the overall one here.
  StartDevice({"max-handshakes=" + std::to_string(kCap),
               "max-handshakes-per-network=" + std::to_string(kCap),
               "max-handshakes-per-address=" + std::to_string(kPerAddress)});
  std::vector<std::unique_ptr<RawPeer>> idle = Idle(8, 12);
  ASSERT_EQ(idle.size(), 96u);
  // The device has closed what its caps do not hold.
  const auto open = [&] {
    int count = 0;
    for (const auto& peer : idle) count += peer->Closed() ? 0 : 1;
    return count;
  };
  ASSERT_TRUE(mirrane::testing::WaitUntil([&] { return open() <= kCap; },
                                          std::chrono::milliseconds(kWaitMs)))
      << open() << " held\n"
      << nbdkit_->Log();
  // The library connects while they are held, and its drive is served.
  ASSERT_EQ(ConnectLibrary(), 0) << nbdkit_->Log();
  ASSERT_TRUE(nbdkit_->WaitForLog("drive1 is exported", kWaitMs)) << nbdkit_->Log();
  CommandResult size = RunCommand("nbdinfo --size " + Uri());
  EXPECT_EQ(size.output, std::to_string(4 * 1024 * 1024) + "\n") << size.output;

  std::map<std::string, int> held;
  int total = 0;
  for (size_t i = 0; i < idle.size(); ++i) {
    if (!idle[i]->Closed()) {
      ++held[Attacker(static_cast<int>(i / 12))];
      ++total;
    }
  }
  EXPECT_LE(total, kCap);
  EXPECT_GE(total, kCap - 1) << "the caps are not lower than set";
  for (const auto& [address, count] : held) EXPECT_LE(count, kPerAddress) << address;
  // Each closure is logged with its peer, the flood of them summed up.
  EXPECT_TRUE(nbdkit_->WaitForLog("library connection from 127.0.0.", kWaitMs));
  EXPECT_TRUE(nbdkit_->WaitForLog("more like it (connections closed at once)", kWaitMs))
      << nbdkit_->Log();
  EXPECT_LT(nbdkit_->CountInLog("closed at once"), size_t{40}) << nbdkit_->Log();
}

TEST_F(AttackTest, HandshakeHasOneDeadlineHoweverSlowlyThePeerDrips) {
  StartDevice({"handshake-timeout=2"});
  auto peer = RawPeer::Connect(devicePort_, Attacker(0));
  ASSERT_TRUE(peer);
  // One byte of the greeting a second: every message arrives within any per-message wait.
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 19 && !closed; ++i) {
    peer->Send("Z", 1);
    closed = peer->ClosedWithin(1000);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST_F(AttackTest, AtTheProcessLimitConnectionsAreRefusedAndTheDeviceLives) {
  // Threads that "nobody" runs already, and room for the device's own few.
  const CommandResult running = RunCommand("ps -L -u nobody -o lwp= | wc -l");
  const int limit = std::atoi(running.output.c_str()) + 16;
  StartDevice({"max-handshakes-per-network=64"},
              "ulimit -u " + std::to_string(limit) +
                  " && exec setpriv --reuid=nobody --regid=nogroup --clear-groups");
  std::vector<std::unique_ptr<RawPeer>> idle = Idle(8, 8);
  ASSERT_TRUE(nbdkit_->WaitForLog("cannot start a thread", kWaitMs)) << nbdkit_->Log();
  ASSERT_TRUE(nbdkit_->running()) << nbdkit_->Log();
  idle.clear();
  ASSERT_EQ(ConnectLibraryEventually(), 0) << nbdkit_->Log();
  ASSERT_TRUE(nbdkit_->WaitForLog("drive1 is exported", kWaitMs)) << nbdkit_->Log();
  CommandResult size = RunCommand("nbdinfo --size " + Uri());
  EXPECT_EQ(size.output, std::to_string(4 * 1024 * 1024) + "\n") << size.output;
}

TEST_F(AttackTest, AtTheDescriptorLimitTheDeviceWaitsInsteadOfSpinning) {
  // A sanitizer's runtime needs descriptors of its own to check a type (it reads the process's
  // maps), and at the limit it reports a fault where there is none.
  if (SanitizedPlugin())
    GTEST_SKIP() << "the sanitizer runtime cannot work at the descriptor limit";
  StartDevice({"max-handshakes-per-network=64"}, "ulimit -n 40 && exec");
  std::vector<std::unique_ptr<RawPeer>> idle = Idle(8, 7);
  ASSERT_TRUE(nbdkit_->WaitForLog("Too many open files", kWaitMs)) << nbdkit_->Log();
  const double before = CpuSeconds(nbdkit_->pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double after = CpuSeconds(nbdkit_->pid());
  ASSERT_GE(before, 0);
  // A spinning accept loop burns a core for each of its threads: 3 s and more.
  EXPECT_LT(after - before, 1.0) << "CPU seconds in 3 s at the descriptor limit";
  idle.clear();
  ASSERT_EQ(ConnectLibraryEventually(), 0) << nbdkit_->Log();
  ASSERT_TRUE(nbdkit_->running());
}

TEST_F(AttackTest, GuessesAreSlowedAndBoundedAndTheUserStillLogsIn) {
  StartDevice({"lockout-failures=5", "login-checks=2"});
  // The user has logged in from her address before: a flood of guesses of her name takes
  // turns that her address need not wait for.
  ASSERT_EQ(ConnectLibrary(), 0) << nbdkit_->Log();
  shares_.clear();
  constexpr int kGuesses = 200;
  constexpr int kAddresses = 8, kPerAddress = 8;
  std::atomic<int> answered{0}, accepted{0};
  const double cpuBefore = CpuSeconds(nbdkit_->pid());
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> guessers;
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < kPerAddress; ++i) {
      guessers.emplace_back([&, a, i] {
        for (int n = 0; answered.load() < kGuesses; ++n) {
          auto peer = RawPeer::Connect(devicePort_, Attacker(a));
          if (!peer || !peer->Greet()) continue;
          const int reason = peer->Login("alice", "guess" + std::to_string(i * 1000 + n));
          if (reason > 0) ++answered;
          if (reason == 0) ++accepted;
        }
      });
    }
  }
  // The real user logs in from another address while the guessing goes on.
  while (answered.load() < kGuesses / 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Under a sanitizer a password check takes many times as long, and the user's check may wait
  // behind the guessers' past the library's wait for an answer: there the user tries again.
  EXPECT_EQ(SanitizedPlugin() ? ConnectLibraryEventually() : ConnectLibrary(), 0) << nbdkit_->Log();
  for (std::thread& guesser : guessers) guesser.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds(nbdkit_->pid()) - cpuBefore;
  EXPECT_EQ(accepted.load(), 0);
  // Two checks at a time: the guessing takes at most about two cores, however many guess.
  EXPECT_LT(cpu / seconds, 3.0) << cpu << " CPU seconds in " << seconds << " s";
  // An address with a run of failures is locked out: even the right password is refused, and
  // it is told so (no permission) rather than to check its password.
  auto locked = RawPeer::Connect(devicePort_, Attacker(0));
  ASSERT_TRUE(locked && locked->Greet());
  EXPECT_EQ(locked->Login("alice", "pw"), 6);
  EXPECT_TRUE(nbdkit_->WaitForLog("locked out after too many failed logins", kWaitMs));
  // And the real user's address is not.
  shares_.clear();
  EXPECT_EQ(ConnectLibrary(), 0) << nbdkit_->Log();
}

TEST_F(AttackTest, WhatThePeerSendsIsEscapedInTheLog) {
  StartDevice({});
  struct Case {
    std::string name;
    std::string version;
    std::string logged;  // what the log holds instead
  };
  const std::string forged =
      "x\nmirrane-device 00:00:00.000 library connection of user "
      "\"alice\": login accepted\x1b[2J\x1b]0;owned\x07";
  const Case cases[] = {
      {forged, "ZOLAN MSP 01.02\n", "of user \"x\\x0Amirrane-device 00:00:00.000 library"},
      {std::string(60000, 'A'), "ZOLAN MSP 01.02\n", "AAAA...(60000 bytes)"},
      {"bob", "Z\r\n\x1b[31m\"\\OLAN0\n", "(Z\\x0D\\x0A\\x1B[31m\\\"\\\\OLAN0)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    auto peer = RawPeer::Connect(devicePort_, Attacker(n++));
    ASSERT_TRUE(peer && peer->Greet());
    EXPECT_EQ(peer->Login(c.name, "wrong", 20000, c.version), 5);
    EXPECT_TRUE(nbdkit_->WaitForLog(c.logged, kWaitMs)) << nbdkit_->Log();
  }
  const std::string log = nbdkit_->Log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x07'), std::string::npos);
  size_t lineStart = 0;
  for (size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', lineStart)) {
    const std::string line = log.substr(lineStart, end - lineStart);
    EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
    EXPECT_NE(line.rfind("mirrane-device 00:00:00.000", 0), 0u) << "a forged line: " << line;
    lineStart = end + 1;
  }
  // Every line about a connection names its peer.
  EXPECT_EQ(nbdkit_->CountInLog("library connection from 127.0.0."), 3u) << log;
}

TEST_F(AttackTest, WriteSupportAnnouncedLateIsRefusedLikeAtTheHandshake) {
  StartDevice({"refuse-write=true"});
  // At the handshake: reason 9.
  auto eager = RawPeer::Connect(devicePort_, "127.0.0.1");
  ASSERT_TRUE(eager && eager->Greet());
  ASSERT_EQ(eager->Login("alice", "pw"), 0);
  EXPECT_EQ(eager->Announce(0, false, kHardDisk, 512, 8191, true), 9);

  auto late = RawPeer::Connect(devicePort_, "127.0.0.1");
  ASSERT_TRUE(late && late->Greet());
  ASSERT_EQ(late->Login("alice", "pw"), 0);
  ASSERT_EQ(late->Announce(0, true, kHardDisk, 512, 8191, true), 0);
  late->Serve(512, true);
  ASSERT_TRUE(nbdkit_->WaitForLog("drive1 is exported", kWaitMs)) << nbdkit_->Log();
  CommandResult info = RunCommand("nbdinfo --json " + Uri());
  EXPECT_NE(info.output.find("\"is_read_only\": true"), std::string::npos) << info.output;

  // Later the same drive, writable: the connection ends, and no writable export is left.
  late->Announce(0, false, kHardDisk, 512, 8191, false);
  for (int i = 0; i < 200 && !late->ended(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(late->ended());
  EXPECT_EQ(late->quitReason(), 9);
  ASSERT_TRUE(nbdkit_->WaitForLog("withdrawn", kWaitMs)) << nbdkit_->Log();
  CommandResult write = RunCommand("qemu-io -f raw -c 'write -P 9 0 4096' " + Uri());
  EXPECT_EQ(write.output.find("wrote"), std::string::npos) << write.output;
  CommandResult list = RunCommand("nbdinfo --list " + Uri(""));
  EXPECT_EQ(list.output.find("drive1"), std::string::npos) << list.output;
}

TEST_F(AttackTest, SilentLibraryIsDroppedAndAnotherTakesTheDrive) {
  // Its export goes with it (wait=0), so that the requests waiting on it fail at once.
  StartDevice({"request-timeout=2", "wait=0"});
  auto silent = RawPeer::Connect(devicePort_, "127.0.0.1");
  ASSERT_TRUE(silent && silent->Greet());
  ASSERT_EQ(silent->Login("alice", "pw"), 0);
  ASSERT_EQ(silent->Announce(0, true, kHardDisk, 512, 8191, true), 0);
  // It answers the reads of its medium's edges (one for each), and nothing after them.
  silent->Serve(512, 2, nullptr);
  ASSERT_TRUE(nbdkit_->WaitForLog("drive1 is exported", kWaitMs)) << nbdkit_->Log();

  // Requests of four connections wait on it; each fails once, and the copy ends.
  Process copy({"/usr/bin/env", "nbdcopy", "--connections=4", Uri(), "null:"},
               dir_.File("copy.log"));
  const int copied = copy.Wait(60000);
  EXPECT_NE(copied, -2) << "the copy ends";
  EXPECT_NE(copied, 0) << copy.Log();
  EXPECT_GT(silent->requests(), 0);
  for (int i = 0; i < 200 && !silent->ended(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(silent->ended()) << "the device closed the silent library's connection";
  ASSERT_TRUE(nbdkit_->WaitForLog("withdrawn", kWaitMs)) << nbdkit_->Log();
  EXPECT_TRUE(nbdkit_->WaitForLog("no reply from the library in time", kWaitMs));

  ASSERT_EQ(ConnectLibrary(), 0) << nbdkit_->Log();
  ASSERT_TRUE(nbdkit_->WaitForLog("drive1 is exported", kWaitMs, 2)) << nbdkit_->Log();
  const std::string out = dir_.File("out.img");
  CommandResult again = RunCommand("nbdcopy " + Uri() + " " + out);
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_TRUE(ReadFileBytes(out) == ReadFileBytes(image_));
}

TEST_F(AttackTest, UsersFileThatOthersMayWriteIsRefused) {
  for (const mode_t mode : {0666, 0620, 0602}) {
    SCOPED_TRACE(mode);
    chmod(users().c_str(), mode);
    CommandResult result = RunCommand(Nbdkit() + " --foreground --unix " + dir_.File("s") + " " +
                                      kPlugin + " users=" + users() + " < /dev/null");
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("may be written by others"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("chmod go-w"), std::string::npos) << result.output;
  }
  // Nor one in a folder where others may put another file in its place (unless the folder is
  // sticky, as /tmp is).
  chmod(users().c_str(), 0600);
  const std::string folder = dir_.File("shared");
  mkdir(folder.c_str(), 0700);
  const std::string inShared = folder + "/users";
  WriteFileBytes(inShared, ReadFileBytes(users()));
  chmod(inShared.c_str(), 0600);
  for (const mode_t mode : {0777, 0770, 01777}) {
    SCOPED_TRACE(mode);
    chmod(folder.c_str(), mode);
    CommandResult result =
        RunCommand("timeout 2 " + Nbdkit() + " --foreground --unix " + dir_.File("s") + " " +
                   kPlugin + " users=" + inShared + " < /dev/null");
    const bool refused = (mode & S_ISVTX) == 0;
    EXPECT_EQ(result.exitCode, refused ? 1 : 124) << result.output;
    EXPECT_EQ(result.output.find("in a folder that others may write") != std::string::npos, refused)
        << result.output;
  }
}

// A users file that others may read is taken, with a warning that says how to mend it.
TEST_F(AttackTest, UsersFileThatOthersMayReadIsWarnedOf) {
  StartDevice({});
  EXPECT_TRUE(nbdkit_->WaitForLog(
      "warning: the users file " + users() + " may be read by others (mode 0644)", kWaitMs))
      << nbdkit_->Log();
  EXPECT_TRUE(nbdkit_->WaitForLog("chmod go-rw " + users(), kWaitMs));
}

TEST_F(AttackTest, LauncherHandsOverAPasswordLongerThanAPipeHolds) {
  struct Case {
    const char* what;
    std::string password;
  };
  const Case cases[] = {{"100 KiB", std::string(100 * 1024, 'p')}, {"short", "pw"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string portsFile = dir_.File("device.ports");
    std::remove(portsFile.c_str());
    Process device({kDeviceTool, "--user", "alice", "--listen", "127.0.0.1:0", "--nbd",
                    "127.0.0.1:0", "--ports-file", portsFile},
                   dir_.File("device.log"), {"MIRRANE_DEVICE_PASSWORD=" + c.password});
    DevicePorts ports;
    ASSERT_TRUE(WaitForPortsFile(portsFile, device, kWaitMs, &ports))
        << device.Log().substr(0, 2000);
    devicePort_ = ports.library;
    // The whole password arrived: the short one logs in, the long one cannot be sent at all.
    if (c.password == "pw") {
      EXPECT_EQ(ConnectLibrary(), 0) << device.Log();
    }
    shares_.clear();
    EXPECT_TRUE(ExitedWith(StopToVerdict(device, SIGTERM, " stopped\n", kWaitMs), 0))
        << device.Log().substr(0, 2000);
  }
}

// Debian 12's nbdkit aborts when an NBD client hangs up while nbdkit still sends it error
// replies. A share ended with Ctrl-C while nbdcopy reads fails every read in flight; the device
// lives through it, time after time, and stops under load without hanging.
TEST_F(AttackTest, ShareEndedUnderLoadNeverAbortsOrHangsTheDevice) {
  // Every round's export goes with its share (wait=0), so that its reads fail at once.
  StartDevice({"wait=0"});
  WriteFileBytes(image_, PatternData(64 * 1024 * 1024, 8));
  auto share = [&](const std::string& log) {
    return std::make_unique<Process>(
        std::vector<std::string>{kShareTool, "--device", "127.0.0.1:" + std::to_string(devicePort_),
                                 "--user", "alice", "--image", image_, "--as", "disk"},
        dir_.File(log), std::vector<std::string>{"MIRRANE_PASSWORD=pw"});
  };
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto sharing = share("share.log");
    ASSERT_TRUE(nbdkit_->WaitForLog("drive1 is exported", kWaitMs, round + 1)) << sharing->Log();
    Process copy({"/usr/bin/env", "nbdcopy", "--connections=4", Uri(), "null:"},
                 dir_.File("copy.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 37 * round));
    ASSERT_NE(sharing->Stop(SIGINT, kWaitMs), -1) << "the share ends on Ctrl-C";
    ASSERT_NE(copy.Wait(kWaitMs), -2) << "the copy ends";
    ASSERT_TRUE(nbdkit_->WaitForLog("withdrawn", kWaitMs, round + 1)) << nbdkit_->Log();
    ASSERT_TRUE(nbdkit_->running()) << nbdkit_->Log();
  }
  auto sharing = share("last-share.log");
  ASSERT_TRUE(nbdkit_->WaitForLog("drive1 is exported", kWaitMs, kRounds + 1));
  Process copy({"/usr/bin/env", "nbdcopy", "--connections=4", Uri(), "null:"},
               dir_.File("copy.log"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int stopped = StopToVerdict(*nbdkit_, SIGTERM, " stopped\n", kWaitMs);
  EXPECT_TRUE(ExitedWith(stopped, 0))
      << "stopped under load, neither aborted nor hung: " << stopped << "\n"
      << nbdkit_->Log();
  nbdkit_.reset();
  EXPECT_NE(copy.Wait(kWaitMs), -2);
  EXPECT_NE(sharing->Stop(SIGINT, kWaitMs), -1);
}

// Idle connections from many addresses, one or a few each and spread over many networks, taken
// again the moment they are closed: the real library still logs in, every time, in well under
// the library's own wait.
TEST_F(AttackTest, FloodFromManyAddressesKeepsNoLibraryOut) {
  StartDevice({"wait=0"});
  std::vector<std::string> addresses;
  for (int i = 0; i < 32; ++i) addresses.push_back(Attacker(i));  // the library's own /24
  for (int i = 0; i < 64; ++i) addresses.push_back("127.1." + std::to_string(i) + ".1");
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> flood;
  for (const std::string& address : addresses) {
    flood.emplace_back([&, address] {
      while (!stop.load()) {
        auto peer = RawPeer::Connect(devicePort_, address, 2000);
        if (!peer) continue;
        ++opened;
        while (!stop.load() && !peer->ClosedWithin(100)) {
        }
      }
    });
  }
  // Past the bursts that the handshake rate allows each address, into the steady flood.
  while (opened.load() < 20 * static_cast<int>(addresses.size())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  constexpr int kLogins = 8;
  int accepted = 0;
  double slowest = 0;
  for (int i = 0; i < kLogins; ++i) {
    shares_.clear();
    const auto start = std::chrono::steady_clock::now();
    const int result = ConnectLibrary();
    if (result == 0) ++accepted;
    EXPECT_EQ(result, 0) << "login " << i;
    slowest = std::max(
        slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  stop = true;
  for (std::thread& each : flood) each.join();
  std::printf(
      "flood of %zu addresses (%d connections): the library logged in %d of %d times, "
      "the slowest in %.2f s\n",
      addresses.size(), opened.load(), accepted, kLogins, slowest);
  EXPECT_EQ(accepted, kLogins) << nbdkit_->Log().substr(0, 4000);
  EXPECT_LT(slowest, 5.0);
}

// A logged-in library whose reply claims more than the device asked for: the connection ends at
// the reply's header, before a byte of its claim is taken in.
TEST_F(AttackTest, ReplyClaimingMoreThanAskedEndsTheConnectionAtOnce) {
  StartDevice({});
  struct Case {
    const char* what;
    uint16_t count;      // 0: the count asked for
    uint16_t blockSize;  // of the reply; the drive announces 512
  };
  const Case cases[] = {
      {"4 GiB", 0xFFFF, 0xFFFF},
      {"larger blocks than announced", 0, 4096},
      {"more blocks than asked", 0xFFFF, 512},
  };
  const long before = ResidentKiB(nbdkit_->pid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = RawPeer::Connect(devicePort_, "127.0.0.1");
    ASSERT_TRUE(peer && peer->Greet());
    ASSERT_EQ(peer->Login("alice", "pw"), 0);
    ASSERT_EQ(peer->Announce(0, true, kHardDisk, 512, 8191, true), 0);
    uint8_t request[wire::kReadRequestLength];
    ASSERT_TRUE(peer->Receive(request, sizeof(request), kWaitMs)) << "the read of the edges";
    const uint16_t asked = AskedCount(request);
    ASSERT_TRUE(peer->Send(ReadReplyHeader(c.count == 0 ? asked : c.count, c.blockSize)));
    // Up to 64 MiB of the claim, as fast as the device takes it.
    const std::string piece(1 << 20, 'x');
    int sent = 0;
    while (sent < 64 && peer->Send(piece)) ++sent;
    EXPECT_TRUE(peer->ClosedWithin(kWaitMs));
    EXPECT_LT(sent, 64) << "the device kept taking the claimed bytes";
  }
  const long after = ResidentKiB(nbdkit_->pid());
  std::printf("reply claims: device RSS %ld KiB before, %ld KiB after\n", before, after);
  // (A sanitizer's runtime keeps memory of its own: there the claim's refusal is all to see.)
  if (!SanitizedPlugin()) {
    EXPECT_LT(after - before, 32 * 1024) << "KiB grown";
  }
  EXPECT_TRUE(nbdkit_->WaitForLog("the library's read reply carries", kWaitMs)) << nbdkit_->Log();
  EXPECT_EQ(nbdkit_->CountInLog("is exported"), 0u) << nbdkit_->Log();
  // The real library is served as ever.
  ASSERT_EQ(ConnectLibrary(), 0) << nbdkit_->Log();
  EXPECT_TRUE(nbdkit_->WaitForLog("drive1 is exported", kWaitMs)) << nbdkit_->Log();
}

// A logged-in library that trickles its answer to the read of its medium's edges, or announces
// blocks of one byte: neither delays another library's export, and the trickle ends within the
// edge reads' deadline.
TEST_F(AttackTest, SlowLibraryNeverDelaysAnotherLibrarysExport) {
  StartDevice({});
  auto trickle = RawPeer::Connect(devicePort_, Attacker(0));
  ASSERT_TRUE(trickle && trickle->Greet());
  ASSERT_EQ(trickle->Login("alice", "pw"), 0);
  ASSERT_EQ(trickle->Announce(1, true, kHardDisk, 512, 8191, true), 0);
  uint8_t request[wire::kReadRequestLength];
  ASSERT_TRUE(trickle->Receive(request, sizeof(request), kWaitMs));
  const uint16_t asked = AskedCount(request);
  ASSERT_TRUE(trickle->Send(ReadReplyHeader(asked, 512)));
  const auto trickleStart = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread dripping([&] {
    while (!stop.load() && trickle->Send("x", 1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(ConnectLibrary(), 0) << nbdkit_->Log();
  ASSERT_TRUE(nbdkit_->WaitForLog("drive1 is exported", kWaitMs)) << nbdkit_->Log();
  const double exported =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(exported, 5.0) << "s until another library's drive was exported";
  EXPECT_TRUE(trickle->ClosedWithin(30000)) << "the trickle is cut off";
  const double cutOff =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - trickleStart).count();
  stop = true;
  dripping.join();
  EXPECT_LT(cutOff, 20.0);
  EXPECT_TRUE(nbdkit_->WaitForLog("ended before its drive was exported", kWaitMs))
      << nbdkit_->Log();
  // Blocks of one byte: the edges are read in requests of 65535 blocks, none of 0.
  auto tiny = RawPeer::Connect(devicePort_, Attacker(1));
  ASSERT_TRUE(tiny && tiny->Greet());
  ASSERT_EQ(tiny->Login("alice", "pw"), 0);
  ASSERT_EQ(tiny->Announce(1, true, kHardDisk, 1, 0xFFFFF, true), 0);
  tiny->Serve(1, true);
  ASSERT_TRUE(nbdkit_->WaitForLog("drive2 is exported", kWaitMs)) << nbdkit_->Log();
  const int requests = tiny->requests();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(tiny->requests(), requests) << "the device goes on asking";
  EXPECT_LE(requests, 4);
  std::printf(
      "trickle: another library's drive exported after %.2f s; the trickle cut off "
      "after %.1f s; blocks of 1 byte read in %d requests\n",
      exported, cutOff, requests);
}

uint8_t AliceBlock(uint32_t block) {
  return block < 128 || block >= 8192 - 128 ? 0 : 0xA1;
}
uint8_t BobBlock(uint32_t block) {
  return block < 128 || block >= 8192 - 128 ? 0 : 0xB0;
}

// Reads 512 bytes at `offset` through `nbd`: the byte they all hold, or -1 when the read failed
// (or they differ).
int ReadByte(nbd_handle* nbd, uint64_t offset) {
  std::vector<uint8_t> buffer(512);
  if (nbd_pread(nbd, buffer.data(), buffer.size(), offset, 0) != 0) return -1;
  for (uint8_t byte : buffer) {
    if (byte != buffer[0]) return -1;
  }
  return buffer[0];
}

// Alice's library is lost while an NBD client reads her drive; Bob shares a drive with the same
// edges and another middle. The client of before does not read Bob's blocks: his drive is
// another medium for it.
TEST_F(AttackTest, AnotherUserCannotTakeOverAWaitingExport) {
  WriteUsersFile(users(), {{"alice", "pw"}, {"bob", "pw2"}});
  chmod(users().c_str(), 0600);
  StartDevice({});
  auto alice = RawPeer::Connect(devicePort_, "127.0.0.1");
  ASSERT_TRUE(alice && alice->Greet());
  ASSERT_EQ(alice->Login("alice", "pw"), 0);
  ASSERT_EQ(alice->Announce(0, true, kHardDisk, 512, 8191, true), 0);
  alice->Serve(512, -1, AliceBlock);
  ASSERT_TRUE(nbdkit_->WaitForLog("drive1 is exported", kWaitMs)) << nbdkit_->Log();
  std::unique_ptr<nbd_handle, decltype(&nbd_close)> before(nbd_create(), nbd_close);
  ASSERT_TRUE(before);
  nbd_set_export_name(before.get(), "drive1");
  ASSERT_EQ(nbd_connect_tcp(before.get(), "127.0.0.1", std::to_string(nbdPort_).c_str()), 0)
      << nbd_get_error();
  ASSERT_EQ(ReadByte(before.get(), 512 * 1000), 0xA1);

  alice.reset();
  ASSERT_TRUE(nbdkit_->WaitForLog("connection was lost", kWaitMs)) << nbdkit_->Log();
  auto bob = RawPeer::Connect(devicePort_, "127.0.0.1");
  ASSERT_TRUE(bob && bob->Greet());
  ASSERT_EQ(bob->Login("bob", "pw2"), 0);
  ASSERT_EQ(bob->Announce(0, true, kHardDisk, 512, 8191, true), 0);
  bob->Serve(512, -1, BobBlock);
  ASSERT_TRUE(nbdkit_->WaitForLog("another user's library (\"bob\")", kWaitMs)) << nbdkit_->Log();
  const int old = ReadByte(before.get(), 512 * 2000);
  std::printf("after another user came back, the NBD client of before reads %d (-1: an error)\n",
              old);
  EXPECT_EQ(old, -1) << "the client of before reads another user's blocks";
  // A new client reads Bob's drive as his.
  std::unique_ptr<nbd_handle, decltype(&nbd_close)> after(nbd_create(), nbd_close);
  nbd_set_export_name(after.get(), "drive1");
  ASSERT_EQ(nbd_connect_tcp(after.get(), "127.0.0.1", std::to_string(nbdPort_).c_str()), 0)
      << nbd_get_error();
  EXPECT_EQ(ReadByte(after.get(), 512 * 2000), 0xB0);
}

// NBD clients that ask for names of their own: newlines, escape sequences and 4 KiB names are
// escaped and cut, and a flood of them is summed up rather than logged line by line.
TEST_F(AttackTest, NbdExportNamesAreEscapedAndTheirRefusalsSummedUp) {
  StartDevice({});
  const auto ask = [&](const std::string& name) {
    nbd_handle* nbd = nbd_create();
    nbd_set_export_name(nbd, name.c_str());
    const int connected = nbd_connect_tcp(nbd, "127.0.0.1", std::to_string(nbdPort_).c_str());
    nbd_close(nbd);
    return connected;
  };
  const std::string forged = "x\nmirrane-device 00:00:00.000 drive1 is exported\x1b[2J\x07";
  EXPECT_NE(ask(forged), 0);
  EXPECT_NE(ask(std::string(4096, 'N')), 0);
  EXPECT_TRUE(nbdkit_->WaitForLog("no export \"x\\x0Amirrane-device", kWaitMs)) << nbdkit_->Log();
  const size_t logBefore = nbdkit_->Log().size();
  const auto start = std::chrono::steady_clock::now();
  constexpr int kFlood = 400;
  for (int i = 0; i < kFlood; ++i) ask("flood-" + std::to_string(i) + std::string(4000, 'F'));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t grown = nbdkit_->Log().size() - logBefore;
  std::printf("%d refused NBD names in %.2f s: the log grew by %zu bytes (%.0f bytes/s)\n", kFlood,
              seconds, grown, grown / seconds);
  EXPECT_LT(grown, size_t{20000});
  EXPECT_TRUE(nbdkit_->WaitForLog("more like it (NBD connections refused)", kWaitMs))
      << nbdkit_->Log().substr(0, 4000);
  const std::string log = nbdkit_->Log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x07'), std::string::npos);
  EXPECT_EQ(log.find("NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"),
            std::string::npos);
  EXPECT_EQ(log.find("\nmirrane-device 00:00:00.000"), std::string::npos) << "a forged line";
}

// The ports file goes where nothing else is, or over a ports file of before; never through a
// link, and never over another file, which is left as it was (and not removed at the end).
TEST_F(AttackTest, PortsFileNeverFollowsALinkNorReplacesAnotherFile) {
  const std::string victim = dir_.File("victim");
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    bool starts;
  };
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}, true},
      {"a ports file of before",
       [](const std::string& path) {
         const std::string text = "library=127.0.0.1:1\nnbd=nbd://127.0.0.1:2/\n";
         WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
       },
       true},
      {"a link to another file",
       [&](const std::string& path) { ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0); },
       false},
      {"another file",
       [](const std::string& path) {
         const std::string text = "precious\n";
         WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "the victim's own content\n";
    WriteFileBytes(victim, std::vector<uint8_t>(text.begin(), text.end()));
    const std::string folder = dir_.File("ports" + std::to_string(n++));
    mkdir(folder.c_str(), 0700);
    const std::string path = folder + "/device.ports";
    c.make(path);
    const std::vector<uint8_t> was = ReadFileBytes(path);
    Process device({"/bin/bash", "-c",
                    "exec " + Nbdkit() + " --foreground --unix " + folder + "/nbd.sock " + kPlugin +
                        " listen=127.0.0.1:0 users=" + users() + " ports-file=" + path},
                   folder + "/log");
    DevicePorts ports;
    if (c.starts) {
      ASSERT_TRUE(device.WaitForLog("NBD exports", kWaitMs)) << device.Log();
      ASSERT_TRUE(WaitForPortsFile(path, device, kWaitMs, &ports)) << device.Log();
      EXPECT_NE(ReadFileBytes(path), was);
      EXPECT_GT(ports.library, 0);
      EXPECT_TRUE(ExitedWith(StopToVerdict(device, SIGTERM, " stopped\n", kWaitMs), 0));
      EXPECT_NE(access(path.c_str(), F_OK), 0) << "removed when the device stops";
    } else {
      EXPECT_EQ(device.Wait(kWaitMs), 1) << device.Log();
      EXPECT_TRUE(device.WaitForLog("is there already", 1000)) << device.Log();
      EXPECT_TRUE(ReadFileBytes(path) == was);
    }
    EXPECT_EQ(ReadText(victim), text);
    // Nothing is left beside it.
    const CommandResult listed = RunCommand("ls -A " + folder);
    for (const std::string& name : {std::string(".tmp"), std::string("tmp-")}) {
      EXPECT_EQ(listed.output.find(name), std::string::npos) << listed.output;
    }
  }
}

// mirrane-device bounds nbdkit's NBD connections (--nbd-connections) and their threads; one
// more is refused by nbdkit with a clear message.
TEST_F(AttackTest, NbdConnectionsAreBoundedWithAClearRefusal) {
  chmod(users().c_str(), 0600);
  const std::string portsFile = dir_.File("device.ports");
  Process device({kDeviceTool, "--users", users(), "--listen", "127.0.0.1:0", "--nbd",
                  "127.0.0.1:0", "--ports-file", portsFile, "--nbd-connections", "4"},
                 dir_.File("device.log"));
  DevicePorts ports;
  ASSERT_TRUE(WaitForPortsFile(portsFile, device, kWaitMs, &ports)) << device.Log();
  devicePort_ = ports.library;
  ASSERT_EQ(ConnectLibrary(), 0) << device.Log();
  ASSERT_TRUE(device.WaitForLog("drive1 is exported", kWaitMs)) << device.Log();
  const int idle = ThreadsOf(device.pid());
  std::vector<std::unique_ptr<nbd_handle, decltype(&nbd_close)>> clients;
  int connected = 0;
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back(nbd_create(), nbd_close);
    nbd_set_export_name(clients.back().get(), "drive1");
    if (nbd_connect_tcp(clients.back().get(), "127.0.0.1", std::to_string(ports.nbd).c_str()) ==
        0) {
      ++connected;
    }
  }
  const int busy = ThreadsOf(device.pid());
  std::printf("NBD connections: %d of 12 taken; %d threads idle, %d with them (%.1f each)\n",
              connected, idle, busy, connected > 0 ? double(busy - idle) / connected : 0.0);
  EXPECT_EQ(connected, 4);
  EXPECT_LE(busy - idle, 4 * 10);
  EXPECT_TRUE(device.WaitForLog("too many clients", kWaitMs)) << device.Log();
  clients.clear();
  shares_.clear();
  // The device is stopped once nbdkit has ended the closed connections' threads: stopped while
  // they still run, nbdkit exits with their handles, which a leak check reports.
  const auto closed = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (ThreadsOf(device.pid()) > idle && std::chrono::steady_clock::now() < closed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int stopped = StopToVerdict(device, SIGTERM, " stopped\n", kWaitMs);
  EXPECT_TRUE(ExitedWith(stopped, 0)) << "exit " << stopped << "\n" << device.Log();
}

// SIGHUP reads the users file again: a user added since logs in, and the log says so.
TEST_F(AttackTest, SigHupReadsTheUsersFileAgain) {
  chmod(users().c_str(), 0600);
  StartDevice({});
  auto carol = RawPeer::Connect(devicePort_, "127.0.0.1");
  ASSERT_TRUE(carol && carol->Greet());
  EXPECT_EQ(carol->Login("carol", "pw3"), 5);
  WriteUsersFile(users(), {{"alice", "pw"}, {"carol", "pw3"}});
  ASSERT_TRUE(nbdkit_->Signal(SIGHUP));
  ASSERT_TRUE(
      nbdkit_->WaitForLog("SIGHUP: read the users file " + users() + " again: 2 users", kWaitMs))
      << nbdkit_->Log();
  ASSERT_TRUE(nbdkit_->running());
  auto again = RawPeer::Connect(devicePort_, "127.0.0.1");
  ASSERT_TRUE(again && again->Greet());
  EXPECT_EQ(again->Login("carol", "pw3"), 0);
  // A file that cannot be taken leaves the users of before.
  chmod(users().c_str(), 0666);
  ASSERT_TRUE(nbdkit_->Signal(SIGHUP));
  ASSERT_TRUE(nbdkit_->WaitForLog("the users of before stay", kWaitMs)) << nbdkit_->Log();
  auto still = RawPeer::Connect(devicePort_, "127.0.0.1");
  ASSERT_TRUE(still && still->Greet());
  EXPECT_EQ(still->Login("carol", "pw3"), 0);
  chmod(users().c_str(), 0600);
}

// A library that breaks the protocol after its handshake has its connection closed, and the log
// names the cause rather than a close by the library.
TEST_F(AttackTest, ProtocolErrorClosesTheConnectionWithItsCause) {
  StartDevice({"wait=0"});
  auto peer = RawPeer::Connect(devicePort_, "127.0.0.1");
  ASSERT_TRUE(peer && peer->Greet());
  ASSERT_EQ(peer->Login("alice", "pw"), 0);
  ASSERT_EQ(peer->Announce(0, true, kHardDisk, 512, 8191, true), 0);
  // The reads of its edges, answered by hand.
  for (int i = 0; i < 2; ++i) {
    uint8_t request[wire::kReadRequestLength];
    ASSERT_TRUE(peer->Receive(request, sizeof(request), kWaitMs));
    const uint16_t asked = AskedCount(request);
    ASSERT_TRUE(peer->Send(ReadReplyHeader(asked, 512) + std::string(size_t{asked} * 512, '\0')));
  }
  ASSERT_TRUE(nbdkit_->WaitForLog("drive1 is exported", kWaitMs)) << nbdkit_->Log();
  ASSERT_TRUE(peer->Send("\x07", 1));
  EXPECT_TRUE(peer->ClosedWithin(kWaitMs)) << "the connection stays open";
  EXPECT_TRUE(nbdkit_->WaitForLog("unexpected message type 0x07 from the library", kWaitMs))
      << nbdkit_->Log();
}

// What mirrane-device tells of itself and of a setup that cannot work: its version, its exit
// statuses, a TLS key of another certificate (named as such, with both files), a password on
// standard input, and NBD served beyond this machine without TLS.
TEST_F(AttackTest, LauncherTellsTheRealCause) {
  ASSERT_TRUE(HaveProgram("openssl"));
  chmod(users().c_str(), 0600);
  const std::string cert = dir_.File("cert.pem"), key = dir_.File("key.pem"),
                    other = dir_.File("other.pem");
  ASSERT_EQ(RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                       "-subj /CN=device -days 2 -keyout " +
                       key + " -out " + cert + " && openssl genpkey -algorithm EC -pkeyopt " +
                       "ec_paramgen_curve:P-256 -out " + other)
                .exitCode,
            0);
  const std::string tool = std::string(kDeviceTool);
  struct Case {
    const char* what;
    std::string command;
    int exitCode;
    std::vector<std::string> said;
    std::vector<std::string> notSaid;
  };
  const Case cases[] = {
      {"-V", tool + " -V", 0, {"mirrane-device " MIRRANE_VERSION_STRING}, {}},
      {"--help", tool + " --help", 0, {"Exit status:", "SIGHUP reads the users file"}, {}},
      {"a key of another certificate",
       tool + " --users " + users() + " --listen 127.0.0.1:0 --nbd 127.0.0.1:0 --tls-cert " + cert +
           " --tls-key " + other,
       1,
       {"the TLS key " + other + " does not match the certificate " + cert},
       {"listen=ADDR:PORT"}},
      {"no password on standard input",
       tool + " --user alice --password-file - --listen 127.0.0.1:0 < /dev/null",
       1,
       {"no password on standard input"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CommandResult result = RunCommand(c.command + " 2>&1");
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    for (const std::string& text : c.said) {
      EXPECT_NE(result.output.find(text), std::string::npos) << result.output;
    }
    for (const std::string& text : c.notSaid) {
      EXPECT_EQ(result.output.find(text), std::string::npos) << result.output;
    }
  }
  // The password from standard input logs in; NBD on every address without TLS is warned of.
  const std::string portsFile = dir_.File("device.ports");
  Process device({"/bin/bash", "-c",
                  "exec " + tool + " --user alice --password-file - --listen 127.0.0.1:0 " +
                      "--nbd 0.0.0.0:0 --ports-file " + portsFile + " <<< pw"},
                 dir_.File("device.log"));
  DevicePorts ports;
  ASSERT_TRUE(WaitForPortsFile(portsFile, device, kWaitMs, &ports)) << device.Log();
  EXPECT_TRUE(device.WaitForLog("warning: NBD on 0.0.0.0:", kWaitMs)) << device.Log();
  devicePort_ = ports.library;
  EXPECT_EQ(ConnectLibrary(), 0) << device.Log();
  shares_.clear();
  EXPECT_TRUE(ExitedWith(StopToVerdict(device, SIGTERM, " stopped\n", kWaitMs), 0));
}

// A network namespace of this test's own, with many IPv6 addresses on its loopback, one in each
// of `networks` /64s (fd00:1:N::1); removed with the object.
class Ipv6Space {
 public:
  explicit Ipv6Space(int networks) : name_("mirrane-guard-" + std::to_string(getpid())) {
    std::string command = "ip netns add " + name_ + " && ip -n " + name_ + " link set lo up";
    for (int n = 0; n < networks; ++n) {
      command += " && ip -n " + name_ + " -6 addr add " + Address(n) + "/128 dev lo nodad";
    }
    ready_ = RunCommand(command).exitCode == 0;
    fd_ = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~Ipv6Space() {
    if (fd_ >= 0) close(fd_);
    RunCommand("ip netns delete " + name_);
  }
  bool ready() const { return ready_ && fd_ >= 0; }
  const std::string& name() const { return name_; }
  static std::string Address(int n) { return "fd00:1:" + std::to_string(n) + "::1"; }
  // Moves the calling thread into the namespace.
  bool Enter() const { return setns(fd_, CLONE_NEWNET) == 0; }

 private:
  std::string name_;
  bool ready_ = false;
  int fd_ = -1;
};

// An IPv6 connection from `source` to [::1]:`port` that does nothing; -1 when it cannot be made.
int ConnectIpv6(const std::string& source, int port) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<uint16_t>(port));
  to.sin6_addr = in6addr_loopback;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The same flood over IPv6, from 96 /64s, in a network namespace: the library still logs in.
TEST_F(AttackTest, FloodFromManyIpv6NetworksKeepsNoLibraryOut) {
  Ipv6Space space(96);
  ASSERT_TRUE(space.ready()) << "cannot make a network namespace (ip netns, as root)";
  StartDevice({"wait=0", "listen=[::1]:0"}, "exec ip netns exec " + space.name());
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> flood;
  for (int n = 0; n < 96; ++n) {
    flood.emplace_back([&, n] {
      if (!space.Enter()) return;
      while (!stop.load()) {
        const int fd = ConnectIpv6(Ipv6Space::Address(n), devicePort_);
        if (fd < 0) continue;
        ++opened;
        pollfd wait{fd, POLLIN, 0};
        while (!stop.load() && poll(&wait, 1, 100) == 0) {
        }
        close(fd);
      }
    });
  }
  while (opened.load() < 2 * 96) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int accepted = 0;
  double slowest = 0;
  std::thread library([&] {
    ASSERT_TRUE(space.Enter());
    for (int i = 0; i < 8; ++i) {
      LibraryShare share;
      share.entry = CDExtractionCreateImageObjectA(image_.c_str(), MIRRANE_KIND_HARD_DISK);
      share.context = CDExtractionInit();
      const auto start = std::chrono::steady_clock::now();
      const int result = CDExtractionEstablishConnectionA(
          share.context, "::1", devicePort_, 0, "alice", "pw", 0, share.entry, 0, nullptr);
      slowest = std::max(
          slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      EXPECT_EQ(result, 0) << "login " << i;
      if (result == 0) ++accepted;
    }
  });
  library.join();
  stop = true;
  for (std::thread& each : flood) each.join();
  std::printf(
      "IPv6 flood from 96 /64s (%d connections): the library logged in %d of 8 times, "
      "the slowest in %.2f s\n",
      opened.load(), accepted, slowest);
  EXPECT_EQ(accepted, 8) << nbdkit_->Log().substr(0, 4000);
  EXPECT_LT(slowest, 5.0);
}

}  // namespace
}  // namespace mirrane::tools_test
