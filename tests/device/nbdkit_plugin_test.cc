// The nbdkit plugin with the library itself on the other end: images shared through the public
// API, served by nbdkit, read and written by NBD clients that nobody here wrote (nbdinfo,
// nbdcopy, qemu-img, qemu-io, libnbd), over TCP, a Unix socket and NBD TLS.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mirrane/mirrane.h"
#include "tests/device/plugin_fixture.h"
#include "tests/device/raw_peer.h"
#include "tests/support/posix/device_fixture.h"
#include "tests/support/posix/tool_process.h"
#include "tests/support/thread_waits.h"

#ifdef MIRRANE_HAVE_LIBNBD
#include <libnbd.h>
#endif

namespace mirrane::tools_test {
namespace {

// The longest wait in milliseconds for a log line, a ports file or the end of a process.
constexpr int kWaitMs = 20000;

// The library runs inside the test process and nbdkit as a child process. A test first calls
// StartNbdkit, which learns both ports, then Connect, which shares an image over the library's
// port, and then runs clients on the NBD side with Uri(). Connect needs devicePort_ and the log of
// the running nbdkit, so it cannot come first.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failing ASSERT here skips the test body, but TearDown still runs; libraryUp_ and the null
    // nbdkit_ tell it what there is to undo.
    for (const char* tool : {"nbdkit", "nbdinfo", "nbdcopy", "qemu-img", "qemu-io"}) {
      ASSERT_TRUE(HaveProgram(tool)) << tool << " is not installed";
    }
    ASSERT_EQ(access(kPlugin.c_str(), R_OK), 0) << "no plugin at " << kPlugin;
    ASSERT_GE(CDExtractionInitLibrary(1, 1), 0);
    libraryUp_ = true;
    WriteUsersFile(dir_.File("users"), {{"alice", "pw"}}, 1000);
  }
  void TearDown() override {
    // The shares go while nbdkit still runs to see them leave, then nbdkit is stopped, and the
    // library is cleaned up last because the shares were made through it.
    shares_.clear();
    if (nbdkit_) StopNbdkit();
    if (libraryUp_) CDExtractionCleanupLibrary();
  }

  // The plugin stops its side of the library connections and nbdkit ends cleanly.
  void StopNbdkit() {
    // SIGTERM must lead to the plugin's own " stopped" line and to exit code 0; the log is then
    // searched for sanitizer reports, which would otherwise go unnoticed.
    const int code = StopToVerdict(*nbdkit_, SIGTERM, " stopped\n", kWaitMs);
    EXPECT_TRUE(ExitedWith(code, 0)) << code << "\n" << nbdkit_->Log();
    EXPECT_FALSE(SanitizerReported(nbdkit_->Log())) << nbdkit_->Log();
  }

