// mirrane-soak: a long run of the library against the reference device. Two contexts share two
// image files over TLS; a second process of NBD clients reads and writes the virtual drives and
// checks every byte; the contexts are closed and connected again at random, their media are
// changed, and the device is told to drop its connections. Each minute prints what was served
// and the memory and descriptors of the host, the clients and the device. Started by
// scripts/soak, which starts the device.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/host_slot.h"
#include "bench/soak/nbd_client.h"
#include "bench/soak/resource_watch.h"
#include "bench/soak/shared_state.h"
#include "mirrane/mirrane.h"

namespace soak {
namespace {

// Port 0, process 0 and the empty strings stand for options not given; ParseOptions refuses to run
// while one of them remains.
struct Options {
  double minutes = 60;
  DeviceAddress device{"127.0.0.1", 0, "", "", ""};
  std::string nbd = "127.0.0.1:10809";
  pid_t devicePid = 0;
  std::string workDirectory;
  int dropSeconds = 45;          // mean time between the device's drops
  Tolerance tolerance{4096, 2};  // KiB of peak resident memory, descriptors
};

void Usage() {
  std::fprintf(stderr,
               "usage: mirrane-soak --device HOST:PORT --nbd HOST:PORT --device-pid PID\n"
               "                    --user NAME --password-file FILE --pin SHA256 --work DIR\n"
               "                    [--minutes N] [--drop-seconds N] [--rss-tolerance-kb N]\n"
               "                    [--fd-tolerance N]\n");
}

// Splits at the last colon, so a host that contains colons stays whole: "[::1]:5000" gives "[::1]"
// and 5000. A port that is not a number becomes 0 and is refused. The outputs may already be
// changed when this returns false.
bool SplitEndpoint(const std::string& text, std::string* host, int* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *host = text.substr(0, colon);
  *port = std::atoi(text.c_str() + colon + 1);
  return !host->empty() && *port > 0;
}

// An empty file fails here. An empty first line succeeds, and ParseOptions then rejects the empty
// password. One trailing carriage return is dropped so that a file with CRLF line ends gives the
// same password.
bool ReadFirstLine(const std::string& path, std::string* line) {
  std::ifstream in(path);
  if (!std::getline(in, *line)) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  std::string passwordFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option takes a value, so a lone last argument is an error. When an option is repeated,
    // the later value wins.
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--minutes") {
      options->minutes = std::atof(value.c_str());
    } else if (arg == "--device") {
      if (!SplitEndpoint(value, &options->device.host, &options->device.port)) return false;
    } else if (arg == "--nbd") {
      options->nbd = value;
    } else if (arg == "--device-pid") {
      options->devicePid = static_cast<pid_t>(std::atoi(value.c_str()));
    } else if (arg == "--user") {
      options->device.user = value;
    } else if (arg == "--password-file") {
      passwordFile = value;
    } else if (arg == "--pin") {
      options->device.pin = value;
    } else if (arg == "--work") {
      options->workDirectory = value;
    } else if (arg == "--drop-seconds") {
      options->dropSeconds = std::atoi(value.c_str());
    } else if (arg == "--rss-tolerance-kb") {
      options->tolerance.rssKb = std::strtoull(value.c_str(), nullptr, 10);
    } else if (arg == "--fd-tolerance") {
      options->tolerance.descriptors = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      return false;
    }
  }
  if (!passwordFile.empty() && !ReadFirstLine(passwordFile, &options->device.password)) {
    std::fprintf(stderr, "mirrane-soak: cannot read %s\n", passwordFile.c_str());
    return false;
  }
  // The NBD endpoint is not checked because it has a usable default. The drop interval must be
  // positive because Run divides by it.
  return options->minutes > 0 && options->device.port > 0 && options->devicePid > 0 &&
         !options->device.user.empty() && !options->device.password.empty() &&
         !options->device.pin.empty() && !options->workDirectory.empty() &&
         options->dropSeconds > 0;
}

// Both processes build the path here, so the files the host shares are the ones the clients check
// at the end.
std::string ImagePath(const Options& options, int drive) {
  return options.workDirectory + "/" + ExportName(drive) +
         (Layout(drive).kind == MIRRANE_KIND_CDROM ? ".iso" : ".img");
}

// Every unit starts at version 0, the change region at generation 0.
bool CreateImage(int drive, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uint8_t unit[kUnit];
  for (std::uint64_t i = 0; i < Layout(drive).units; ++i) {
    FillUnit(drive, i, 0, unit);
    out.write(reinterpret_cast<const char*>(unit), kUnit);
  }
  // A failed write leaves the stream in a failed state, so this one test after the flush covers
  // all the writes above.
  return static_cast<bool>(out.flush());
}

