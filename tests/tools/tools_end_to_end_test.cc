// mirrane-share and mirrane-device as a user runs them: the share command serves an image
// through the library to the device, and NBD clients that nobody here wrote read and write the
// virtual drive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "mirrane/result_codes.h"
#include "mirrane/version.h"
#include "tests/support/posix/device_fixture.h"
#include "tests/support/posix/tool_process.h"

namespace mirrane::tools_test {
namespace {

const std::string& kBin = kToolsBin;
const std::string& kDevice = kDeviceTool;
const std::string& kShare = kShareTool;
// The limit given to each wait for a log line, an exit or a ports file. A wait ends as soon as its
// condition holds, so a generous value costs time only in failing runs.
constexpr int kWaitMs = 20000;

class ToolsTest : public DeviceFixture {
 protected:
  // A missing client program fails the test instead of skipping it. The fatal assertion returns
  // before DeviceFixture::SetUp runs, and GoogleTest then leaves out the test body.
  void SetUp() override {
    for (const char* tool : {"nbdinfo", "nbdcopy", "qemu-img", "qemu-io"}) {
      ASSERT_TRUE(HaveProgram(tool)) << tool << " is not installed";
    }
    DeviceFixture::SetUp();
  }

  // Starts the share command and returns without waiting for it to connect. It reads devicePort_,
  // so a device must be running first. The password travels in the environment because the command
  // refuses one on its command line, as UsageErrorsAreClear checks.
  std::unique_ptr<Process> Share(std::vector<std::string> extra, const std::string& log,
                                 const std::string& password = "s3cr3t") {
    std::vector<std::string> argv = {kShare, "--device", "127.0.0.1:" + std::to_string(devicePort_),
                                     "--user", "alice"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(argv, dir_.File(log),
                                     std::vector<std::string>{"MIRRANE_PASSWORD=" + password});
  }

  // Shares and waits until the device exports the drive.
  std::unique_ptr<Process> ShareUntilExported(std::vector<std::string> extra,
                                              const std::string& exportName = "drive1") {
    const std::string exported = exportName + " is exported";
    // The device's log may already hold this line from an earlier share of the same test, so the
    // count is taken before the start and one more is awaited. With one export logged so far,
    // before is 1 and the wait is for the second.
    const size_t before = device_->CountInLog(exported);
    auto share = Share(std::move(extra), "share.log");
    // A non-fatal check, since GoogleTest's ASSERT macros return without a value and cannot be
    // used in a function that returns one. The caller gets the process even when the export never
    // came.
    EXPECT_TRUE(device_->WaitForLog(exported, kWaitMs, before + 1))
        << device_->Log() << share->Log();
    return share;
  }

  // The path part of the URI selects the export, so the name must equal the one the device logs as
  // exported. It uses nbdPort_ and therefore suits only a device that serves NBD over TCP.
  std::string Uri(const std::string& name = "drive1") const {
    return "nbd://127.0.0.1:" + std::to_string(nbdPort_) + "/" + name;
  }

  std::string MakeIso() {
    std::string iso = dir_.File("boot.iso");
    RunCommand("mkdir -p " + dir_.File("tree"));
    // The size is deliberately uneven: 3 MiB are 1536 sectors of 2048 bytes, and the 123 bytes
    // left over make the file end inside a sector.
    WriteFileBytes(dir_.File("tree/data.bin"), PatternData(3 * 1024 * 1024 + 123, 5));
    CommandResult made =
        RunCommand("genisoimage -quiet -V MIRRANE -o " + iso + " " + dir_.File("tree"));
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return iso;
  }
};

// Compares the exported drive with the image file byte for byte, once for each client program and
// once with two connections reading at the same time.
TEST_F(ToolsTest, SharedIsoReadsBackEqualThroughNbdClients) {
  StartDevice();
  std::string iso = MakeIso();
  auto share = ShareUntilExported({"--image", iso});
  const std::vector<uint8_t> expected = ReadFileBytes(iso);

  CommandResult size = RunCommand("nbdinfo --size " + Uri());
  ASSERT_EQ(size.exitCode, 0) << size.output;
  EXPECT_EQ(size.output, std::to_string(expected.size()) + "\n");

  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> outputs;
  };
  const std::string a = dir_.File("a.iso"), b = dir_.File("b.iso");
  // In the last case both copies run in the background and the two waits collect their statuses.
  // If the first copy fails, && stops there with its status; otherwise the status of the second
  // decides, so a failure of either one reaches result.exitCode.
  const Case cases[] = {
      {"nbdcopy", "nbdcopy " + Uri() + " " + a, {a}},
      {"qemu-img", "qemu-img convert -f raw -O raw " + Uri() + " " + a, {a}},
      {"two clients at once",
       "nbdcopy --request-size=65536 " + Uri() + " " + a + " & nbdcopy --request-size=65536 " +
           Uri() + " " + b + " & wait %1 && wait %2",
       {a, b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases write to the same names, so old output is deleted first. Otherwise a client that
    // wrote nothing could pass on the file of the case before it.
    RunCommand("rm -f " + a + " " + b);
    CommandResult result = RunCommand(c.command);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // The vectors are compared inside EXPECT_TRUE so that a mismatch prints the path and not
    // megabytes of bytes.
    for (const std::string& out : c.outputs) EXPECT_TRUE(ReadFileBytes(out) == expected) << out;
  }
  // An interrupt is the normal way to end a share: the command closes the connection, logs that it
  // did and exits with 0.
  EXPECT_EQ(share->Stop(SIGINT, kWaitMs), 0) << share->Log();
  EXPECT_NE(share->Log().find("Closed after"), std::string::npos) << share->Log();
}

// A multi-disc set: the device exports disc 1, and after each request (SIGUSR1, as there is no
// terminal) the next disc with its own size; after the last disc comes the first again.
TEST_F(ToolsTest, DiscsOfASetFollowEachOtherOnRequest) {
  StartDevice();
  const std::string disc1 = dir_.File("disc1.iso"), disc2 = dir_.File("disc2.iso");
  // The discs differ in length, 700 sectors (1433600 bytes) against 1300 (2662400 bytes), so the
  // size reported by nbdinfo is enough to tell which one is in. Different seeds make their
  // contents differ too.
  WriteFileBytes(disc1, PatternData(700 * 2048, 11));
  WriteFileBytes(disc2, PatternData(1300 * 2048, 12));
  auto share = ShareUntilExported({"--image", disc1, "--image", disc2});
  ASSERT_TRUE(share->WaitForLog("In now: disc 1 of 2: disc1.iso", kWaitMs)) << share->Log();
  EXPECT_NE(share->Log().find("kill -USR1"), std::string::npos) << share->Log();

  struct Step {
    const char* shown;
    const std::string& file;
  };
  // The third step checks the wrap from the last disc to the first. Its text equals that of the
  // first step, which is why the loop counts log lines instead of just looking for them.
  const Step steps[] = {{"disc 1 of 2: disc1.iso", disc1},
                        {"disc 2 of 2: disc2.iso", disc2},
                        {"disc 1 of 2: disc1.iso", disc1}};
  const std::string out = dir_.File("out.iso");
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.shown);
    // The first disc is in from the start, so only the later steps send a request.
    if (i > 0) {
      const size_t announced = device_->CountInLog("medium announced");
      const std::string shown = std::string("In now: ") + step.shown;
      // Both counts must be read before the signal, or a quick answer would be counted as old. For
      // the third step the log already shows disc 1 once, so before is 1 and the second occurrence
      // is awaited.
      const size_t before = share->CountInLog(shown);
      ASSERT_TRUE(share->Signal(SIGUSR1));
      ASSERT_TRUE(share->WaitForLog(shown, kWaitMs, before + 1)) << share->Log();
      // The share's line alone does not show that the device has taken note of the new disc.
      // Clients are started only after the device's own line, or they could still meet the
      // previous size.
      ASSERT_TRUE(device_->WaitForLog("medium announced", kWaitMs, announced + 1))
          << device_->Log();
    }
    const std::vector<uint8_t> expected = ReadFileBytes(step.file);
    CommandResult size = RunCommand("nbdinfo --size " + Uri());
    ASSERT_EQ(size.exitCode, 0) << size.output;
    EXPECT_EQ(size.output, std::to_string(expected.size()) + "\n");
    // A longer disc 2 left in the output file could otherwise spoil the comparison with the
    // shorter disc 1 that follows.
    RunCommand("rm -f " + out);
    CommandResult copy = RunCommand("nbdcopy " + Uri() + " " + out);
    ASSERT_EQ(copy.exitCode, 0) << copy.output;
    EXPECT_TRUE(ReadFileBytes(out) == expected);
  }
  EXPECT_EQ(share->Stop(SIGINT, kWaitMs), 0) << share->Log();
}

TEST_F(ToolsTest, WritesReachTheImageOnlyWithWrite) {
  // The export of the read-only share goes a second after it closes.
  StartDevice({"--wait", "1"});
  const std::string image = dir_.File("disk.img");
  const std::vector<uint8_t> original = PatternData(1024 * 1024, 7);
  WriteFileBytes(image, original);

  {
    // The inner scope ends the read-only share before the writable one starts, as both use the
    // export name drive1 and the same image.
    auto share = ShareUntilExported({"--image", image, "--as", "disk"});
    CommandResult info = RunCommand("nbdinfo --json " + Uri());
    EXPECT_NE(info.output.find("\"is_read_only\": true"), std::string::npos) << info.output;
    CommandResult write = RunCommand("qemu-io -f raw -c 'write -P 90 1000 5000' " + Uri());
    // The first letter is left out so that the match holds for both "Permission" and "permission".
    EXPECT_NE(write.output.find("ermission"), std::string::npos) << write.output;
    EXPECT_EQ(share->Stop(SIGINT, kWaitMs), 0) << share->Log();
    // The export outlives its connection by the second given to --wait. The test waits for it to
    // go, so that the next client meets the writable export and not what remains of the read-only
    // one.
    ASSERT_TRUE(device_->WaitForLog("withdrawn", kWaitMs)) << device_->Log();
  }
  EXPECT_TRUE(ReadFileBytes(image) == original) << "nothing is written without --write";

  auto share = ShareUntilExported({"--image", image, "--as", "disk", "--write"});
  // Writes the value 90 to bytes 1000 to 5999. Neither end falls on a 512-byte boundary, so the
  // bytes next to the range, in the same sectors, must come through unchanged.
  CommandResult write = RunCommand("qemu-io -f raw -c 'write -P 90 1000 5000' " + Uri());
  ASSERT_EQ(write.exitCode, 0) << write.output;
  EXPECT_EQ(write.output.find("error"), std::string::npos) << write.output;
  // The image file is read below while the share is still running, so the written data is flushed
  // first.
  CommandResult flush = RunCommand("qemu-io -f raw -c 'flush' " + Uri());
  EXPECT_EQ(flush.exitCode, 0) << flush.output;

  std::vector<uint8_t> expected = original;
  // The same change made in memory. Comparing the whole image with it shows the new bytes in place
  // and everything around them untouched.
  std::fill_n(expected.begin() + 1000, 5000, uint8_t{90});
  EXPECT_TRUE(ReadFileBytes(image) == expected) << "the image file holds the written bytes";
  const std::string back = dir_.File("back.img");
  CommandResult copy = RunCommand("nbdcopy " + Uri() + " " + back);
  ASSERT_EQ(copy.exitCode, 0) << copy.output;
  EXPECT_TRUE(ReadFileBytes(back) == expected) << "and reads back the same";
  // SIGTERM must end a share as cleanly as SIGINT does in the other tests.
  EXPECT_EQ(share->Stop(SIGTERM, kWaitMs), 0) << share->Log();
}

TEST_F(ToolsTest, TlsWithAPinnedCertificate) {
  ASSERT_TRUE(HaveProgram("openssl")) << "openssl is not installed";
  const std::string cert = dir_.File("cert.pem"), key = dir_.File("key.pem");
  CommandResult made = RunCommand(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mirrane-test -keyout " + key +
      " -out " + cert);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  CommandResult print =
      RunCommand("openssl x509 -in " + cert + " -noout -fingerprint -sha256 | cut -d= -f2");
  std::string fingerprint;
  // openssl prints the digest as pairs of hex digits with colons between them. Dropping everything
  // else, the line end included, leaves 64 digits for the 32 bytes of a SHA-256 value, the form
  // that --pin is given below.
  for (char c : print.output) {
    if (std::isxdigit(static_cast<unsigned char>(c))) fingerprint += c;
  }
  ASSERT_EQ(fingerprint.size(), 64u) << print.output;
  StartDevice({"--tls-cert", cert, "--tls-key", key});
  std::string iso = MakeIso();

  // The certificate is self-signed, so without a pin it cannot be verified and the command gives
  // up with 3.
  auto refused = Share({"--image", iso, "--secure"}, "refused.log");
  EXPECT_EQ(refused->Wait(kWaitMs), 3) << refused->Log();
  EXPECT_NE(refused->Log().find(ResultText(MIRRANE_E_CERTIFICATE_NOT_VERIFIED)), std::string::npos)
      << refused->Log();
  // The search is exact: the command has to print the fingerprint without separators and in
  // openssl's letter case, so that a user can copy it straight into --pin.
  EXPECT_NE(refused->Log().find(fingerprint), std::string::npos) << refused->Log();

  auto share = ShareUntilExported({"--image", iso, "--secure", "--pin", fingerprint});
  const std::string out = dir_.File("out.iso");
  CommandResult copy = RunCommand("nbdcopy " + Uri() + " " + out);
  ASSERT_EQ(copy.exitCode, 0) << copy.output;
  EXPECT_TRUE(ReadFileBytes(out) == ReadFileBytes(iso));
  EXPECT_EQ(share->Stop(SIGINT, kWaitMs), 0) << share->Log();
}

// On a terminal the share command asks: the password without echo, whether to trust an
// unverified certificate (showing its fingerprint), whether to allow writing.
TEST_F(ToolsTest, QuestionsOnATerminal) {
  ASSERT_TRUE(HaveProgram("script") && HaveProgram("openssl")) << "needs script, openssl";
  const std::string cert = dir_.File("cert.pem"), key = dir_.File("key.pem");
  CommandResult made = RunCommand(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mirrane-test -keyout " + key +
      " -out " + cert);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  StartDevice({"--tls-cert", cert, "--tls-key", key});
  const std::string iso = MakeIso();
  const std::string disk = dir_.File("disk.img");
  const std::vector<uint8_t> original = PatternData(128 * 1024, 6);
  WriteFileBytes(disk, original);
  struct Step {
    std::string prompt;  // shown on the terminal, then
    std::string answer;  // typed
  };
  // One run of the command: its extra arguments, the dialogue in order, whether an export must
  // follow, and texts the terminal must have shown by the end.
  struct Case {
    const char* what;
    std::string args;
    std::vector<Step> steps;
    bool exported;
    int exitCode;  // after the device stops, when exported
    std::vector<std::string> shown;
  };
  // The first case turns reconnecting off because the loop stops the device to end it, and the
  // command should then exit with 3 instead of trying again. The last case uses --insecure to
  // avoid the certificate question and has no password step: the refusal to write ends the command
  // with 1.
  const Case cases[] = {
      {"certificate trusted",
       "--reconnect=off --image " + iso,
       {{"Password for alice@127.0.0.1: ", "s3cr3t\n"}, {"Connect anyway?", "y\n"}},
       true,
       3,
       {"SHA-256 fingerprint", "next time: --pin"}},
      {"certificate refused",
       "--image " + iso,
       {{"Password for", "s3cr3t\n"}, {"Connect anyway?", "n\n"}},
       false,
       3,
       {ResultText(MIRRANE_E_CERTIFICATE_NOT_VERIFIED)}},
      {"writing refused",
       "--insecure --write --as disk --image " + disk,
       {{"Allow writing?", "n\n"}},
       false,
       1,
       {"writing was not confirmed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answers = dir_.File("answers");
    // A new FIFO for each case keeps unread answers from reaching the next one. Opening it for
    // writing blocks until a reader has it open, so the open below also waits until the started
    // process takes its input from there.
    RunCommand("rm -f " + answers + " && mkfifo " + answers);
    const size_t before = device_->CountInLog("drive1 is exported");
    const std::string command = kShare + " --device 127.0.0.1:" + std::to_string(devicePort_) +
                                " --user alice --secure " + c.args;
    // script runs the command on a pseudo-terminal, which makes it ask questions at all. With -e
    // it passes on the command's exit code, which the Wait below relies on, and its own transcript
    // goes to /dev/null since tty.log already gets the output.
    Process share({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"}, dir_.File("tty.log"),
                  {}, answers);
    // Typed only once asked, as a user would.
    int keyboard = open(answers.c_str(), O_WRONLY);
    ASSERT_GE(keyboard, 0);
    for (const Step& step : c.steps) {
      ASSERT_TRUE(share.WaitForLog(step.prompt, kWaitMs)) << share.Log();
      ASSERT_EQ(write(keyboard, step.answer.data(), step.answer.size()),
                static_cast<ssize_t>(step.answer.size()));
    }
    if (c.exported) {
      ASSERT_TRUE(device_->WaitForLog("drive1 is exported", kWaitMs, before + 1))
          << share.Log() << device_->Log();
      CommandResult size = RunCommand("nbdinfo --size " + Uri());
      EXPECT_EQ(size.output, std::to_string(ReadFileBytes(iso).size()) + "\n");
      // Ends the accepted share from the device's side, which is what leads to its exit code of 3.
      EXPECT_EQ(device_->Stop(SIGTERM, kWaitMs), 0);
    }
    EXPECT_EQ(share.Wait(kWaitMs), c.exitCode) << share.Log();
    // Closed only after the command has ended, since closing the last writer earlier would give
    // script an end of input in the middle of the session.
    close(keyboard);
    for (const std::string& text : c.shown) {
      EXPECT_NE(share.Log().find(text), std::string::npos) << text << "\n" << share.Log();
    }
    // Anything echoed while typing would be in this log, as it holds all that the terminal showed.
    EXPECT_EQ(share.Log().find("s3cr3t"), std::string::npos) << "the password is not echoed";
    // This case stopped the device, so the next one needs a new one with the same certificate.
    if (c.exported) StartDevice({"--tls-cert", cert, "--tls-key", key});
  }
  // The last case offered this image with --write and was answered no, so its bytes must not have
  // changed.
  EXPECT_TRUE(ReadFileBytes(disk) == original);
}

TEST_F(ToolsTest, RefusalsPrintTheLibraryMessage) {
  StartDevice({"--refuse-write"});
  const std::string image = dir_.File("disk.img");
  WriteFileBytes(image, PatternData(64 * 1024, 3));
  std::string iso = MakeIso();
  // Keeps virtual drive 2 occupied for the whole test, which is what makes the "drive in use" case
  // fail. The other cases do not ask for a drive number and so fail for their own reasons.
  auto holder = ShareUntilExported({"--image", iso, "--virtual-drive", "2"}, "drive2");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string password;
    int exitCode;
    std::string message;
  };
  // A refusal that comes from the device ends the command with 1, while a missing image file, a
  // local matter, gives 2. Where ResultText is used, the expected text follows the library's
  // wording instead of repeating it here.
  const Case cases[] = {
      {"wrong password",
       {"--image", iso},
       "wrong",
       1,
       "Authentication failed " + ResultText(MIRRANE_E_AUTHENTICATION_FAILED)},
      {"write refused",
       {"--image", image, "--as", "disk", "--write"},
       "s3cr3t",
       1,
       "Write support not allowed by the device " + ResultText(MIRRANE_E_WRITE_NOT_ALLOWED)},
      {"drive in use",
       {"--image", iso, "--virtual-drive", "2"},
       "s3cr3t",
       1,
       ResultText(MIRRANE_E_NO_SUCH_STORAGE_NUMBER)},
      {"no such file",
       {"--image", dir_.File("missing.iso")},
       "s3cr3t",
       2,
       dir_.File("missing.iso") + " does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto share = Share(c.args, "refusal.log", c.password);
    EXPECT_EQ(share->Wait(kWaitMs), c.exitCode) << share->Log();
    EXPECT_NE(share->Log().find(c.message), std::string::npos) << share->Log();
  }
  // The holder must have survived the refused attempts and still close normally.
  EXPECT_EQ(holder->Stop(SIGINT, kWaitMs), 0) << holder->Log();
  // The password never shows in the device's log.
  EXPECT_EQ(device_->Log().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(device_->Log().find("wrong"), std::string::npos);
}

TEST_F(ToolsTest, OlderDeviceAndShutdown) {
  StartDevice({"--protocol", "1.01"});
  std::string iso = MakeIso();
  // The same --virtual-drive 2 is exported as drive2 in RefusalsPrintTheLibraryMessage, but with a
  // device limited to protocol 1.01 the drive appears under the default name drive1.
  auto share = ShareUntilExported({"--image", iso, "--virtual-drive", "2", "--reconnect=off"});
  EXPECT_NE(device_->Log().find("ZOLAN MSP 01.02"), std::string::npos);
  CommandResult size = RunCommand("nbdinfo --size " + Uri());
  EXPECT_EQ(size.output, std::to_string(ReadFileBytes(iso).size()) + "\n") << size.output;

  // Stopping the device ends the connection; the share command, told not to reconnect, says so.
  EXPECT_EQ(device_->Stop(SIGTERM, kWaitMs), 0) << device_->Log();
  EXPECT_NE(device_->Log().find("stopped"), std::string::npos);
  EXPECT_EQ(share->Wait(kWaitMs), 3) << share->Log();
  EXPECT_NE(share->Log().find("The device ended the connection"), std::string::npos)
      << share->Log();
}

// A real block device, shared by its name from the enumeration: a loop device over a file.
TEST_F(ToolsTest, LoopDeviceSharedByName) {
  const std::string backing = dir_.File("loop.img");
  const std::vector<uint8_t> original = PatternData(4 * 1024 * 1024, 11);
  WriteFileBytes(backing, original);
  CommandResult attach = RunCommand("losetup -f --show " + backing);
  // Attaching a loop device takes privileges and kernel support that a build machine may lack, so
  // the test is skipped then. rfind with position 0 tests for a prefix: the output must begin with
  // the device path.
  if (attach.exitCode != 0 || attach.output.rfind("/dev/loop", 0) != 0) {
    GTEST_SKIP() << "no loop device here: " << attach.output;
  }
  const std::string device = attach.output.substr(0, attach.output.find('\n'));
  // Drops the five characters of "/dev/", so "/dev/loop7" becomes "loop7", the name the share
  // command lists.
  const std::string name = device.substr(5);
  // Detaches on every way out, including the early return of a failed assertion. It is declared
  // before any share, so a share still running is destroyed first, and the backing file in dir_
  // outlives them both.
  struct Detach {
    std::string device;
    ~Detach() { RunCommand("losetup -d " + device); }
  } detach{device};

  CommandResult list = RunCommand(kShare + " --list");
  // The space after the name keeps loop1 from being found in the entry of loop10.
  ASSERT_NE(list.output.find(name + " "), std::string::npos) << list.output;

  StartDevice();
  {
    auto share = ShareUntilExported({name, "--write"});
    CommandResult size = RunCommand("nbdinfo --size " + Uri());
    EXPECT_EQ(size.output, std::to_string(original.size()) + "\n") << size.output;
    const std::string out = dir_.File("loop-back.img");
    CommandResult copy = RunCommand("nbdcopy " + Uri() + " " + out);
    ASSERT_EQ(copy.exitCode, 0) << copy.output;
    EXPECT_TRUE(ReadFileBytes(out) == original);
    // Fills bytes 4096 to 12287 with 33, whole 4096-byte blocks this time, as the target is a real
    // block device.
    CommandResult write = RunCommand("qemu-io -f raw -c 'write -P 33 4096 8192' " + Uri());
    ASSERT_EQ(write.exitCode, 0) << write.output;
    EXPECT_EQ(write.output.find("error"), std::string::npos) << write.output;
    EXPECT_EQ(share->Stop(SIGINT, kWaitMs), 0) << share->Log();
  }
  // Written data may still be in the block device's buffers after the share has closed. It is
  // pushed down to the backing file before that file is read, while the loop device is still
  // attached.
  RunCommand("blockdev --flushbufs " + device);
  std::vector<uint8_t> expected = original;
  std::fill_n(expected.begin() + 4096, 8192, uint8_t{33});
  EXPECT_TRUE(ReadFileBytes(backing) == expected);
}

// A drive whose file system is mounted: written only when the user says so (--yes, or yes on a
// terminal to a question that names the mount point and whose default is no); read with a
// warning.
TEST_F(ToolsTest, MountedDriveIsWrittenOnlyWhenConfirmed) {
  const std::string backing = dir_.File("fat.img");
  WriteFileBytes(backing, std::vector<uint8_t>(16 * 1024 * 1024));
  CommandResult attach = RunCommand("losetup -f --show " + backing);
  // Unlike LoopDeviceSharedByName, this test fails where no loop device can be attached.
  ASSERT_EQ(attach.exitCode, 0) << "no loop device here: " << attach.output;
  ASSERT_EQ(attach.output.rfind("/dev/loop", 0), 0u) << attach.output;
  const std::string device = attach.output.substr(0, attach.output.find('\n'));
  const std::string name = device.substr(5);
  const std::string mountPoint = dir_.File("mnt");
  struct Detach {
    std::string device, mountPoint;
    // The order matters: a mounted file system keeps the loop device busy, so it is unmounted
    // before the detach. The results are ignored, as after an early failure there may be nothing
    // to unmount.
    ~Detach() {
      RunCommand("umount " + mountPoint);
      RunCommand("losetup -d " + device);
    }
  } detach{device, mountPoint};
  CommandResult made =
      RunCommand("PATH=$PATH:/usr/sbin:/sbin mkfs.ext4 -q -F " + device + " && mkdir " +
                 mountPoint + " && mount " + device + " " + mountPoint);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string named = name + " is mounted on " + mountPoint;
  // Each share below is an export of its own: exports go with their connection.
  StartDevice({"--wait", "0"});

  // Without a terminal.
  {
    // The count must stay the same after the refusal, which shows that the drive was not exported
    // even for a moment.
    const size_t before = device_->CountInLog("drive1 is exported");
    auto refused = Share({name, "--write"}, "refused.log");
    EXPECT_EQ(refused->Wait(kWaitMs), 1) << refused->Log();
    EXPECT_TRUE(Contains(refused->Log(), "not shared: " + name + " is mounted")) << refused->Log();
    EXPECT_TRUE(Contains(refused->Log(), named)) << refused->Log();
    EXPECT_EQ(device_->CountInLog("drive1 is exported"), before) << device_->Log();
  }
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "--write --yes" : "read-only");
    auto share = ShareUntilExported(write ? std::vector<std::string>{name, "--write", "--yes"}
                                          : std::vector<std::string>{name});
    EXPECT_TRUE(Contains(share->Log(), write ? ", writable" : ", read-only")) << share->Log();
    // The warning belongs to the read-only share alone. With --write and --yes the user has
    // already agreed, so its absence is checked as well.
    EXPECT_EQ(Contains(share->Log(), "warning: " + named), !write) << share->Log();
    EXPECT_EQ(share->Stop(SIGINT, kWaitMs), 0) << share->Log();
  }

  // On a terminal: the mount question's default is no, and a yes is not asked again by the lock
  // question that follows.
  struct Case {
    const char* what;
    std::string answer;
    bool exported;
  };
  for (const Case& c : {Case{"default", "\n", false}, Case{"yes", "y\n", true}}) {
    SCOPED_TRACE(c.what);
    const std::string answers = dir_.File("answers");
    RunCommand("rm -f " + answers + " && mkfifo " + answers);
    const size_t before = device_->CountInLog("drive1 is exported");
    // The password is set inside the command, so no password prompt comes up and the confirmations
    // are the only questions to answer.
    const std::string command = "env MIRRANE_PASSWORD=s3cr3t " + kShare +
                                " --device 127.0.0.1:" + std::to_string(devicePort_) +
                                " --user alice --write " + name;
    Process share({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"}, dir_.File("tty.log"),
                  {}, answers);
    // Blocks until the started process has opened the FIFO for reading.
    int keyboard = open(answers.c_str(), O_WRONLY);
    ASSERT_GE(keyboard, 0);
    for (const std::string& step : {std::string("Allow writing? [y/N]"), named}) {
      ASSERT_TRUE(share.WaitForLog(step, kWaitMs)) << share.Log();
      // The general writing question gets a yes in both cases, so that the mount question is
      // reached; only there does the case's own answer count. In the "default" case the typed
      // lines are "y" and then an empty one.
      const std::string typed = step == named ? c.answer : "y\n";
      ASSERT_EQ(write(keyboard, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
    EXPECT_TRUE(Contains(share.Log(), "anyway? [y/N]")) << share.Log();
    if (c.exported) {
      ASSERT_TRUE(device_->WaitForLog("drive1 is exported", kWaitMs, before + 1))
          << share.Log() << device_->Log();
      EXPECT_EQ(share.Stop(SIGINT, kWaitMs), 0) << share.Log();
      // Two is one prompt for writing and one for the mount. Both spellings of the default are
      // counted, so an additional question would show whichever way it leaned.
      EXPECT_EQ(share.CountInLog("[Y/n]") + share.CountInLog("[y/N]"), 2u) << share.Log();
    } else {
      EXPECT_EQ(share.Wait(kWaitMs), 1) << share.Log();
    }
    close(keyboard);
  }
}

// Copying works on the local image alone, so no device is started and the command names neither a
// device nor a user.
TEST_F(ToolsTest, CopyWritesTheImageOrItsFirstBlocks) {
  std::string iso = MakeIso();
  const std::vector<uint8_t> whole = ReadFileBytes(iso);
  struct Case {
    std::string limit;
    size_t bytes;
  };
  // The limit counts blocks of 2048 bytes, so 5 gives 10240 bytes. An empty limit leaves the
  // option out and must yield the whole image.
  const Case cases[] = {{"", whole.size()}, {"1", 2048}, {"2", 4096}, {"5", 5 * 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::string out = dir_.File("copy" + c.limit + ".iso");
    CommandResult result = RunCommand(kShare + " copy --image " + iso + " " + out +
                                      (c.limit.empty() ? "" : " --limit " + c.limit));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::vector<uint8_t> copied = ReadFileBytes(out);
    ASSERT_EQ(copied.size(), c.bytes);
    // The range is as long as the copy, so this compares it with the start of the image; the size
    // has been asserted before.
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), whole.begin()));
  }
}

// One user with the password from a file or from the environment, NBD on a Unix socket.
TEST_F(ToolsTest, SingleUserAndUnixSocket) {
  const std::string iso = MakeIso();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> environment;
  };
  const Case cases[] = {
      {"password file", {"--password-file", dir_.File("password")}, {}},
      {"environment", {}, {"MIRRANE_DEVICE_PASSWORD=s3cr3t"}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A socket name for each run, so that a socket file left by the first device cannot get in the
    // way of the second.
    const std::string socket = dir_.File("nbd" + std::to_string(++run) + ".sock");
    std::vector<std::string> argv = {kDevice,  "--listen",     "127.0.0.1:0",
                                     "--unix", socket,         "--user",
                                     "alice",  "--ports-file", dir_.File("device.ports")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Without this the second run could find the first run's ports file at once and connect to a
    // port that is no longer served.
    std::remove(dir_.File("device.ports").c_str());
    device_ = std::make_unique<Process>(argv, dir_.File("device.log"), c.environment);
    DevicePorts ports;
    ASSERT_TRUE(WaitForPortsFile(dir_.File("device.ports"), *device_, kWaitMs, &ports))
        << device_->Log();
    EXPECT_EQ(ports.nbdUri, "nbd+unix:///?socket=" + socket);
    // The device was started here and not through StartDevice, and --listen with port 0 lets the
    // system pick the port. Share reads this field, so it has to be set before the first share.
    devicePort_ = ports.library;
    {
      auto share = ShareUntilExported({"--image", iso});
      const std::string out = dir_.File("out.iso");
      RunCommand("rm -f " + out);
      // The quotes keep the shell from treating the question mark in the URI as a pattern.
      CommandResult copy = RunCommand("nbdcopy 'nbd+unix:///drive1?socket=" + socket + "' " + out);
      ASSERT_EQ(copy.exitCode, 0) << copy.output;
      EXPECT_TRUE(ReadFileBytes(out) == ReadFileBytes(iso));
      EXPECT_EQ(share->Stop(SIGINT, kWaitMs), 0) << share->Log();
    }
    EXPECT_EQ(device_->Stop(SIGTERM, kWaitMs), 0) << device_->Log();
    EXPECT_EQ(device_->Log().find("s3cr3t"), std::string::npos);
  }
}

TEST_F(ToolsTest, UsageErrorsAreClear) {
  struct Case {
    std::string command;
    int exitCode;
    std::string message;
  };
  // A line end with nothing before it must count as an empty password, not as a password of one
  // character.
  WriteFileBytes(dir_.File("empty-password"), {'\n'});
  // The two programs number their errors differently. The share command answers a bad command line
  // with 64 and a missing image with 2; the device answers a bad command line with 2, and an
  // unusable users file or an empty password with 1.
  const Case cases[] = {
      {kShare + " --list", 0, "NAME"},
      {kShare + " --device 127.0.0.1 --user a --password x --image y", 64, "never taken"},
      {kShare + " --image y", 64, "--device"},
      {kShare + " --device h --user a --image y --pin 00", 64, "go with --secure"},
      {kShare + " --device h --user a --virtual-drive 3 --image y", 64, "1 or 2"},
      {kShare + " copy --image y --image z out", 64, "copy takes one --image"},
      {kShare + " --device h --user a --image y --image z --as disk", 64, "cdrom or removable"},
      {kShare + " --device h --user a --image " + dir_.File("password") + " --image " +
           dir_.File("missing.iso"),
       2, dir_.File("missing.iso") + " does not exist"},
      {kDevice + " --user alice --password x", 2, "never taken"},
      {kDevice + " --listen 127.0.0.1:0", 2, "no users"},
      {kDevice + " --users " + dir_.File("password"), 1, "NAME:HASH"},
      {kDevice + " --users /nonexistent", 1, "cannot open the users file"},
      {kDevice + " --protocol 1.03 --user a", 2, "1.01 or 1.02"},
      {kDevice + " --version", 0, std::string("mirrane-device ") + MIRRANE_VERSION_STRING},
      {kDevice + " --user alice", 2, "needs a password"},
      // Braces: the password file is the command's input, not /dev/null.
      {"{ " + kDevice + " hash-password bob < " + dir_.File("empty-password") + "; }", 1,
       "the password is empty"},
      {kDevice + " --users " + dir_.File("users") + " --tls-cert " + dir_.File("users"), 2,
       "go together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CommandResult result;
    // The exit code is part of the choice because the last row also has --users, but its mistake
    // is in the options: it expects 2 and takes the ordinary path. The exec below replaces the
    // shell, so the process being watched is the device itself.
    if (c.command.find(" --users ") != std::string::npos && c.exitCode == 1) {
      // The device's own checks of its users file run inside nbdkit.
      result =
          RunToVerdict({"/bin/sh", "-c", "exec " + c.command}, c.message, dir_.File("usage.log"));
      EXPECT_TRUE(ExitedWith(result.exitCode, c.exitCode)) << result.exitCode << "\n"
                                                           << result.output;
    } else {
      // Empty input keeps a command that reads its standard input from waiting for someone to
      // type.
      result = RunCommand(c.command + " < /dev/null");
      EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    }
    // On a machine without drives --list prints a notice instead of the table with its NAME
    // heading. Its exit code has been checked by then, so only the text is passed over.
    if (c.message == "NAME" && result.output.find("No drive") != std::string::npos) continue;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace mirrane::tools_test