  // nbdkit with the plugin: NBD on a free TCP port unless `nbdkitOptions` say otherwise.
  void StartNbdkit(std::vector<std::string> nbdkitOptions = {},
                   std::vector<std::string> parameters = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "nbdkit", "--foreground"};
    bool onSocket = false;
    // A caller that passes --unix gets no TCP options, so nbdPort_ is not set and Uri() does not
    // lead to that server.
    for (const std::string& option : nbdkitOptions) onSocket = onSocket || option == "--unix";
    if (!onSocket) {
      nbdPort_ = FreePort();
      ASSERT_GT(nbdPort_, 0);
      argv.insert(argv.end(), {"--ipaddr", "127.0.0.1", "--port", std::to_string(nbdPort_)});
    }
    argv.insert(argv.end(), nbdkitOptions.begin(), nbdkitOptions.end());
    // nbdkit wants its own options before the plugin and the plugin's key=value parameters after
    // it, hence the two separate lists. Port 0 lets the system choose where the library connects;
    // the choice comes back through the ports file.
    argv.insert(argv.end(), {kPlugin, "listen=127.0.0.1:0", "users=" + dir_.File("users"),
                             "ports-file=" + dir_.File("device.ports")});
    argv.insert(argv.end(), parameters.begin(), parameters.end());
    std::remove(dir_.File("device.ports").c_str());  // a device killed before leaves its file
    nbdkit_ = std::make_unique<Process>(argv, dir_.File("nbdkit.log"), NbdkitEnvironment());
    DevicePorts ports;
    // The file appears only once the device listens, so devicePort_ is usable from here on. A
    // leftover file would end this wait with the ports of an earlier run.
    ASSERT_TRUE(WaitForPortsFile(dir_.File("device.ports"), *nbdkit_, kWaitMs, &ports))
        << nbdkit_->Log();
    devicePort_ = ports.library;
  }

  // Shares `image` as virtual drive `virtualDrive` (1 or 2) and waits for its export.
  int Connect(const std::string& image, int kind, int virtualDrive, int write) {
    // Returns -1 if no image object could be made, in which case nothing is recorded; otherwise
    // the library's own result, where 0 is success.
    auto share = std::make_unique<LibraryShare>();
    share->entry = CDExtractionCreateImageObjectA(image.c_str(), kind);
    if (share->entry == nullptr) return -1;
    share->context = CDExtractionInit();
    const std::string exported = "drive" + std::to_string(virtualDrive) + " is exported";
    // Lines already in the log are counted before connecting, so that an earlier export of the
    // same drive is not taken for this one: with one such line present, the wait below is for the
    // second.
    const size_t before = nbdkit_->CountInLog(exported);
    // The library counts drives from 0: virtual drive 1 is passed as 0 and exported as drive1.
    const int result =
        CDExtractionEstablishConnectionA(share->context, "127.0.0.1", devicePort_, 0, "alice", "pw",
                                         virtualDrive - 1, share->entry, write, nullptr);
    // Both vectors grow together, so context(i) belongs to shares_[i], also when the connection
    // failed.
    contexts_.push_back(share->context);
    shares_.push_back(std::move(share));
    if (result == 0) {
      EXPECT_TRUE(nbdkit_->WaitForLog(exported, kWaitMs, before + 1)) << nbdkit_->Log();
    }
    return result;
  }
  // The index follows the order of the Connect calls, not the drive numbers; at() throws if there
  // was no such call.
  ExtractionContext* context(size_t i = 0) const { return contexts_.at(i); }

  // An empty name leaves the path at "/", which asks for the default export or, with --list, for
  // the server as a whole.
  std::string Uri(const std::string& name = "drive1") const {
    return "nbd://127.0.0.1:" + std::to_string(nbdPort_) + "/" + name;
  }

  // Waits until `command` exits with `code` (announcements reach the device at its pace).
  bool Eventually(const std::string& command, int code, CommandResult* last) {
    // Up to 100 runs with 100 ms between them. The result of the last run stays in `last` for the
    // caller's failure message.
    for (int i = 0; i < 100; ++i) {
      *last = RunCommand(command);
      if (last->exitCode == code) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The content depends only on size and seed, so a test can build the expected bytes again with
  // PatternData. Different seeds keep images apart.
  std::string MakeImage(const std::string& name, size_t bytes, uint32_t seed) {
    const std::string path = dir_.File(name);
    WriteFileBytes(path, PatternData(bytes, seed));
    return path;
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the process
  // and the shares that use files in it.
  TempDir dir_;
  bool libraryUp_ = false;
  std::unique_ptr<Process> nbdkit_;
  // nbdPort_ is where NBD clients connect, devicePort_ where the library does.
  int nbdPort_ = 0;
  int devicePort_ = 0;
  std::vector<std::unique_ptr<LibraryShare>> shares_;
  // Plain pointers into the shares, not owned: they must not be used after shares_ is cleared.
  std::vector<ExtractionContext*> contexts_;
};

TEST_F(PluginTest, ExportsAreListedSizedAndDescribed) {
  StartNbdkit();
  const std::string iso = MakeImage("cd.iso", 900 * 2048, 1);
  const std::string disk = MakeImage("disk.img", 256 * 1024, 2);
  // Drive 2 is shared before drive 1, so that the order of sharing and the drive numbers differ.
  ASSERT_EQ(Connect(iso, MIRRANE_KIND_CDROM, 2, 0), 0);
  ASSERT_EQ(Connect(disk, MIRRANE_KIND_HARD_DISK, 1, 1), 0);

  CommandResult list = RunCommand("nbdinfo --list --json " + Uri(""));
  ASSERT_EQ(list.exitCode, 0) << list.output;
  // The block counts follow from the image sizes: 900 * 2048 bytes are 900 CD blocks, and 256 *
  // 1024 bytes are 512 disk blocks of 512 bytes.
  for (const char* text : {"\"export-name\": \"drive1\"", "\"export-name\": \"drive2\"",
                           "virtual drive 2: CD-ROM, 900 blocks of 2048 bytes, read-only",
                           "virtual drive 1: hard disk, 512 blocks of 512 bytes, writable"}) {
    EXPECT_NE(list.output.find(text), std::string::npos) << text << "\n" << list.output;
  }
  struct Case {
    std::string name;
    size_t size;
    bool readOnly;
  };
  for (const Case& c : {Case{"drive1", 256 * 1024, false}, Case{"drive2", 900 * 2048, true}}) {
    SCOPED_TRACE(c.name);
    CommandResult size = RunCommand("nbdinfo --size " + Uri(c.name));
    EXPECT_EQ(size.output, std::to_string(c.size) + "\n");
    CommandResult info = RunCommand("nbdinfo --json " + Uri(c.name));
    EXPECT_NE(info.output.find(std::string("\"is_read_only\": ") + (c.readOnly ? "true" : "false")),
              std::string::npos)
        << info.output;
    // This flag tells a client that it may open several connections to one export, as the copy
    // over four connections in the next test does.
    EXPECT_NE(info.output.find("\"can_multi_conn\": true"), std::string::npos) << info.output;
  }
  // The default export is the first one shared.
  CommandResult fallback = RunCommand("nbdinfo --size " + Uri(""));
  // The size expected, 262144 bytes, is that of drive1, which was connected after drive2.
  EXPECT_EQ(fallback.output, std::to_string(256 * 1024) + "\n") << fallback.output;
}

TEST_F(PluginTest, ClientsCopyTheExportExactly) {
  StartNbdkit();
  const std::string iso = MakeImage("cd.iso", 5000 * 2048 + 0, 3);
  ASSERT_EQ(Connect(iso, MIRRANE_KIND_CDROM, 1, 0), 0);
  const std::vector<uint8_t> expected = ReadFileBytes(iso);
  const std::string a = dir_.File("a.iso"), b = dir_.File("b.iso");
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> outputs;
  };
  // The same export is read with different request sizes and numbers of connections. In the last
  // case the shell runs both clients in the background and waits for each by job number; the &&
  // makes a failure of either the exit code.
  const Case cases[] = {
      {"nbdcopy", "nbdcopy " + Uri() + " " + a, {a}},
      {"nbdcopy, one connection, small requests",
       "nbdcopy --connections=1 --request-size=4096 " + Uri() + " " + a,
       {a}},
      {"nbdcopy over four connections", "nbdcopy --connections=4 " + Uri() + " " + a, {a}},
      {"qemu-img", "qemu-img convert -f raw -O raw " + Uri() + " " + a, {a}},
      {"two clients at once",
       "nbdcopy " + Uri() + " " + a + " & qemu-img convert -f raw -O raw " + Uri() + " " + b +
           " & wait %1 && wait %2",
       {a, b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a file left by the case before could pass for the output of this one.
    RunCommand("rm -f " + a + " " + b);
    CommandResult result = RunCommand(c.command);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    for (const std::string& out : c.outputs) EXPECT_TRUE(ReadFileBytes(out) == expected) << out;
  }
  // Unaligned reads: whole blocks are read and the bytes asked for handed on.
  CommandResult unaligned = RunCommand("qemu-io -f raw -r -c 'read -v 2047 3' " + Uri());
  ASSERT_EQ(unaligned.exitCode, 0) << unaligned.output;
  // Bytes 2047 to 2049 cross a block boundary: the first is the last byte of block 0, the other
  // two begin block 1. Written as hex pairs they take 8 characters and the terminator, which fits.
  char bytes[16];
  std::snprintf(bytes, sizeof(bytes), "%02x %02x %02x", expected[2047], expected[2048],
                expected[2049]);
  EXPECT_NE(unaligned.output.find(bytes), std::string::npos) << unaligned.output;
}

TEST_F(PluginTest, WritesOfTwoClientsAtOnceReachTheImage) {
  StartNbdkit();
  const std::string disk = MakeImage("disk.img", 4 * 1024 * 1024, 4);
  ASSERT_EQ(Connect(disk, MIRRANE_KIND_HARD_DISK, 1, 1), 0);
  // The four writes below touch separate ranges, so the final image is the same whichever client
  // comes first, and it can be worked out here without knowing their order.
  std::vector<uint8_t> expected = ReadFileBytes(disk);
  // Aligned and unaligned writes of two clients, while a third reads.
  const std::string first =
      "qemu-io -f raw -c 'write -P 17 0 1M' -c 'write -P 18 2097665 999' " + Uri();
  const std::string second =
      "qemu-io -f raw -c 'write -P 19 1M 512K' -c 'write -P 20 3145728 65536' " + Uri();
  CommandResult both = RunCommand("(" + first + ") > " + dir_.File("1.log") + " & (" + second +
                                  ") > " + dir_.File("2.log") + " & nbdcopy " + Uri() + " " +
                                  dir_.File("during.img") + " & wait %1 && wait %2 && wait %3");
  // Each of the three jobs is waited for by number, so the exit code covers both writers and the
  // reader. What the reader copied is not compared, as it depends on timing.
  ASSERT_EQ(both.exitCode, 0) << both.output;
  // The output of the writers went to their own files, not into both.output, so errors are looked
  // for there.
  for (const char* log : {"1.log", "2.log"}) {
    const std::vector<uint8_t> text = ReadFileBytes(dir_.File(log));
    EXPECT_EQ(std::string(text.begin(), text.end()).find("error"), std::string::npos) << log;
  }
  std::fill_n(expected.begin(), 1024 * 1024, uint8_t{17});
  // 2097665 is 2 MiB + 513, one byte into a 512-byte block, and the 999 bytes end 488 bytes into
  // another. The neighbouring bytes of both blocks must keep their old values, which the full
  // comparison shows.
  std::fill_n(expected.begin() + 2097665, 999, uint8_t{18});
  std::fill_n(expected.begin() + 1024 * 1024, 512 * 1024, uint8_t{19});
  std::fill_n(expected.begin() + 3145728, 65536, uint8_t{20});
  // The image file itself is compared first, then the export read back, so a write that got no
  // further than a cache would be noticed.
  EXPECT_TRUE(ReadFileBytes(disk) == expected) << "the image holds every write";
  const std::string back = dir_.File("back.img");
  CommandResult copy = RunCommand("nbdcopy " + Uri() + " " + back);
  ASSERT_EQ(copy.exitCode, 0) << copy.output;
  EXPECT_TRUE(ReadFileBytes(back) == expected) << "and reads back the same";
}

TEST_F(PluginTest, ReadOnlyExportsRefuseWrites) {
  StartNbdkit();
  const std::string iso = MakeImage("cd.iso", 64 * 2048, 5);
  const std::string disk = MakeImage("disk.img", 64 * 1024, 6);
  // Two ways to be read-only: the CD-ROM is shared with write access asked for and still refuses
  // writes, while the hard disk is shared without it.
  ASSERT_EQ(Connect(iso, MIRRANE_KIND_CDROM, 1, 1), 0);
  ASSERT_EQ(Connect(disk, MIRRANE_KIND_HARD_DISK, 2, 0), 0);
  for (const char* name : {"drive1", "drive2"}) {
    SCOPED_TRACE(name);
    CommandResult write = RunCommand("qemu-io -f raw -c 'write -P 9 0 4096' " + Uri(name));
    // The first letter is left out so that either case of "Permission" matches.
    EXPECT_NE(write.output.find("ermission"), std::string::npos) << write.output;
  }
  // The expected bytes are made afresh from size and seed, so this shows that neither image file
  // changed.
  EXPECT_TRUE(ReadFileBytes(iso) == PatternData(64 * 2048, 5));
  EXPECT_TRUE(ReadFileBytes(disk) == PatternData(64 * 1024, 6));
}

TEST_F(PluginTest, RemovedMediumFailsThenTheNewOneHasItsSize) {
  StartNbdkit();
  const std::string disc1 = MakeImage("disc1.iso", 900 * 2048, 7);
  const std::string disc2 = MakeImage("disc2.iso", 1300 * 2048, 8);
  ASSERT_EQ(Connect(disc1, MIRRANE_KIND_CDROM, 2, 0), 0);
  CommandResult result;
  ASSERT_TRUE(Eventually("nbdinfo --size " + Uri("drive2"), 0, &result)) << result.output;
  EXPECT_EQ(result.output, std::to_string(900 * 2048) + "\n");
  // Read ahead of the first disc is under way when it goes.
  ASSERT_EQ(RunCommand("nbdcopy --connections=1 --request-size=65536 " + Uri("drive2") + " " +
                       dir_.File("one.iso"))
                .exitCode,
            0);

  // The connection stays up while the medium is away. Reads must now fail, not be answered with
  // bytes of the first disc that were read ahead.
  ASSERT_EQ(CDExtractionMediumRemovedForChange(context()), 0);
  // The exit status of a pipeline is that of grep, so 0 means the error was seen, whatever qemu-io
  // itself returned.
  ASSERT_TRUE(Eventually(
      "qemu-io -f raw -r -c 'read 0 2048' " + Uri("drive2") + " | grep -q 'Input/output error'", 0,
      &result))
      << result.output;

  // The second disc differs in both size and seed: an old size would show as 1843200 instead of
  // 2662400, and old data in the comparison at the end.
  ASSERT_EQ(CDExtractionChangeImageA(context(), disc2.c_str()), 0);
  // With -x the whole line must match, so a longer number containing these digits does not pass.
  ASSERT_TRUE(Eventually(
      "nbdinfo --size " + Uri("drive2") + " | grep -qx " + std::to_string(1300 * 2048), 0, &result))
      << result.output;
  const std::string out = dir_.File("back.iso");
  // Read in order over one connection, just as the first disc was, so that reading ahead takes
  // place again with the new medium.
  ASSERT_TRUE(Eventually(
      "nbdcopy --connections=1 --request-size=65536 " + Uri("drive2") + " " + out, 0, &result))
      << result.output;
  EXPECT_TRUE(ReadFileBytes(out) == ReadFileBytes(disc2));
}

// Through the wait for a library that does not come back: the clients' requests wait a second
// and then fail, and the export goes.
TEST_F(PluginTest, ExportGoesWithTheLibraryAndItsClientsGetErrors) {
  StartNbdkit({}, {"wait=1"});
  const std::string disk = MakeImage("disk.img", 8 * 1024 * 1024, 9);
  ASSERT_EQ(Connect(disk, MIRRANE_KIND_HARD_DISK, 1, 0), 0);
  // A client in the middle of its reads: it reads once, then waits on its input for more.
  const std::string commands = dir_.File("commands");
  // A FIFO serves as the input of qemu-io, so the test decides when each command arrives and the
  // client stays connected in between.
  ASSERT_EQ(mkfifo(commands.c_str(), 0600), 0);
  Process reader({"/usr/bin/env", "qemu-io", "-f", "raw", "-r", Uri()}, dir_.File("reader.log"), {},
                 commands);
  // Opening a FIFO for writing blocks until someone opens it for reading, which is why the reader
  // is started first.
  FILE* keyboard = std::fopen(commands.c_str(), "w");
  ASSERT_NE(keyboard, nullptr);
  std::fputs("read 0 65536\n", keyboard);
  // Without the flush the command would stay in the stdio buffer and the wait below would run out.
  std::fflush(keyboard);
  // The finished read proves that the client was connected and served before the library leaves.
  ASSERT_TRUE(reader.WaitForLog("read 65536/65536", kWaitMs)) << reader.Log();
  // And a copy in progress, one request at a time: nbdkit 1.32 aborts (raw_send_socket's
  // assertion) when a client that got an error hangs up while other replies are being sent.
  Process copy({"/usr/bin/env", "nbdcopy", "--connections=1", "--requests=1", "--request-size=4096",
                Uri(), "null:"},
               dir_.File("copy.log"));

  ASSERT_EQ(CDExtractionCloseConnection(context()), 0);
  // The log must show the wait running out, set to one second by wait=1, and then the export being
  // withdrawn. Only after that does the reader ask again.
  ASSERT_TRUE(nbdkit_->WaitForLog("no library came back within 1.0 s", kWaitMs)) << nbdkit_->Log();
  ASSERT_TRUE(nbdkit_->WaitForLog("withdrawn", kWaitMs)) << nbdkit_->Log();
  // Another range than the first read, sent over the NBD connection that was open before the
  // export went.
  std::fputs("read 65536 65536\n", keyboard);
  // Closing the only writer gives qemu-io the end of its input, so it finishes after this last
  // command.
  std::fclose(keyboard);
  // Wait gives -2 for a process that has not ended in time. The exit code itself does not matter
  // here; an error in the output and an end without hanging do.
  EXPECT_NE(reader.Wait(kWaitMs), -2) << "the reader ends: " << reader.Log();
  EXPECT_NE(reader.Log().find("Input/output error"), std::string::npos) << reader.Log();
  EXPECT_NE(copy.Wait(kWaitMs), -2) << "the copy ends: " << copy.Log();

  CommandResult info = RunCommand("nbdinfo --size " + Uri());
  // New clients can neither open the export nor find it in the list, while nbdkit itself goes on
  // running.
  EXPECT_NE(info.exitCode, 0) << info.output;
  CommandResult list = RunCommand("nbdinfo --list " + Uri(""));
  EXPECT_EQ(list.output.find("drive1"), std::string::npos) << list.output;
}

// A library that restarts announces its drive again at once, maybe before the device has seen
// its old connection end: the drive goes to it. While its holder lives, another library is
// refused the drive.
TEST_F(PluginTest, DriveOfAConnectionThatEndsGoesToTheLibraryThatAnnouncedIt) {
  using device_test::RawPeer;
  constexpr uint8_t kHardDisk = 3;
  StartNbdkit();
  std::unique_ptr<RawPeer> old = RawPeer::Connect(devicePort_, "127.0.0.1");
  ASSERT_TRUE(old && old->Greet());
  ASSERT_EQ(old->Login("alice", "pw"), 0);
  // The drive is numbered from 0 here too, so 0 is drive1. 8191 is the last block, not the count:
  // 8192 blocks of 512 bytes make the 4194304 bytes expected further down.
  ASSERT_EQ(old->Announce(0, true, kHardDisk, 512, 8191, true), 0);
  old->Serve(512, true);
  ASSERT_TRUE(nbdkit_->WaitForLog("drive1 is exported", kWaitMs)) << nbdkit_->Log();

  std::unique_ptr<RawPeer> next = RawPeer::Connect(devicePort_, "127.0.0.2");
  ASSERT_TRUE(next && next->Greet());
  ASSERT_EQ(next->Login("alice", "pw"), 0);
  // Its announcement arrives while the old connection still stands, which ends a moment later.
  mirrane::testing::BlockProbe announcing;
  // Announce returns only with the verdict, so it runs on its own thread and leaves this one free
  // to end the old connection meanwhile.
  std::future<int> verdict = std::async(std::launch::async, [&] {
    announcing.Here();
    return next->Announce(0, true, kHardDisk, 512, 8191, true);
  });
  // Sent, and waiting for the verdict.
  EXPECT_TRUE(announcing.WaitBlocked());
  // This must come after the announcement is seen waiting. If the old connection ended earlier,
  // the drive would already be free and the handover would not be tested.
  old.reset();
  // get() also waits until the other thread is done with `next`, so Serve does not run beside
  // Announce.
  ASSERT_EQ(verdict.get(), 0) << nbdkit_->Log();
  next->Serve(512, true);
  CommandResult size = RunCommand("nbdinfo --size " + Uri());
  EXPECT_EQ(size.output, "4194304\n") << size.output << nbdkit_->Log();

  std::unique_ptr<RawPeer> other = RawPeer::Connect(devicePort_, "127.0.0.3");
  ASSERT_TRUE(other && other->Greet());
  ASSERT_EQ(other->Login("alice", "pw"), 0);
  // The same announcement as before, but now the holder stays connected, so the verdict is 8
  // instead of 0.
  EXPECT_EQ(other->Announce(0, true, kHardDisk, 512, 8191, true), 8) << nbdkit_->Log();
}

TEST_F(PluginTest, ServesOnAUnixSocket) {
  const std::string socket = dir_.File("nbd.sock");
  StartNbdkit({"--unix", socket});
  const std::string iso = MakeImage("cd.iso", 700 * 2048, 10);
  ASSERT_EQ(Connect(iso, MIRRANE_KIND_CDROM, 1, 0), 0);
  const std::string out = dir_.File("out.iso");
  // The quotes keep the shell from treating the question mark as a pattern. The URI is built by
  // hand because Uri() gives only TCP addresses.
  CommandResult copy = RunCommand("nbdcopy 'nbd+unix:///drive1?socket=" + socket + "' " + out);
  ASSERT_EQ(copy.exitCode, 0) << copy.output;
  EXPECT_TRUE(ReadFileBytes(out) == ReadFileBytes(iso));
  CommandResult qemu =
      RunCommand("qemu-img info --output=json 'nbd+unix:///drive1?socket=" + socket + "'");
  EXPECT_NE(qemu.output.find(std::to_string(700 * 2048)), std::string::npos) << qemu.output;
}

TEST_F(PluginTest, NbdOverTlsWithCertificatesOrPsk) {
  ASSERT_TRUE(HaveProgram("openssl")) << "openssl is not installed";
  const std::string certs = dir_.File("certs");
  CommandResult made = RunCommand(
      "(mkdir -p " + certs + " && cd " + certs +
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mirrane-test-ca"
      " -keyout ca-key.pem -out ca-cert.pem"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server-key.pem"
      " -out server.csr && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
      " && openssl x509 -req -in server.csr -CA ca-cert.pem -CAkey ca-key.pem -CAcreateserial"
      " -days 2 -extfile ext -out server-cert.pem)");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string psk = dir_.File("psk");
  WriteFileBytes(psk, std::vector<uint8_t>{});
  // A PSK file has one name:key line for each user. Here it is bob with 32 random bytes as 64 hex
  // digits, and the client has to name the same user in its URI.
  RunCommand("printf 'bob:%s\\n' $(openssl rand -hex 32) > " + psk + " && chmod 600 " + psk);
  const std::string iso = MakeImage("cd.iso", 600 * 2048, 11);
  const std::vector<uint8_t> expected = ReadFileBytes(iso);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string query;
    std::string user;
  };
  // The options go to nbdkit, the query and user into the client's URI, so both sides use the same
  // files.
  const Case cases[] = {
      {"X.509", {"--tls=require", "--tls-certificates=" + certs}, "?tls-certificates=" + certs, ""},
      {"PSK", {"--tls=require", "--tls-psk=" + psk}, "?tls-psk-file=" + psk, "bob@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartNbdkit(c.options);
    ASSERT_EQ(Connect(iso, MIRRANE_KIND_CDROM, 1, 0), 0);
    const std::string uri =
        "nbds://" + c.user + "127.0.0.1:" + std::to_string(nbdPort_) + "/drive1" + c.query;
    const std::string out = dir_.File("out.iso");
    RunCommand("rm -f " + out);
    CommandResult copy = RunCommand("nbdcopy '" + uri + "' " + out);
    ASSERT_EQ(copy.exitCode, 0) << copy.output << nbdkit_->Log();
    EXPECT_TRUE(ReadFileBytes(out) == expected);
    // Uri() leads to the same port with the plain nbd scheme; --tls=require must turn such a
    // client away.
    CommandResult plain = RunCommand("nbdinfo --size " + Uri());
    EXPECT_NE(plain.exitCode, 0) << "without TLS: " << plain.output;
    // Each round needs its own nbdkit, so this repeats the order of TearDown. The contexts are
    // dropped with the shares they point into, and the reset keeps TearDown from stopping the same
    // process again.
    shares_.clear();
    contexts_.clear();
    StopNbdkit();
    nbdkit_.reset();
  }
}

TEST_F(PluginTest, ParametersAreChecked) {
  const std::string password = dir_.File("password");
  // The file serves twice: as a password file, and as a users file whose only line lacks the
  // NAME:HASH form.
  WriteFileBytes(password, {'p', 'w', '\n'});
  struct Case {
    std::string parameters;
    std::string message;
  };
  // Each case has one thing wrong. The last three give a valid user and password, read from a file
  // by the leading +, so that only the final parameter can be the reason for the refusal.
  const Case cases[] = {
      {"user=alice password=secret", "never taken from the command line"},
      {"user=alice", "needs password="},
      {"listen=127.0.0.1:0", "no users"},
      {"users=" + password, "NAME:HASH"},
      {"users=/nonexistent", "cannot open the users file"},
      {"user=alice password=+" + password + " protocol=1.03", "1.01 or 1.02"},
      {"user=alice password=+" + password + " tls-cert=x", "go together"},
      {"user=alice password=+" + password + " colour=blue", "unknown parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    std::vector<std::string> argv = {"/usr/bin/env", "nbdkit",       "--foreground",
                                     "--unix",       dir_.File("s"), kPlugin};
    // Splits at spaces. For "user=alice password=secret" the first word ends at 10 and the next
    // starts at 11; there find gives npos, min turns it into the length 26, and `at` becomes 27,
    // which ends the loop. The path of the temporary directory must therefore hold no space.
    for (size_t at = 0; at < c.parameters.size();) {
      const size_t end = std::min(c.parameters.find(' ', at), c.parameters.size());
      argv.push_back(c.parameters.substr(at, end - at));
      at = end + 1;
    }
    CommandResult result =
        RunToVerdict(argv, c.message, dir_.File("nbdkit.log"), NbdkitEnvironment());
    EXPECT_TRUE(ExitedWith(result.exitCode, 1)) << result.exitCode << "\n" << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
  }
}

// Clients write through one connection while another reads the export from start to end, over
// and over: every cell read holds the latest write that ended before the read began, or one
// that began before the read ended, never older data read ahead.
#ifdef MIRRANE_HAVE_LIBNBD
TEST_F(PluginTest, SequentialReaderNeverSeesStaleReadAhead) {
  StartNbdkit();
  constexpr size_t kCell = 4096;
  constexpr size_t kCells = 1024;  // 4 MiB
  constexpr uint32_t kWrites = 600;
  // Cell i holds (i, version) in every 8 bytes; version 0 at first.
  auto fill = [](uint8_t* cell, uint32_t index, uint32_t version) {
    for (size_t at = 0; at < kCell; at += 8) {
      std::memcpy(cell + at, &index, 4);
      std::memcpy(cell + at + 4, &version, 4);
    }
  };
  std::vector<uint8_t> image(kCell * kCells);
  for (uint32_t i = 0; i < kCells; ++i) fill(&image[i * kCell], i, 0);
  const std::string disk = dir_.File("disk.img");
  WriteFileBytes(disk, image);
  ASSERT_EQ(Connect(disk, MIRRANE_KIND_HARD_DISK, 1, 1), 0);

  std::mutex lock;
  std::vector<uint32_t> completed(kCells, 0);  // newest version whose write returned
  // The cell each version was written to. Versions count from 1, hence one entry more than there
  // are writes; entry 0 is unused, as version 0 is the initial content of the cells.
  std::vector<uint32_t> versionCell(kWrites + 1, 0);
  // The newest version whose write may have begun; no read can rightly return a higher one.
  std::atomic<uint32_t> started{0};
  std::atomic<bool> writerFailed{false};
  std::atomic<bool> done{false};

  std::thread writer([&] {
    nbd_handle* nbd = nbd_create();
    if (nbd == nullptr || nbd_connect_uri(nbd, Uri().c_str()) == -1) {
      // Setting `done` as well lets the reader's loop end although nothing was written; the
      // failure is reported after the join.
      writerFailed = true;
      done = true;
      if (nbd != nullptr) nbd_close(nbd);
      return;
    }
    // The fixed seed gives the same sequence of cells in every run; only the timing against the
    // reader varies.
    std::mt19937 random(12345);
    std::vector<uint8_t> cell(kCell);
    for (uint32_t version = 1; version <= kWrites && !writerFailed; ++version) {
      const uint32_t index = random() % kCells;
      fill(cell.data(), index, version);
      {
        std::lock_guard<std::mutex> hold(lock);
        // Recorded before `started` is raised and the write is sent, so a reader that meets this
        // version always finds its cell here.
        versionCell[version] = index;
      }
      started = version;
      if (nbd_pwrite(nbd, cell.data(), kCell, uint64_t{index} * kCell, 0) == -1) {
        writerFailed = true;
        break;
      }
      std::lock_guard<std::mutex> hold(lock);
      // Set only after the write returned: from now on a read that begins must show this version
      // or a newer one. Versions only rise, so plain assignment keeps the newest.
      completed[index] = version;
    }
    done = true;
    nbd_close(nbd);
  });

  // A handle is a connection of its own, so the reads travel apart from the writes.
  nbd_handle* nbd = nbd_create();
  ASSERT_NE(nbd, nullptr);
  ASSERT_NE(nbd_connect_uri(nbd, Uri().c_str()), -1) << nbd_get_error();
  constexpr size_t kRead = 16 * kCell;
  std::vector<uint8_t> buffer(kRead);
  size_t reads = 0;
  size_t stale = 0;
  std::string firstStale;
  // One pass is 4 MiB in reads of 64 KiB, which makes 64 reads. At least 128 are made, two whole
  // passes, even if the writer finishes early.
  while (!done || reads < 2 * kCells * kCell / kRead) {
    for (size_t offset = 0; offset < kCells * kCell; offset += kRead) {
      std::vector<uint32_t> before;
      {
        std::lock_guard<std::mutex> hold(lock);
        // Copied before the read is sent. Taken afterwards, it would also demand writes that ended
        // during the read, which the read may rightly have missed.
        before = completed;
      }
      ASSERT_NE(nbd_pread(nbd, buffer.data(), kRead, offset, 0), -1) << nbd_get_error();
      // Loaded after the read returned, because a write that began during the read may already
      // show in it.
      const uint32_t newest = started.load();
      ++reads;
      for (size_t at = 0; at < kRead; at += kCell) {
        const uint32_t index = static_cast<uint32_t>((offset + at) / kCell);
        uint32_t cellIndex = 0, version = 0;
        std::memcpy(&cellIndex, &buffer[at], 4);
        std::memcpy(&version, &buffer[at + 4], 4);
        // If version 5 of a cell was complete before the read and version 9 had begun by its end,
        // 5 to 9 pass this check; 4 is stale.
        bool ok = cellIndex == index && version >= before[index] && version <= newest;
        if (ok && version > 0) {
          std::lock_guard<std::mutex> hold(lock);
          // A version within the range may still belong to another cell, so it must also be one
          // that was written to this cell. Version 0 never came from the writer and is left out.
          ok = versionCell[version] == index;
        }
        // Every bad cell is counted, but only the first is described, to keep the failure message
        // short.
        if (!ok && stale++ == 0) {
          firstStale = "cell " + std::to_string(index) + " read as cell " +
                       std::to_string(cellIndex) + " version " + std::to_string(version) +
                       ", written before the read: " + std::to_string(before[index]);
        }
      }
    }
  }
  nbd_close(nbd);
  // After the join the writer can change nothing more, so the results below are final.
  writer.join();
  EXPECT_FALSE(writerFailed);
  EXPECT_EQ(stale, 0u) << firstStale;
  EXPECT_GT(reads, 0u);
}
#endif

}  // namespace
}  // namespace mirrane::tools_test