// The process of NBD clients: runs them until told to stop, then, once the contexts are
// closed, compares the image files with the model.
int RunClients(const Options& options, SharedState* shared) {
  std::vector<std::unique_ptr<NbdClient>> clients;
  std::vector<int> driveOf;
  for (int drive = 0; drive < kDrives; ++drive) {
    const DriveLayout& layout = Layout(drive);
    const std::string uri = "nbd://" + options.nbd + "/" + ExportName(drive);
    for (int i = 0; i < layout.clients; ++i) {
      std::optional<UnitModel> own;
      // Clients of a read-only drive get no model, so they never write and read just the change
      // region.
      if (layout.writable) {
        // Each client owns a separate share below the change region, so no two clients write the
        // same unit and each model knows what its units may hold. With 1000 units and 3 clients
        // the shares start at 0, 333 and 666, and unit 999 is neither written nor read.
        const std::uint64_t share = layout.changeFirst / layout.clients;
        own.emplace(share * i, share);
      }
      // The index runs on across the drives, so each client has its own progress slot and random
      // seed.
      const int index = static_cast<int>(clients.size());
      clients.push_back(std::make_unique<NbdClient>(index, drive, uri, std::move(own), shared));
      driveOf.push_back(drive);
    }
  }
  std::vector<std::thread> threads;
  // The threads hold references to elements of the vector, which must not grow from here on.
  for (auto& client : clients) threads.emplace_back([&client] { client->Run(); });
  for (auto& thread : threads) thread.join();
  // Set after all the threads are joined: it tells the host process that no request is in flight
  // and the contexts may close.
  shared->clientsDone.store(true);
  // The files may still change until the host side has closed, so the comparison waits for it, for
  // about two minutes at most.
  for (int waited = 0; !shared->hostsClosed.load(); ++waited) {
    if (waited > 1200) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int drive = 0; drive < kDrives; ++drive) {
    const int fd = open(ImagePath(options, drive).c_str(), O_RDONLY);
    if (fd < 0) return 4;
    // The generation is read after the contexts have closed, so it is the last one published for
    // the drive.
    std::uint64_t wrong = CheckChangeRegion(drive, fd, shared->generation[drive].load());
    for (size_t i = 0; i < clients.size(); ++i) {
      if (driveOf[i] == drive) wrong += clients[i]->CheckImage(fd);
    }
    close(fd);
    if (wrong > 0) {
      std::fprintf(stderr, "mirrane-soak: %s: %llu units of the image differ from the model\n",
                   ExportName(drive).c_str(), static_cast<unsigned long long>(wrong));
    }
    shared->counters.finalMismatches += wrong;
  }
  return 0;
}

// Totals at the end of a minute, to print the minute's share; the rest is printed as totals.
struct Totals {
  std::uint64_t reads, writes, errors, connectFailures, libraryConnects, mismatches;
  // The counters are loaded one by one while others update them, so the values need not belong to
  // the same instant. For a progress report that is enough.
  static Totals Of(const Counters& c) {
    return {c.reads.load(),           c.writes.load(),          c.requestErrors.load(),
            c.connectFailures.load(), c.libraryConnects.load(), c.mismatches.load()};
  }
};

// The numbers before "so far" are differences between two snapshots: 500 reads before and 800 now
// print as 300. Those after it are totals since the start. A line longer than the buffer is cut.
std::string MinuteLine(int minute, const Totals& now, const Totals& before, const Counters& c) {
  char text[512];
  std::snprintf(
      text, sizeof(text),
      "minute %3d: served %llu (reads %llu, writes %llu) | errors %llu failed requests, %llu "
      "nbd connects refused | mismatches %llu | library connects %llu | so far: random closes "
      "%llu, device drops %llu, workers ended by the device %llu, library connect failures %llu, "
      "medium changes %llu (failed %llu)",
      minute,
      static_cast<unsigned long long>(now.reads + now.writes - before.reads - before.writes),
      static_cast<unsigned long long>(now.reads - before.reads),
      static_cast<unsigned long long>(now.writes - before.writes),
      static_cast<unsigned long long>(now.errors - before.errors),
      static_cast<unsigned long long>(now.connectFailures - before.connectFailures),
      static_cast<unsigned long long>(now.mismatches - before.mismatches),
      static_cast<unsigned long long>(now.libraryConnects - before.libraryConnects),
      static_cast<unsigned long long>(c.randomCloses.load()),
      static_cast<unsigned long long>(c.deviceDrops.load()),
      static_cast<unsigned long long>(c.workerEnded.load()),
      static_cast<unsigned long long>(c.libraryConnectFailures.load()),
      static_cast<unsigned long long>(c.mediumChanges.load()),
      static_cast<unsigned long long>(c.mediumChangeFailures.load()));
  return text;
}

