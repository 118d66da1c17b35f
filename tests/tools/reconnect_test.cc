// Shares that outlive the network: mirrane-share and mirrane-device through connections that the
// device drops, that go silent (packets dropped with nftables inside a network namespace that the
// test makes), and shares that stop and start again, while NBD clients read the virtual drive and
// check every byte.
#include <gtest/gtest.h>
#include <libnbd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/posix/device_fixture.h"
#include "tests/support/posix/tool_process.h"
#include "tests/support/thread_waits.h"

namespace mirrane::tools_test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 20000;
// Long enough for the share's pause (10 s at most) and a new connection.
constexpr int kReturnMs = 40000;

// An NBD client on its own thread that reads the whole export over and over in `chunk`-byte
// reads and compares every byte with `expected`.
class Reader {
 public:
  Reader(std::string uri, const std::vector<uint8_t>* expected, size_t chunk = 64 * 1024)
      : uri_(std::move(uri)), expected_(expected), chunk_(chunk) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Reader() { Stop(); }

  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  uint64_t bytesRead() const { return bytes_.load(); }
  int passes() const { return passes_.load(); }
  int mismatches() const { return mismatches_.load(); }
  bool connected() const { return connected_.load(); }
  std::chrono::milliseconds longestRead() const {
    return std::chrono::milliseconds(longestMs_.load());
  }
  std::vector<std::string> errors() const {
    std::lock_guard<std::mutex> hold(lock_);
    return errors_;
  }
  // Waits until `more` bytes more than now have been read; false when that took too long.
  bool WaitForProgress(uint64_t more, int timeoutMs) const {
    const uint64_t target = bytes_.load() + more;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytes_.load() < target) {
      if (Clock::now() > end || done_.load()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Waits until the reader is connected and sleeps in its read, waiting for an answer.
  bool WaitUntilReadWaits(int timeoutMs) {
    return mirrane::testing::WaitUntil([this] { return connected_.load(); },
                                       std::chrono::milliseconds(timeoutMs)) &&
           probe_.WaitBlocked(std::chrono::milliseconds(timeoutMs));
  }
  // Waits until the reader has failed a read (or ended).
  bool WaitForError(int timeoutMs) const {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (errors().empty()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  void Note(const std::string& error) {
    std::lock_guard<std::mutex> hold(lock_);
    if (errors_.size() < 20) errors_.push_back(error);
  }

  void Run() {
    probe_.Here();
    nbd_handle* nbd = nbd_create();
    if (nbd == nullptr || nbd_connect_uri(nbd, uri_.c_str()) == -1) {
      Note(std::string("connect: ") + nbd_get_error());
      if (nbd != nullptr) nbd_close(nbd);
      done_.store(true);
      return;
    }
    connected_.store(true);
    std::vector<uint8_t> buffer(chunk_);
    while (!stop_.load()) {
      for (size_t offset = 0; offset < expected_->size() && !stop_.load(); offset += chunk_) {
        const size_t length = std::min(chunk_, expected_->size() - offset);
        const Clock::time_point start = Clock::now();
        const int read = nbd_pread(nbd, buffer.data(), length, offset, 0);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        longestMs_.store(std::max<int64_t>(longestMs_.load(), took));
        if (read == -1) {
          Note("read at " + std::to_string(offset) + ": " + nbd_get_error());
          if (nbd_aio_is_dead(nbd) || nbd_aio_is_closed(nbd)) {
            nbd_close(nbd);
            done_.store(true);
            return;
          }
          continue;
        }
        if (std::memcmp(buffer.data(), expected_->data() + offset, length) != 0) {
          mismatches_.fetch_add(1);
        }
        bytes_.fetch_add(length);
      }
      passes_.fetch_add(1);
    }
    nbd_close(nbd);
    done_.store(true);
  }

  const std::string uri_;
  const std::vector<uint8_t>* expected_;
  const size_t chunk_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<int> passes_{0};
  std::atomic<int> mismatches_{0};
  std::atomic<int64_t> longestMs_{0};
  mutable std::mutex lock_;
  std::vector<std::string> errors_;
  mirrane::testing::BlockProbe probe_;
  std::thread thread_;
};

// A network namespace with a veth pair to this one, made and removed by the test: the device
// runs inside it, and packets are dropped by nftables rules of that namespace only.
class Namespace {
 public:
  Namespace() {
    name_ = "mirrane-rc-" + std::to_string(getpid());
    // A network that no test running at the same time has (the scripts' helper chooses it).
    const CommandResult made = RunCommand("bash -c 'source " + std::string(MIRRANE_SHELL_HELPERS) +
                                          " && veth_namespace " + name_ + " 213'");
    char outside[32] = {};
    char net[32] = {};
    made_ = made.exitCode == 0 && std::sscanf(made.output.c_str(), "%31s %31s", outside, net) == 2;
    outside_ = outside;
    address_ = std::string(net) + ".2";
    error_ = made.output;
  }
  ~Namespace() {
    RunCommand((outside_.empty() ? "" : "ip link del " + outside_ + " 2>/dev/null; ") +
               "ip netns del " + name_ + " 2>/dev/null");
  }
  bool made() const { return made_; }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  std::vector<std::string> Prefix() const { return {"/usr/bin/env", "ip", "netns", "exec", name_}; }
  std::string Exec() const { return "ip netns exec " + name_ + " "; }

  // Drops every packet that reaches `port` inside the namespace, the peer's ACKs included: both
  // ends send and hear nothing back, as behind a route that went away, and nobody is told.
  bool Silence(int port) {
    const std::string nft = Exec() + "nft ";
    return RunCommand(
               "set -e; " + nft + "add table inet mirrane_silence; " + nft +
               "'add chain inet mirrane_silence in { type filter hook input priority 0; }'; " +
               nft + "add rule inet mirrane_silence in tcp dport " + std::to_string(port) + " drop")
               .exitCode == 0;
  }
  bool Speak() {
    return RunCommand(Exec() + "nft delete table inet mirrane_silence").exitCode == 0;
  }

 private:
  std::string name_, outside_, address_, error_;
  bool made_ = false;
};

// A mirrane-device, perhaps inside a namespace, on free ports of `address`.
struct Device {
  std::unique_ptr<Process> process;
  std::string address = "127.0.0.1";
  int libraryPort = 0;
  int nbdPort = 0;

  std::string Uri() const { return "nbd://" + address + ":" + std::to_string(nbdPort) + "/drive1"; }
  std::string Endpoint() const { return address + ":" + std::to_string(libraryPort); }
};

class ReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteUsersFile(dir_.File("users"), {{"alice", "s3cr3t"}}); }

  std::unique_ptr<Device> StartDevice(const std::string& name, std::vector<std::string> extra,
                                      const Namespace* space = nullptr) {
    auto device = std::make_unique<Device>();
    std::vector<std::string> argv;
    if (space != nullptr) {
      argv = space->Prefix();
      device->address = space->address();
    }
    const std::vector<std::string> own =
        DeviceCommand(device->address, dir_.File("users"), dir_.File(name + ".ports"));
    argv.insert(argv.end(), own.begin(), own.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    StartedDevice started;
    EXPECT_TRUE(tools_test::StartDevice(argv, dir_.File(name + ".ports"), dir_.File(name + ".log"),
                                        kWaitMs, &started))
        << started.process->Log();
    device->process = std::move(started.process);
    device->libraryPort = started.ports.library;
    device->nbdPort = started.ports.nbd;
    EXPECT_GT(device->libraryPort, 0) << device->process->Log();
    EXPECT_GT(device->nbdPort, 0) << started.ports.nbdUri;
    return device;
  }

  std::unique_ptr<Process> Share(const std::vector<const Device*>& devices,
                                 std::vector<std::string> extra, const std::string& log) {
    std::vector<std::string> argv = {kShareTool, "--user", "alice"};
    for (const Device* device : devices) argv.insert(argv.end(), {"--device", device->Endpoint()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(argv, dir_.File(log),
                                     std::vector<std::string>{"MIRRANE_PASSWORD=s3cr3t"});
  }

  // Shares and waits until every device exports the drive.
  std::unique_ptr<Process> ShareUntilExported(const std::vector<const Device*>& devices,
                                              std::vector<std::string> extra,
                                              const std::string& log = "share.log") {
    std::vector<size_t> before;
    for (const Device* device : devices) {
      before.push_back(device->process->CountInLog("drive1 is exported"));
    }
    auto share = Share(devices, std::move(extra), log);
    for (size_t i = 0; i < devices.size(); ++i) {
      EXPECT_TRUE(devices[i]->process->WaitForLog("drive1 is exported", kWaitMs, before[i] + 1))
          << devices[i]->process->Log() << share->Log();
    }
    return share;
  }

  std::string MakeImage(const std::string& name, size_t bytes, uint32_t seed) {
    const std::string path = dir_.File(name);
    WriteFileBytes(path, PatternData(bytes, seed));
    return path;
  }

  static std::string Errors(const Reader& reader) {
    std::string text;
    for (const std::string& error : reader.errors()) text += error + "\n";
    return text;
  }

  TempDir dir_;
};

// The device ends the library's connection again and again (SIGUSR1 abruptly, SIGUSR2 with a
// quit message) while a client reads: the share comes back each time, and the client reads every
// byte right without a single error.
TEST_F(ReconnectTest, ClientsReadRightThroughDroppedConnections) {
  auto device = StartDevice("device", {});
  const std::string image = MakeImage("disk.img", 16 * 1024 * 1024, 41);
  const std::vector<uint8_t> expected = ReadFileBytes(image);
  auto share = ShareUntilExported({device.get()}, {"--image", image, "--as", "disk"});
  Reader reader(device->Uri(), &expected);
  ASSERT_TRUE(reader.WaitForProgress(1024 * 1024, kWaitMs)) << Errors(reader);
  for (int drop = 0; drop < 4; ++drop) {
    SCOPED_TRACE("drop " + std::to_string(drop + 1));
    ASSERT_TRUE(device->process->Signal(drop % 2 == 0 ? SIGUSR1 : SIGUSR2));
    ASSERT_TRUE(share->WaitForLog("connected again", kReturnMs, static_cast<size_t>(drop) + 1))
        << share->Log() << device->process->Log();
    ASSERT_TRUE(reader.WaitForProgress(2 * 1024 * 1024, kReturnMs))
        << Errors(reader) << device->process->Log();
  }
  reader.Stop();
  EXPECT_TRUE(reader.errors().empty()) << Errors(reader);
  EXPECT_EQ(reader.mismatches(), 0);
  EXPECT_GE(device->process->CountInLog("with the same medium"), 4u) << device->process->Log();
  std::printf("[ reconnect ] 4 dropped connections: %.1f MiB read, longest read %lld ms\n",
              static_cast<double>(reader.bytesRead()) / (1024 * 1024),
              static_cast<long long>(reader.longestRead().count()));
  EXPECT_EQ(share->Stop(SIGINT, kWaitMs), 0) << share->Log();
}

// Writes through dropped connections: each write is answered once the library wrote it, one in
// flight at the loss is sent again on the connection that comes back, and the image ends up
// exactly as written.
TEST_F(ReconnectTest, WritesLandExactlyThroughDroppedConnections) {
  auto device = StartDevice("device", {});
  const size_t bytes = 8 * 1024 * 1024;
  const std::string image = MakeImage("disk.img", bytes, 50);
  const std::vector<uint8_t> wanted = PatternData(bytes, 51);
  auto share =
      ShareUntilExported({device.get()}, {"--image", image, "--as", "disk", "--write", "--yes"});
  std::atomic<size_t> written{0};
  std::string failure;              // the writer's, read after it ended
  std::atomic<bool> failed{false};  // what the main thread may look at meanwhile
  std::thread writer([&] {
    nbd_handle* nbd = nbd_create();
    if (nbd == nullptr || nbd_connect_uri(nbd, device->Uri().c_str()) == -1) {
      failure = std::string("connect: ") + nbd_get_error();
    } else {
      // Two passes, so that the drops fall among the writes.
      for (int pass = 0; pass < 2 && failure.empty(); ++pass) {
        for (size_t offset = 0; offset < bytes; offset += 32 * 1024) {
          if (nbd_pwrite(nbd, wanted.data() + offset, 32 * 1024, offset, 0) == -1) {
            failure = "write at " + std::to_string(offset) + ": " + nbd_get_error();
            failed.store(true);
            break;
          }
          written.fetch_add(32 * 1024);
        }
      }
      if (failure.empty() && nbd_flush(nbd, 0) == -1) failure = nbd_get_error();
      nbd_shutdown(nbd, 0);
    }
    if (nbd != nullptr) nbd_close(nbd);
    failed.store(!failure.empty());
  });
  for (int drop = 0; drop < 3; ++drop) {
    const size_t before = written.load();
    const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
    while (written.load() < before + 512 * 1024 && Clock::now() < end && !failed.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (written.load() >= 2 * bytes) break;
    ASSERT_TRUE(device->process->Signal(SIGUSR1));
    ASSERT_TRUE(share->WaitForLog("connected again", kReturnMs, static_cast<size_t>(drop) + 1))
        << share->Log() << device->process->Log();
  }
  writer.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(written.load(), 2 * bytes);
  EXPECT_EQ(share->Stop(SIGINT, kWaitMs), 0) << share->Log();
  EXPECT_TRUE(ReadFileBytes(image) == wanted) << "the image holds exactly what was written";
}

// mirrane-share stops and starts again; a client that connects while the export waits for its
// library waits too, and reads right once the share is back. Meanwhile the export keeps its size.
TEST_F(ReconnectTest, ClientConnectingDuringTheWaitIsServedWhenTheShareReturns) {
  auto device = StartDevice("device", {"--wait", "60"});
  const std::string iso = MakeImage("cd.iso", 3000 * 2048, 42);
  const std::vector<uint8_t> expected = ReadFileBytes(iso);
  auto share = ShareUntilExported({device.get()}, {"--image", iso}, "first.log");
  share->Stop(SIGKILL, kWaitMs);  // lost, not ended: a share that ends on purpose ejects
  ASSERT_TRUE(device->process->WaitForLog("requests wait up to", kWaitMs))
      << device->process->Log();

  const CommandResult size = RunCommand("nbdinfo --size " + device->Uri());
  EXPECT_EQ(size.output, std::to_string(expected.size()) + "\n") << size.output;
  Reader reader(device->Uri(), &expected);
  EXPECT_TRUE(reader.WaitUntilReadWaits(kWaitMs));
  const Clock::time_point seenWaiting = Clock::now();
  EXPECT_EQ(reader.bytesRead(), 0u) << "no library: the client's first read waits";
  EXPECT_TRUE(reader.errors().empty()) << Errors(reader);

  const Clock::time_point returning = Clock::now();
  auto again = Share({device.get()}, {"--image", iso}, "second.log");
  ASSERT_TRUE(reader.WaitForProgress(expected.size(), kReturnMs))
      << Errors(reader) << device->process->Log();
  reader.Stop();
  EXPECT_TRUE(reader.errors().empty()) << Errors(reader);
  EXPECT_EQ(reader.mismatches(), 0);
  // The read seen waiting is the one served: it lasted from before then until the share came.
  EXPECT_GE(reader.longestRead(),
            std::chrono::duration_cast<std::chrono::milliseconds>(returning - seenWaiting))
      << "the first read waited for the share";
  std::printf("[ reconnect ] share restarted: the waiting read took %lld ms\n",
              static_cast<long long>(reader.longestRead().count()));
  EXPECT_EQ(again->Stop(SIGINT, kWaitMs), 0) << again->Log();
}

// Ctrl-C ends the share on purpose: the device is told that the drive is empty, withdraws it at
// once instead of waiting for a return, and its client's reads fail within seconds; a killed
// share (above) is a loss that the export waits out.
TEST_F(ReconnectTest, EndingTheShareEjectsTheDriveAtOnce) {
  auto device = StartDevice("device", {"--wait", "60"});
  const std::string iso = MakeImage("cd.iso", 3000 * 2048, 46);
  const std::vector<uint8_t> expected = ReadFileBytes(iso);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    const size_t ended = device->process->CountInLog("the library ended the share");
    auto share = ShareUntilExported({device.get()}, {"--image", iso});
    Reader reader(device->Uri(), &expected);
    ASSERT_TRUE(reader.WaitForProgress(expected.size(), kWaitMs)) << Errors(reader);
    const Clock::time_point stopped = Clock::now();
    EXPECT_EQ(share->Stop(signal, kWaitMs), 0) << share->Log();
    ASSERT_TRUE(reader.WaitForError(kWaitMs)) << device->process->Log();
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(2)) << device->process->Log();
    ASSERT_TRUE(device->process->WaitForLog("the library ended the share", kWaitMs, ended + 1))
        << device->process->Log();
    EXPECT_FALSE(Contains(device->process->Log(), "requests wait up to")) << "no wait for a return";
    reader.Stop();
    EXPECT_EQ(reader.mismatches(), 0);
    const CommandResult gone = RunCommand("nbdinfo --size " + device->Uri());
    EXPECT_NE(gone.exitCode, 0) << "the drive is withdrawn: " << gone.output;
  }
}

// The bounds of the wait: a request gives up after its own limit while the export still waits;
// the export goes when its wait ends, and its clients' requests fail with EIO.
TEST_F(ReconnectTest, WaitsEndWithErrorsAtTheirBounds) {
  auto device = StartDevice("device", {"--wait", "6", "--request-wait", "2"});
  const std::string image = MakeImage("disk.img", 4 * 1024 * 1024, 43);
  const std::vector<uint8_t> expected = ReadFileBytes(image);
  auto share = ShareUntilExported({device.get()}, {"--image", image, "--as", "disk"});
  Reader reader(device->Uri(), &expected);
  ASSERT_TRUE(reader.WaitForProgress(1024 * 1024, kWaitMs)) << Errors(reader);
  share->Stop(SIGKILL, kWaitMs);  // lost, not ended: a share that ends on purpose ejects
  const Clock::time_point lost = Clock::now();
  ASSERT_TRUE(reader.WaitForError(kWaitMs)) << device->process->Log();
  const auto firstError = Clock::now() - lost;
  EXPECT_LT(firstError, std::chrono::seconds(5)) << "a request waits 2 s, not the export's 6";
  // The export is still there.
  const CommandResult size = RunCommand("nbdinfo --size " + device->Uri());
  EXPECT_EQ(size.exitCode, 0) << size.output;
  ASSERT_TRUE(device->process->WaitForLog("no library came back within 6.0 s", kWaitMs))
      << device->process->Log();
  reader.Stop();
  EXPECT_EQ(reader.mismatches(), 0);
  const std::string errors = Errors(reader);
  EXPECT_TRUE(Contains(errors, "Input/output error")) << errors;
  const CommandResult gone = RunCommand("nbdinfo --size " + device->Uri());
  EXPECT_NE(gone.exitCode, 0) << gone.output;
}

// A medium swapped while the share is away (another image of the same size) is a medium change:
// the clients of before get EIO and never a block of the other image; a new client reads it.
TEST_F(ReconnectTest, AnotherMediumAfterTheLossGivesErrorsNotItsBlocks) {
  auto device = StartDevice("device", {"--wait", "60"});
  const size_t bytes = 4 * 1024 * 1024;
  const std::string first = MakeImage("first.img", bytes, 44);
  const std::string second = MakeImage("second.img", bytes, 45);
  const std::vector<uint8_t> before = ReadFileBytes(first);
  const std::vector<uint8_t> after = ReadFileBytes(second);
  auto share = ShareUntilExported({device.get()}, {"--image", first, "--as", "disk"}, "first.log");
  Reader reader(device->Uri(), &before);
  ASSERT_TRUE(reader.WaitForProgress(1024 * 1024, kWaitMs)) << Errors(reader);
  share->Stop(SIGKILL, kWaitMs);  // lost, not ended: a share that ends on purpose ejects
  auto other = Share({device.get()}, {"--image", second, "--as", "disk"}, "second.log");
  ASSERT_TRUE(device->process->WaitForLog("with another medium", kReturnMs))
      << device->process->Log();
  ASSERT_TRUE(reader.WaitForError(kWaitMs)) << device->process->Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t readBefore = reader.bytesRead();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  reader.Stop();
  EXPECT_EQ(reader.mismatches(), 0) << "no block of the other image";
  EXPECT_EQ(reader.bytesRead(), readBefore) << "the old client reads nothing any more";
  EXPECT_TRUE(Contains(Errors(reader), "Input/output error")) << Errors(reader);

  Reader fresh(device->Uri(), &after);
  ASSERT_TRUE(fresh.WaitForProgress(bytes, kWaitMs)) << Errors(fresh);
  fresh.Stop();
  EXPECT_TRUE(fresh.errors().empty()) << Errors(fresh);
  EXPECT_EQ(fresh.mismatches(), 0);
  EXPECT_EQ(other->Stop(SIGINT, kWaitMs), 0) << other->Log();
}

// Silent losses inside a network namespace: packets of the library's connection dropped for 5 s
// and for 20 s, while a client reads and while it is idle. Both sides find the dead peer within
// their bound (6 s here), the share comes back, and every byte read is right.
TEST_F(ReconnectTest, SilentLossesAreNoticedAndSurvived) {
  if (!HaveProgram("nft") || !HaveProgram("ip")) GTEST_FAIL() << "needs nftables and iproute2";
  Namespace space;
  ASSERT_TRUE(space.made()) << space.error();
  auto device = StartDevice("device", {"--dead-peer", "6", "--wait", "60"}, &space);
  const std::string image = MakeImage("disk.img", 16 * 1024 * 1024, 46);
  const std::vector<uint8_t> expected = ReadFileBytes(image);
  auto share =
      ShareUntilExported({device.get()}, {"--image", image, "--as", "disk", "--dead-peer", "6"});
  struct Case {
    const char* what;
    int seconds;
    bool reading;
  };
  const Case cases[] = {{"5 s while reading", 5, true},
                        {"20 s while reading", 20, true},
                        {"20 s while idle", 20, false}};
  uint64_t total = 0;
  std::chrono::milliseconds longest{0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Reader> reader;
    if (c.reading) {
      reader = std::make_unique<Reader>(device->Uri(), &expected);
      ASSERT_TRUE(reader->WaitForProgress(1024 * 1024, kWaitMs)) << Errors(*reader);
    }
    const size_t sharesLost = share->CountInLog("connection lost");
    const size_t devicesLost = device->process->CountInLog("connection was lost");
    const size_t returns = share->CountInLog("connected again");
    ASSERT_TRUE(space.Silence(device->libraryPort));
    const Clock::time_point silent = Clock::now();
    if (c.seconds >= 20) {
      // Found dead on both sides within the bound, while the packets are still dropped.
      EXPECT_TRUE(share->WaitForLog("connection lost", 15000, sharesLost + 1)) << share->Log();
      EXPECT_TRUE(device->process->WaitForLog("connection was lost", 15000, devicesLost + 1))
          << device->process->Log();
    }
    std::this_thread::sleep_until(silent + std::chrono::seconds(c.seconds));
    ASSERT_TRUE(space.Speak());
    if (share->CountInLog("connection lost") > sharesLost) {
      ASSERT_TRUE(share->WaitForLog("connected again", kReturnMs, returns + 1))
          << share->Log() << device->process->Log();
    }
    if (reader) {
      ASSERT_TRUE(reader->WaitForProgress(2 * 1024 * 1024, kReturnMs))
          << Errors(*reader) << device->process->Log();
      reader->Stop();
      EXPECT_TRUE(reader->errors().empty()) << Errors(*reader);
      EXPECT_EQ(reader->mismatches(), 0);
      total += reader->bytesRead();
      longest = std::max(longest, reader->longestRead());
    } else {
      Reader after(device->Uri(), &expected);
      ASSERT_TRUE(after.WaitForProgress(expected.size(), kReturnMs)) << Errors(after);
      after.Stop();
      EXPECT_TRUE(after.errors().empty()) << Errors(after);
      EXPECT_EQ(after.mismatches(), 0);
    }
    std::printf("[ reconnect ] silent loss %s: share lost it %zu time(s), device %zu\n", c.what,
                share->CountInLog("connection lost") - sharesLost,
                device->process->CountInLog("connection was lost") - devicesLost);
  }
  std::printf("[ reconnect ] silent losses: %.1f MiB read, longest read %lld ms\n",
              static_cast<double>(total) / (1024 * 1024), static_cast<long long>(longest.count()));
  EXPECT_EQ(share->Stop(SIGINT, kWaitMs), 0) << share->Log();
}

// One share, two devices, one connection each: a device that drops its connection comes back on
// its own, and the other's client reads on meanwhile.
TEST_F(ReconnectTest, SeveralDevicesReconnectEachOnItsOwn) {
  auto first = StartDevice("first", {});
  auto second = StartDevice("second", {});
  const std::string iso = MakeImage("cd.iso", 4000 * 2048, 47);
  const std::vector<uint8_t> expected = ReadFileBytes(iso);
  auto share = ShareUntilExported({first.get(), second.get()}, {"--image", iso});
  Reader one(first->Uri(), &expected);
  Reader two(second->Uri(), &expected);
  ASSERT_TRUE(one.WaitForProgress(1024 * 1024, kWaitMs)) << Errors(one);
  ASSERT_TRUE(two.WaitForProgress(1024 * 1024, kWaitMs)) << Errors(two);
  // The first device's library stays away while the second's client reads on.
  ASSERT_TRUE(first->process->Signal(SIGUSR1));
  ASSERT_TRUE(two.WaitForProgress(2 * 1024 * 1024, kWaitMs)) << Errors(two);
  ASSERT_TRUE(share->WaitForLog(first->Endpoint() + ": connected again", kReturnMs))
      << share->Log();
  EXPECT_FALSE(Contains(share->Log(), second->Endpoint() + ": connection lost")) << share->Log();
  ASSERT_TRUE(one.WaitForProgress(2 * 1024 * 1024, kReturnMs)) << Errors(one);
  one.Stop();
  two.Stop();
  for (const Reader* reader : {&one, &two}) {
    EXPECT_TRUE(reader->errors().empty()) << Errors(*reader);
    EXPECT_EQ(reader->mismatches(), 0);
  }
  EXPECT_EQ(share->Stop(SIGINT, kWaitMs), 0) << share->Log();
}

// A share that cannot come back for a reason that waiting does not mend ends as before; one told
// not to reconnect ends at the first loss; one with --reconnect-for gives up after that long.
TEST_F(ReconnectTest, WhatWillNotPassEndsTheShare) {
  // Exports go with their connection here, so that every share below is a new export.
  auto device = StartDevice("device", {"--wait", "0"});
  const std::string iso = MakeImage("cd.iso", 1000 * 2048, 48);
  {
    auto share = ShareUntilExported({device.get()}, {"--image", iso, "--reconnect=off"}, "off.log");
    ASSERT_TRUE(device->process->Signal(SIGUSR1));
    EXPECT_EQ(share->Wait(kWaitMs), 3) << share->Log();
    EXPECT_FALSE(Contains(share->Log(), "reconnecting")) << share->Log();
  }
  {
    // A device that goes for good: a share with a limit gives up after it.
    auto gone = StartDevice("gone", {});
    auto share =
        ShareUntilExported({gone.get()}, {"--image", iso, "--reconnect-for", "3s"}, "limit.log");
    gone->process->Stop(SIGTERM, kWaitMs);
    EXPECT_EQ(share->Wait(kWaitMs), 3) << share->Log();
    EXPECT_TRUE(Contains(share->Log(), "giving up")) << share->Log();
  }
  // A device that comes back with other users: the returning login is refused, and the share
  // ends with it.
  const std::string endpoint = device->Endpoint();
  auto share = ShareUntilExported({device.get()}, {"--image", iso}, "refused.log");
  device->process->Stop(SIGTERM, kWaitMs);
  WriteUsersFile(dir_.File("users"), {{"alice", "other"}});
  Process other(
      {kDeviceTool, "--listen", endpoint, "--nbd", "127.0.0.1:0", "--users", dir_.File("users")},
      dir_.File("other.log"));
  EXPECT_EQ(share->Wait(kReturnMs), 1) << share->Log() << other.Log();
  EXPECT_TRUE(Contains(share->Log(), "Authentication failed")) << share->Log();
  other.Stop(SIGTERM, kWaitMs);
}

// Ctrl-C ends a share at once while it waits to connect again.
TEST_F(ReconnectTest, CtrlCEndsAShareThatIsReconnecting) {
  auto device = StartDevice("device", {});
  const std::string iso = MakeImage("cd.iso", 1000 * 2048, 49);
  auto share = ShareUntilExported({device.get()}, {"--image", iso});
  device->process->Stop(SIGTERM, kWaitMs);
  ASSERT_TRUE(share->WaitForLog("attempt 2 failed", kReturnMs)) << share->Log();
  const Clock::time_point asked = Clock::now();
  EXPECT_EQ(share->Stop(SIGINT, kWaitMs), 0) << share->Log();
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(3)) << share->Log();
  EXPECT_TRUE(Contains(share->Log(), "Closed after")) << share->Log();
}

}  // namespace
}  // namespace mirrane::tools_test