// Whether a client has not finished a request for this long.
bool SomeClientHangs(const SharedState& shared, int clients, std::int64_t seconds) {
  const std::int64_t now = SecondsSinceStart();
  for (int i = 0; i < clients; ++i) {
    if (now - shared.lastProgress[i].load() > seconds) return true;
  }
  return false;
}

// Waits for the clients' process; kills it when it does not end in time.
int WaitForClients(pid_t clients, int seconds) {
  for (int waited = 0; waited < seconds * 10; ++waited) {
    int status = 0;
    if (waitpid(clients, &status, WNOHANG) == clients) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(clients, SIGKILL);
  // Collects the killed process, which would otherwise remain as a zombie.
  waitpid(clients, nullptr, 0);
  return -1;
}

int Run(const Options& options) {
  for (int drive = 0; drive < kDrives; ++drive) {
    if (!CreateImage(drive, ImagePath(options, drive))) {
      std::fprintf(stderr, "mirrane-soak: cannot create %s\n", ImagePath(options, drive).c_str());
      return 1;
    }
  }
  // Called before the fork with its result dropped, so that a start time fixed by the first call
  // is inherited by the child. SomeClientHangs compares times taken in both processes.
  SecondsSinceStart();
  SharedState* shared = MapSharedState();
  if (shared == nullptr) return 1;
  // RunClients numbers its clients from 0 across all drives, so this sum is also the number of
  // progress slots in use.
  int clientCount = 0;
  for (int drive = 0; drive < kDrives; ++drive) clientCount += Layout(drive).clients;

  // The clients' process is made before any thread or the library starts.
  std::fflush(nullptr);
  // A fork copies just the calling thread; a lock held by another thread at that moment would stay
  // locked in the child for good.
  const pid_t clients = fork();
  if (clients < 0) return 1;
  // Leaves without the exit handlers and static destructors inherited from the parent.
  if (clients == 0) _exit(RunClients(options, shared));

  if (CDExtractionInitLibrary(1, 1) < 0) {
    std::fprintf(stderr, "mirrane-soak: the library does not start\n");
    // Nothing would set the clients' stop flag after this return, so the child has to be ended
    // here.
    kill(clients, SIGKILL);
    return 1;
  }
  // An ordinary atomic is enough because the slots run in this process; the clients' stop flag has
  // to lie in the shared mapping.
  std::atomic<bool> stopHosts{false};
  std::vector<std::unique_ptr<HostSlot>> slots;
  std::vector<std::thread> hostThreads;
  for (int drive = 0; drive < kDrives; ++drive) {
    slots.push_back(
        std::make_unique<HostSlot>(drive, ImagePath(options, drive), &options.device, shared));
  }
  // Started after all slots are in place, because each thread keeps a reference to its vector
  // element.
  for (auto& slot : slots) hostThreads.emplace_back([&slot, &stopHosts] { slot->Run(stopHosts); });

  ResourceWatch watch;
  watch.Add("host", getpid());
  watch.Add("clients", clients);
  watch.Add("device", options.devicePid);
  std::mt19937_64 random(0xD809);
  // The rate is the inverse of the mean, so 45 gives gaps that average 45 seconds, with many short
  // ones and a few long ones.
  std::exponential_distribution<double> dropGap(1.0 / options.dropSeconds);
  double nextDrop = dropGap(random);
  std::string trouble;
  Totals before = Totals::Of(shared->counters);
  const auto start = std::chrono::steady_clock::now();
  const int totalSeconds = static_cast<int>(options.minutes * 60);
  // The loop ends early at the first trouble, after that second's report has been printed.
  for (int second = 1; second <= totalSeconds && trouble.empty(); ++second) {
    // Sleeping until a point counted from the start keeps the time spent in the body from adding
    // up over a long run.
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    if (!watch.Sample()) trouble = "a process of the soak has gone";
    if (second >= nextDrop) {
      // Abrupt drops mostly, now and then a quit message.
      const int signal = std::uniform_int_distribution<int>(0, 3)(random) == 0 ? SIGUSR2 : SIGUSR1;
      if (kill(options.devicePid, signal) == 0) shared->counters.deviceDrops++;
      // The next drop comes at least a second later: at second 100 a gap of 30.5 gives 131.5, so
      // the signal goes out at second 132.
      nextDrop = second + 1 + dropGap(random);
    }
    if (SomeClientHangs(*shared, clientCount, 120)) trouble = "an NBD client hangs";
    // A last, partial minute is reported too. The number rounds up: second 60 belongs to minute 1
    // and second 90 to minute 2.
    if (second % 60 == 0 || second == totalSeconds || !trouble.empty()) {
      const Totals now = Totals::Of(shared->counters);
      std::printf("%s\n    %s\n",
                  MinuteLine((second + 59) / 60, now, before, shared->counters).c_str(),
                  watch.EndMinute().c_str());
      std::fflush(stdout);
      before = now;
    }
  }

  std::printf("stopping\n");
  // The clients stop first, while the drives are still served, so that their current requests can
  // finish instead of failing.
  shared->stopClients.store(true);
  // The clients end within their current request; the contexts then close.
  for (int waited = 0; waited < 600 && !shared->clientsDone.load(); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stopHosts.store(true);
  for (auto& thread : hostThreads) thread.join();
  // The slots go after their threads have been joined and before the library is cleaned up; Run
  // has closed each context by then.
  slots.clear();
  CDExtractionCleanupLibrary();
  // Releases the child into its comparison of the files, which must not begin while a slot could
  // still rewrite a region.
  shared->hostsClosed.store(true);
  // A client that never returns from a request keeps the child from ending; it is then killed
  // after about three minutes and reported as a fault.
  const int clientsStatus = WaitForClients(clients, 180);

  // Read after the child has ended, since the count of wrong image units is complete only then.
  const Counters& c = shared->counters;
  std::printf(
      "totals: served %llu (reads %llu, writes %llu, %.1f MiB verified), errors %llu, "
      "mismatches %llu, image units wrong at the end %llu, library connects %llu, nbd connects "
      "%llu, medium changes %llu, device drops %llu\n",
      static_cast<unsigned long long>(c.reads + c.writes),
      static_cast<unsigned long long>(c.reads.load()),
      static_cast<unsigned long long>(c.writes.load()),
      static_cast<double>(c.bytesVerified.load()) / 1048576.0,
      static_cast<unsigned long long>(c.requestErrors.load()),
      static_cast<unsigned long long>(c.mismatches.load()),
      static_cast<unsigned long long>(c.finalMismatches.load()),
      static_cast<unsigned long long>(c.libraryConnects.load()),
      static_cast<unsigned long long>(c.nbdConnects.load()),
      static_cast<unsigned long long>(c.mediumChanges.load()),
      static_cast<unsigned long long>(c.deviceDrops.load()));
  std::string growth;
  const bool flat = watch.Judge(options.tolerance, &growth);
  std::printf("growth from minute 2 to the last minute (tolerance %llu KiB, %llu fds):\n%s",
              static_cast<unsigned long long>(options.tolerance.rssKb),
              static_cast<unsigned long long>(options.tolerance.descriptors), growth.c_str());

  // All faults are gathered before the verdict, so one run can report several. Failed requests and
  // refused connections are not among them, because the drops and closes made on purpose cause
  // them.
  std::vector<std::string> faults;
  if (!trouble.empty()) faults.push_back(trouble);
  if (clientsStatus != 0) {
    faults.push_back(clientsStatus < 0 ? "the clients did not end"
                                       : "the clients ended with " + std::to_string(clientsStatus));
  }
  if (c.mismatches > 0) faults.push_back("wrong data read: " + std::string(shared->firstMismatch));
  if (c.finalMismatches > 0) faults.push_back("the image files differ from the model");
  // Without this, a run in which no client ever got through would pass for lack of mismatches.
  if (c.reads == 0 || c.writes == 0) faults.push_back("nothing was served");
  if (!flat) faults.push_back("memory or descriptors grow");
  for (const std::string& fault : faults) std::printf("FAIL: %s\n", fault.c_str());
  if (faults.empty()) std::printf("OK\n");
  return faults.empty() ? 0 : 1;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
  soak::Options options;
  if (!soak::ParseOptions(argc, argv, &options)) {
    soak::Usage();
    return 2;
  }
  // Writing to a connection that the other side has closed then returns an error instead of ending
  // the process. The setting is made before the fork, so the clients' process inherits it.
  signal(SIGPIPE, SIG_IGN);
  return soak::Run(options);
}
