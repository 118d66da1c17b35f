// The command line of mirrane-share and the messages it gives a user: help per command, the
// forms of options, the exit codes, --version, --list --json, and for each failure a user meets
// its cause and the next step beside the library's message and result code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mirrane/result_codes.h"
#include "mirrane/version.h"
#include "tests/support/posix/device_fixture.h"
#include "tests/support/posix/tool_process.h"

namespace mirrane::tools_test {
namespace {

// Runs the real mirrane-share, and for some tests mirrane-device, as child processes and checks
// what a user would see: exit status, printed messages and log lines. One-shot commands go through
// a shell and are judged once they end. Shares that stay up run as processes: a test waits for a
// log line that proves the wanted state, sends a signal, then checks status and log. Most failure
// tests are tables of cases run in a loop, with a fresh device where the cases need different
// device options. Exit statuses follow one scheme throughout: 0 success, 1 refused by the device,
// 2 unusable drive or file, 3 no connection, 64 bad usage, 130 interrupted.
const std::string& kBin = kToolsBin;
const std::string& kDevice = kDeviceTool;
const std::string& kShare = kShareTool;
// Upper limit, 20 seconds, for each single wait on a log line or on a process to end. A wait
// returns as soon as its condition holds, so a large value costs time only when a test fails.
constexpr int kWaitMs = 20000;

// A TCP socket of the test on 127.0.0.1: listening (connections complete, nobody answers) or
// closed again at once (its port refuses).
class LocalPort {
 public:
  // If bind or getsockname fails, port_ stays 0 and nothing is reported here, so tests that use a
  // port first assert that it is greater than 0.
  explicit LocalPort(bool listening) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still zero from the initialiser, which makes the kernel choose a free port;
    // getsockname then reads back which one it chose.
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    // The kernel completes handshakes for a listening socket by itself, up to the backlog, without
    // any accept. A client therefore connects and then waits for bytes that do not come.
    if (listening) {
      ::listen(socket_, 8);
    } else {
      // port_ keeps its number after the socket is closed, so the test can still name a port on
      // which nothing listens.
      Close();
    }
  }
  ~LocalPort() { Close(); }
  int port() const { return port_; }

 private:
  // Resetting to -1 makes a second call harmless: for a port that refuses, the constructor has
  // already closed the socket when the destructor runs.
  void Close() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }
  int socket_ = -1;
  int port_ = 0;
};

// Adds to the device fixture a disc image to share, a builder for share command lines and a maker
// of TLS certificates. The tests also use the fixture's device, its ports and its directory
// directly.
class ShareCommandLineTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    image_ = dir_.File("disc.iso");
    // 300 blocks of 2048 bytes are 614400 bytes, which the share prints as 600.0 KiB; the test of
    // exit statuses expects that text, so a change of size here must be made there too.
    WriteFileBytes(image_, PatternData(300 * 2048, 4));
  }

  // A share command to `port` of `host` (the device's library port by default, kNbdPort its
  // NBD port) with the test's password in the environment and `input` on standard input.
  static constexpr int kNbdPort = -1;
  // Builds a shell line, so all parts are read by the shell: `input` stands in single quotes and
  // must not contain one. `args` comes after --device and --user, which lets a caller pass "--
  // -nodrive" without turning those two into operands. With no input, standard input is /dev/null,
  // so that nothing can wait for typing.
  std::string ShareCommand(const std::string& args, int port = 0,
                           const std::string& host = "127.0.0.1",
                           const std::string& input = "") const {
    // kNbdPort (-1) is tested first because it is not zero either and would otherwise be taken as
    // a literal port. Then any other non-zero value is used as given, and 0 means the device's
    // library port.
    const int to = port == kNbdPort ? nbdPort_ : port != 0 ? port : devicePort_;
    // An IPv6 address holds colons itself, so it needs brackets before ":port" is added: "::1"
    // with port 4000 becomes "[::1]:4000".
    const std::string device = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // The password assignment stands after the pipe, directly before the share, so it applies to
    // the share and not to printf. printf ends the input with a newline, as a typed line would
    // have.
    return (input.empty() ? "" : "printf '%s\\n' '" + input + "' | ") + "MIRRANE_PASSWORD=s3cr3t " +
           kShare + " --device " + device + ":" + std::to_string(to) + " --user alice " + args +
           (input.empty() ? " < /dev/null" : "");
  }

  enum class Issued { kSelfSigned, kByTheCa, kByTheCaExpired };

  // A certificate for `name` (an IPv4 address or a DNS name) as stem.pem with its key stem.key:
  // self-signed, or issued by the test's CA (dir/ca/ca.pem, made on first use), valid now or
  // expired in 2020.
  void MakeCertificate(const std::string& stem, const std::string& name, Issued issued) {
    // Returns void because the ASSERT macros leave the function they stand in with a plain return.
    // Both paths are also used after a cd into the CA's folder below, so they have to be absolute.
    const std::string cert = dir_.File(stem + ".pem"), key = dir_.File(stem + ".key");
    if (issued == Issued::kSelfSigned) {
      // -nodes writes the key without a passphrase; with one, openssl would ask for it here and
      // the device would need it to load the key.
      CommandResult made =
          RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                     " -keyout " + key + " -out " + cert);
      ASSERT_EQ(made.exitCode, 0) << made.output;
      return;
    }
    const std::string ca = dir_.File("ca");
    // One CA serves all certificates of a test, so a single --ca-file fits each of them. The empty
    // index.txt and the serial file starting at 01 are the database that `openssl ca` needs before
    // it can issue anything.
    if (!HaveFile(ca + "/ca.pem")) {
      CommandResult made =
          RunCommand("(mkdir -p " + ca + " && cd " + ca +
                     " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca"
                     " -keyout ca.key -out ca.pem && : > index.txt && echo 01 > serial)");
      ASSERT_EQ(made.exitCode, 0) << made.output;
    }
    const bool address = name.find_first_not_of("0123456789.") == std::string::npos;
    // The relative names in this configuration are resolved from the CA's folder, which is why the
    // command below changes into it first. unique_subject=no lets several certificates carry the
    // same subject, for instance a valid and an expired one for the same address.
    WriteText(ca + "/" + stem + ".cnf",
              "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
              "default_md=sha256\npolicy=p\nx509_extensions=e\nunique_subject=no\n"
              "[p]\ncommonName=supplied\n[e]\nsubjectAltName=" +
                  std::string(address ? "IP:" : "DNS:") + name + "\n");
    // `openssl ca` accepts an explicit start and end, so the expired certificate gets a one-day
    // validity that is long past. In all other respects it is issued like the valid one, which
    // leaves the expiry as the only thing wrong with it.
    const std::string dates = issued == Issued::kByTheCaExpired
                                  ? " -startdate 20200101000000Z -enddate 20200102000000Z"
                                  : " -days 2";
    // Makes a key and a signing request, then has the CA sign it. -batch keeps openssl from asking
    // for confirmation, and -notext leaves only the PEM block in the output. The parentheses run
    // it in a subshell.
    CommandResult made = RunCommand(
        "(cd " + ca + " && openssl req -new -newkey rsa:2048 -nodes -subj /CN=" + name +
        " -keyout " + key + " -out " + stem + ".csr && openssl ca -batch -notext -config " + stem +
        ".cnf -cert ca.pem -keyfile ca.key -in " + stem + ".csr -out " + cert + dates + ")");
    ASSERT_EQ(made.exitCode, 0) << made.output;
  }

  // F_OK asks only whether something exists at the path; it says nothing about its type or whether
  // it can be read.
  static bool HaveFile(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  static void WriteText(const std::string& path, const std::string& text) {
    WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
  }

  // Path of the image that most tests share or copy; written anew by SetUp for each test.
  std::string image_;
};

TEST_F(ShareCommandLineTest, HelpPerCommandListsItsOptionsAndTheExitCodes) {
  struct Case {
    std::string args;
    std::string usage;
    std::string option;  // one of the command's own options
  };
  // The same help must be reachable by long and short option and by both spellings of list. Each
  // row picks an option that belongs to the command, so general help printed in place of a
  // command's own would be noticed.
  const Case cases[] = {
      {"--help", "Usage: mirrane-share [OPTION]", "--device=HOST"},
      {"-h", "Usage: mirrane-share [OPTION]", "--virtual-drive"},
      {"copy --help", "Usage: mirrane-share copy", "--limit=N"},
      {"list --help", "Usage: mirrane-share list", "--json"},
      {"--list --help", "Usage: mirrane-share list", "mount_points"},
      {"copy -h", "Usage: mirrane-share copy", "--image=FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    CommandResult result = RunCommand(kShare + " " + c.args);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // rfind with position 0 can only match at the very start, so this checks that the output
    // begins with the usage line and has no warning before it.
    EXPECT_EQ(result.output.rfind(c.usage, 0), 0u) << result.output;
    EXPECT_TRUE(Contains(result.output, c.option)) << result.output;
    // The blanks around each number make it match as an entry of its own: "  0 " is not found
    // inside "  130 ", because a 3 stands before that 0.
    for (const char* code : {"  0 ", "  1 ", "  2 ", "  3 ", "  4 ", "  5 ", "  64 ", "  130 "}) {
      EXPECT_TRUE(Contains(result.output, code)) << code << "\n" << result.output;
    }
  }
  // --virtual-drive belongs to sharing and the general help shows it, so its absence here proves
  // that copy's help is not just the general list with another title.
  EXPECT_FALSE(Contains(RunCommand(kShare + " copy --help").output, "--virtual-drive"));
}

TEST_F(ShareCommandLineTest, VersionNamesTheToolAndTheLoadedLibrary) {
  for (const char* option : {"--version", "-V"}) {
    CommandResult result = RunCommand(kShare + " " + option);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The macro is the version this test was compiled with. The tool must report exactly that on
    // its first line, and the library it has loaded must report it as well, so a tool running with
    // a library of another version fails here.
    EXPECT_EQ(result.output.rfind("mirrane-share " MIRRANE_VERSION_STRING "\n", 0), 0u)
        << result.output;
    EXPECT_TRUE(Contains(result.output, "library " MIRRANE_VERSION_STRING)) << result.output;
  }
}

TEST_F(ShareCommandLineTest, BadUsageExitsWith64AndNamesTheOption) {
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {"--bogus", "unknown option \"--bogus\""},
      {"-qx --device h --user a " + image_, "unknown option \"-x\""},
      {"--device", "--device needs a value"},
      {"--device h --user a -i", "-i needs a value"},
      {"--secure=yes --device h --user a " + image_, "--secure takes no value"},
      {"--device=h --user=a --image=" + image_ + " --limit=3", "--limit goes with copy"},
      {"--device h --user a --json --image " + image_, "--json goes with --list"},
      {"--list --device h", "go with sharing"},
      {"copy --device h --image " + image_ + " out.iso", "go with sharing"},
      {"copy --image " + image_, "then OUTPUT"},
      {"--device h --user a --virtual-drive=3 --image " + image_, "1 or 2"},
      {"--device h --user a --password=x --image " + image_, "never taken"},
      {"--device h --user a --image " + image_ + " --pin 00", "go with --secure"},
      {"list extra", "list takes no drive"},
      {"--device h --user a --reconnect=off --reconnect-for=10s --image " + image_,
       "--reconnect=off and --reconnect-for contradict each other"},
      {"--device h --user a --reconnect-for=1m30 --image " + image_,
       "--reconnect-for must be a duration such as 90s, 1m30s"},
      {"--device h --user a --reconnect-for=30s1m --image " + image_,
       "--reconnect-for must be a duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    CommandResult result = RunCommand(kShare + " " + c.args + " < /dev/null");
    EXPECT_EQ(result.exitCode, 64) << result.output;
    EXPECT_TRUE(Contains(result.output, c.message)) << result.output;
    // Whatever the mistake, the message also has to point to --help.
    EXPECT_TRUE(Contains(result.output, "--help")) << result.output;
  }
}

// --opt=value, combined short options, and "--" before an operand that looks like an option.
TEST_F(ShareCommandLineTest, OptionFormsReachTheDevice) {
  StartDevice();
  const std::string device = "127.0.0.1:" + std::to_string(devicePort_);
  // The first row uses --opt=value throughout. The second combines two flags in "-qy", attaches a
  // value in "-ualice" and separates others by a space. The third starts with an operand and ends
  // with "--image" after "--"; the loop recognises it by that last element.
  const std::vector<std::string> cases[] = {
      {"--device=" + device, "--user=alice", "--image=" + image_, "--virtual-drive=2"},
      {"-qy", "-d", device, "-ualice", "-i", image_, "--as=removable"},
      {image_, "--device", device, "--user", "alice", "--", "--image"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.front());
    // The device and its log live on through all cases, so the lines already there are counted
    // before the share starts. If one export is logged, the wait below asks for a second, and the
    // line of an earlier case cannot satisfy it.
    const size_t before = device_->CountInLog(" is exported");
    std::vector<std::string> argv = {kShare};
    argv.insert(argv.end(), args.begin(), args.end());
    Process share(argv, dir_.File("share.log"), {"MIRRANE_PASSWORD=s3cr3t"});
    if (args.back() == "--image") {
      // After "--" it is an operand: a second drive besides the image, which is bad usage.
      EXPECT_EQ(share.Wait(kWaitMs), 64) << share.Log();
      EXPECT_TRUE(Contains(share.Log(), "give one DRIVE or --image FILE")) << share.Log();
      continue;
    }
    ASSERT_TRUE(device_->WaitForLog(" is exported", kWaitMs, before + 1))
        << share.Log() << device_->Log();
    EXPECT_EQ(share.Stop(SIGINT, kWaitMs), 0) << share.Log();
  }
  // A drive name that starts with "-" is an operand only after "--".
  CommandResult dashed = RunCommand(ShareCommand("-- -nodrive"));
  EXPECT_EQ(dashed.exitCode, 2) << dashed.output;
  EXPECT_TRUE(Contains(dashed.output, "no drive named \"-nodrive\"")) << dashed.output;
  CommandResult option = RunCommand(ShareCommand("-nodrive"));
  EXPECT_EQ(option.exitCode, 64) << option.output;
  // Operands before options keep their order.
  const std::string out = dir_.File("first.iso");
  // With --image as the source, the only operand is the output, even though it stands before the
  // options. The limit counts blocks of 2048 bytes, so --limit=3 gives a file of 6144 bytes.
  CommandResult copy = RunCommand(kShare + " copy " + out + " -q --limit=3 --image=" + image_);
  ASSERT_EQ(copy.exitCode, 0) << copy.output;
  EXPECT_EQ(ReadFileBytes(out).size(), 3u * 2048) << copy.output;
}

TEST_F(ShareCommandLineTest, ListAsJsonParses) {
  for (const char* args : {"--list --json", "list --json"}) {
    SCOPED_TRACE(args);
    // Standard error is dropped so that the output is what a script reading standard output would
    // get: it must start with the JSON array itself.
    CommandResult result = RunCommand(kShare + " " + args + " 2>/dev/null");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    ASSERT_EQ(result.output.rfind("[", 0), 0u) << result.output;
    // A missing helper program fails the test instead of skipping it, here and in the other tests
    // that need one.
    ASSERT_TRUE(HaveProgram("python3")) << "python3 is not installed";
    const std::string json = dir_.File("list.json");
    RunCommand(kShare + " " + args + " > " + json);
    // Besides parsing, each row must have exactly these keys, neither more nor fewer. The last
    // check compares with sysfs: a block device whose folder has no "partition" entry is a whole
    // disk and must not be listed as a partition. A machine without drives passes with "ok 0".
    CommandResult check = RunCommand(
        "python3 -c 'import json,sys\n"
        "rows = json.load(open(sys.argv[1]))\n"
        "import os\n"
        "keys = {\"name\", \"kind\", \"size_bytes\", \"model\", \"label\", \"backing_file\", "
        "\"mount_points\", \"in_use\"}\n"
        "assert isinstance(rows, list)\n"
        "for row in rows:\n"
        "    assert set(row) == keys, row\n"
        "    assert isinstance(row[\"in_use\"], bool) and isinstance(row[\"mount_points\"], list)\n"
        "    block = \"/sys/class/block/\" + row[\"name\"]\n"
        "    whole = os.path.isdir(block) and not os.path.exists(block + \"/partition\")\n"
        "    assert not (whole and row[\"kind\"] == \"partition\"), (\"a disk\", row)\n"
        "print(\"ok\", len(rows))' " +
        json);
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_EQ(check.output.rfind("ok ", 0), 0u) << check.output;
  }
  CommandResult table = RunCommand(kShare + " --list");
  EXPECT_EQ(table.exitCode, 0) << table.output;
  // Either text is right, since the machine that runs the test may have no drive to list.
  EXPECT_TRUE(Contains(table.output, "MOUNTED ON") || Contains(table.output, "No drive"))
      << table.output;
}

// A loop device is listed as what it is, with the file behind it.
TEST_F(ShareCommandLineTest, ListNamesALoopDeviceAndItsFile) {
  ASSERT_TRUE(HaveProgram("losetup")) << "losetup is missing (util-linux)";
  // --show prints the path of the device that --find picked. Attaching it read-only protects the
  // image from writes through the loop device.
  CommandResult attached = RunCommand("losetup --find --show --read-only " + image_);
  ASSERT_EQ(attached.exitCode, 0) << attached.output;
  // For "/dev/loop7" and a newline, the newline is at index 10, so 5 characters from index 5 are
  // taken: "loop7", the form in which the share lists drives.
  const std::string loop = attached.output.substr(5, attached.output.find('\n') - 5);  // /dev/
  CommandResult table = RunCommand(kShare + " --list");
  CommandResult json = RunCommand(kShare + " --list --json");
  // Detached before the first check, because a failing ASSERT leaves the test at once and would
  // otherwise leave the loop device attached to the machine. Both listings are taken before this
  // for the same reason.
  RunCommand("losetup -d /dev/" + loop);
  EXPECT_EQ(table.exitCode, 0) << table.output;
  EXPECT_TRUE(Contains(json.output, "\"name\": \"" + loop + "\", \"kind\": \"loop device\""))
      << loop << "\n"
      << json.output;
  EXPECT_TRUE(Contains(json.output, "\"backing_file\": \"" + image_ + "\"")) << loop << "\n"
                                                                             << json.output;
  // The newline before and the blank after the name tie the match to a whole first column, so
  // "loop1" is not found in the row of "loop10".
  const size_t row = table.output.find("\n" + loop + " ");
  ASSERT_NE(row, std::string::npos) << table.output;
  // Cuts out just this row, so that the kind and the file are not found in the row of another loop
  // device. If it is the last row without a newline, the huge count makes substr take the rest.
  const std::string line = table.output.substr(row + 1, table.output.find('\n', row + 1) - row - 1);
  EXPECT_TRUE(Contains(line, "loop device")) << line;
  EXPECT_TRUE(Contains(line, image_)) << line;
}

// Each failure a user meets: its cause and next step, and the library's code.
TEST_F(ShareCommandLineTest, ConnectionFailuresSayWhatToDo) {
  ASSERT_TRUE(HaveProgram("openssl")) << "openssl is not installed";
  MakeCertificate("self", "127.0.0.1", Issued::kSelfSigned);
  // Valid and issued by the CA, but for another name, so with --ca-file only the name can be the
  // reason for its refusal.
  MakeCertificate("other", "other.example", Issued::kByTheCa);
  MakeCertificate("old", "127.0.0.1", Issued::kByTheCaExpired);
  LocalPort closed(false);
  LocalPort silent(true);
  ASSERT_GT(closed.port(), 0);
  ASSERT_GT(silent.port(), 0);
  // The members with default values come last, so a row can leave them out. A row that needs a
  // later one has to spell out those before it, as the rows with standard input do with the host.
  struct Case {
    const char* what;
    bool device;  // whether a device is started, with:
    std::vector<std::string> options;
    int port;  // 0: the device's; kNbdPort: its NBD port
    std::string args;
    int exitCode;
    std::vector<std::string> shown;
    std::string host = "127.0.0.1";
    std::string input = "";    // standard input of the share
    bool drive1Taken = false;  // another share holds virtual drive 1 already
  };
  const std::vector<std::string> selfSigned = {"--tls-cert", dir_.File("self.pem"), "--tls-key",
                                               dir_.File("self.key")};
  const std::vector<std::string> otherName = {"--tls-cert", dir_.File("other.pem"), "--tls-key",
                                              dir_.File("other.key")};
  const std::vector<std::string> expired = {"--tls-cert", dir_.File("old.pem"), "--tls-key",
                                            dir_.File("old.key")};
  // Status 3 covers all that goes wrong up to a verified connection, certificates included; 1
  // means that the device was reached and refused the login, the write or the drive. An empty
  // password file or "wrong" on standard input must win over the right password that ShareCommand
  // puts in the environment. The pin of 64 zeros has the length of a SHA-256 in hex, so it is a
  // well-formed pin that does not match.
  const Case cases[] = {
      {"closed port",
       false,
       {},
       closed.port(),
       "--image " + image_,
       3,
       {"connection refused", "127.0.0.1:" + std::to_string(closed.port()),
        ResultText(MIRRANE_E_CONNECT_FAILED), "in the clear"}},
      {"silence",
       false,
       {},
       silent.port(),
       "--image " + image_,
       3,
       {"the device did not answer: is 127.0.0.1:" + std::to_string(silent.port()) +
            " the device's address and port?",
        ResultText(MIRRANE_E_DEVICE_NOT_SUPPORTED)}},
      {"TLS device without --secure",
       true,
       selfSigned,
       0,
       "--image " + image_,
       3,
       {"try again with --secure", ResultText(MIRRANE_E_DEVICE_NOT_SUPPORTED)}},
      {"the device's NBD port",
       true,
       {},
       kNbdPort,
       "--image " + image_,
       3,
       {"is an NBD server, not the port where the device listens for the library",
        "mirrane-device --listen"}},
      {"the device's NBD port with --secure",
       true,
       {},
       kNbdPort,
       "--secure --image " + image_,
       3,
       {"is an NBD server, not the port where the device listens for the library",
        "mirrane-device --listen", ResultText(MIRRANE_E_SSL_NOT_AVAILABLE)}},
      {"closed port on IPv6 loopback",
       false,
       {},
       closed.port(),
       "--image " + image_,
       3,
       {"connection refused by [::1]:" + std::to_string(closed.port()) + ": nothing listens",
        "with [::1]:" + std::to_string(closed.port())},
       "::1"},
      {"plain device with --secure",
       true,
       {},
       0,
       "--secure --image " + image_,
       3,
       {"leave out --secure", ResultText(MIRRANE_E_SSL_NOT_AVAILABLE)}},
      {"self-signed certificate",
       true,
       selfSigned,
       0,
       "--secure --image " + image_,
       3,
       {"unknown issuer", "--ca-file", "--pin ", ResultText(MIRRANE_E_CERTIFICATE_NOT_VERIFIED)}},
      {"certificate for another name",
       true,
       otherName,
       0,
       "--secure --ca-file " + dir_.File("ca/ca.pem") + " --image " + image_,
       3,
       {"name mismatch: it was not issued for 127.0.0.1", "--pin ",
        ResultText(MIRRANE_E_CERTIFICATE_NOT_VERIFIED)}},
      {"expired certificate",
       true,
       expired,
       0,
       "--secure --ca-file " + dir_.File("ca/ca.pem") + " --image " + image_,
       3,
       {"not trusted: expired", "renew the device's certificate", "--pin ",
        ResultText(MIRRANE_E_CERTIFICATE_NOT_VERIFIED)}},
      {"wrong password",
       true,
       {},
       0,
       "--password-file /dev/null --image " + image_,
       1,
       {"check --user and the password", ResultText(MIRRANE_E_AUTHENTICATION_FAILED)}},
      {"wrong password on standard input (--password-file -)",
       true,
       {},
       0,
       "--password-file - --image " + image_,
       1,
       {"check --user and the password", ResultText(MIRRANE_E_AUTHENTICATION_FAILED)},
       "127.0.0.1",
       "wrong"},
      {"password on standard input (--password-file -), write refused",
       true,
       {"--refuse-write"},
       0,
       "--password-file - --image " + image_ + " --as disk --write --yes",
       1,
       {"the device does not accept write support", "leave out --write to share read-only",
        ResultText(MIRRANE_E_WRITE_NOT_ALLOWED)},
       "127.0.0.1",
       "s3cr3t"},
      {"a pin that does not match",
       true,
       selfSigned,
       0,
       "--secure --pin " + std::string(64, '0') + " --image " + image_,
       3,
       {"the device's certificate does not match --pin " + std::string(64, '0'),
        "its SHA-256 fingerprint is ", ResultText(MIRRANE_E_CERTIFICATE_NOT_VERIFIED)}},
      {"virtual drive 1 taken by another library",
       true,
       {},
       0,
       "--image " + image_,
       1,
       {"the device refused virtual drive 1: another library shares that drive already",
        "try --virtual-drive 2", ResultText(MIRRANE_E_NO_SUCH_STORAGE_NUMBER)},
       "127.0.0.1",
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ends the device of the previous case before a new one starts with other options. Cases that
    // use no device run without one.
    device_.reset();
    if (c.device) StartDevice(c.options);
    // Declared outside the if so that it lives to the end of the iteration and still holds drive 1
    // while the share under test asks for it.
    std::unique_ptr<Process> holder;
    if (c.drive1Taken) {
      holder = std::make_unique<Process>(
          std::vector<std::string>{kShare, "--device", "127.0.0.1:" + std::to_string(devicePort_),
                                   "--user", "alice", "--image", image_, "--quiet"},
          dir_.File("holder.log"), std::vector<std::string>{"MIRRANE_PASSWORD=s3cr3t"});
      // Without this wait either of the two shares could get the drive first, and the refusal
      // would hit the wrong one.
      ASSERT_TRUE(device_->WaitForLog("drive1 is exported", kWaitMs)) << device_->Log();
    }
    CommandResult result = RunCommand(ShareCommand(c.args, c.port, c.host, c.input));
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    for (const std::string& text : c.shown) {
      EXPECT_TRUE(Contains(result.output, text)) << text << "\n" << result.output;
    }
    // Compares two truth values, so it checks both directions: a share without --secure must warn
    // that its connection is in the clear, and one with --secure must not, whatever else goes
    // wrong in the case.
    EXPECT_EQ(Contains(result.output, "in the clear"), !Contains(c.args, "--secure"))
        << result.output;
  }
}

// An address locked out after failed logins is refused without a check, and told so: typing the
// right password now does not help, and the share says to wait rather than to check it.
TEST_F(ShareCommandLineTest, ALockedOutAddressIsToldToWait) {
  // One failed login is enough to lock the address, for 60 seconds. The second share below has to
  // reach the device within that time.
  StartDevice({"--lockout-failures", "1", "--lockout-time", "60"});
  const CommandResult wrong =
      RunCommand(ShareCommand("--password-file /dev/null --image " + image_));
  EXPECT_EQ(wrong.exitCode, 1) << wrong.output;
  EXPECT_TRUE(Contains(wrong.output, "check --user and the password")) << wrong.output;
  // This share uses the right password from the environment, so only the lockout can be the reason
  // for the refusal. Its result code differs from that of a wrong password, which is how the share
  // can tell the two apart.
  const CommandResult locked = RunCommand(ShareCommand("--image " + image_));
  EXPECT_EQ(locked.exitCode, 1) << locked.output;
  EXPECT_TRUE(Contains(locked.output, "locked out after too many failed logins")) << locked.output;
  EXPECT_TRUE(Contains(locked.output, "wait a minute")) << locked.output;
  EXPECT_FALSE(Contains(locked.output, "check --user and the password")) << locked.output;
  EXPECT_TRUE(Contains(locked.output, ResultText(MIRRANE_E_NO_PERMISSION))) << locked.output;
}

// What the exit status of a share says: 0 only when something was shared before the user ended
// it; 130 for an interrupt before anything was shared (also while a device that is still
// starting is tried again); with several devices, one that was never shared with gives its
// failure's status and is named.
TEST_F(ShareCommandLineTest, ExitStatusesSayWhatHappened) {
  StartDevice();
  LocalPort closed(false);
  LocalPort silent(true);
  ASSERT_GT(closed.port(), 0);
  ASSERT_GT(silent.port(), 0);
  const std::string device = "127.0.0.1:" + std::to_string(devicePort_);
  const std::string refusing = "127.0.0.1:" + std::to_string(closed.port());
  const std::string quiet = "127.0.0.1:" + std::to_string(silent.port());
  // `before` is the log text that must appear before the signal is sent. It fixes the phase in
  // which the interrupt arrives, and the expected status depends on that phase.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string before;  // shown before Ctrl-C
    int exitCode;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
  };
  // 130 is 128 plus 2, the number of SIGINT, as shells report an interrupt. In the second row
  // --reconnect-for=1m keeps the share trying a port that refuses, so the interrupt falls among
  // the attempts. In the last row one device works until the end, yet the status is 3, because the
  // other was never shared with.
  const Case cases[] = {
      {"Ctrl-C while the device does not answer",
       {"--device", quiet},
       "Connecting to " + quiet,
       130,
       {"interrupted before anything was shared"},
       {"Closed after"}},
      {"Ctrl-C while a device that is still starting is tried again",
       {"--device", refusing, "--reconnect-for=1m"},
       refusing + ": no connection yet: ",
       130,
       {"trying again in ", "interrupted before anything was shared"},
       {"Closed after"}},
      {"Ctrl-C after sharing",
       {"--device", device},
       "Ctrl-C ends",
       0,
       {"Sharing " + image_ + " (raw, 600.0 KiB) as virtual drive 1 of " + device, "Closed after"},
       {"interrupted", "never shared"}},
      {"two devices, one of them refusing",
       {"--device", device, "--device", refusing},
       "Ctrl-C ends",
       3,
       {"with 1 of 2 devices (not with " + refusing + ") as their virtual drive 1",
        "connection refused by " + refusing, "Closed after", "never shared with " + refusing},
       {"of 1 of 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {kShare, "--user", "alice", "--image", image_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process share(argv, dir_.File("share.log"), {"MIRRANE_PASSWORD=s3cr3t"});
    // Sent too early, the signal would meet another phase: the share that is to end with 0 would,
    // for instance, still be connecting and end with 130.
    ASSERT_TRUE(share.WaitForLog(c.before, kWaitMs)) << share.Log();
    EXPECT_EQ(share.Stop(SIGINT, kWaitMs), c.exitCode) << share.Log();
    for (const std::string& text : c.shown) {
      EXPECT_TRUE(Contains(share.Log(), text)) << text << "\n" << share.Log();
    }
    for (const std::string& text : c.notShown) {
      EXPECT_FALSE(Contains(share.Log(), text)) << text << "\n" << share.Log();
    }
  }
}

// --reconnect-for covers the first connection: a device that starts a moment after the share is
// shared with once it listens.
TEST_F(ShareCommandLineTest, AShareWaitsWithinItsLimitForADeviceStillStarting) {
  // Yields a port number on which nothing listens yet; the late device is started on the same
  // number further down.
  LocalPort reserved(false);
  ASSERT_GT(reserved.port(), 0);
  const std::string address = "127.0.0.1:" + std::to_string(reserved.port());
  Process share(
      {kShare, "--user", "alice", "--image", image_, "--device", address, "--reconnect-for=1m"},
      dir_.File("share.log"), {"MIRRANE_PASSWORD=s3cr3t"});
  // Waiting until the first attempt has failed proves that the share really was there before the
  // device. The limit of one minute exceeds the 40 seconds these two waits may take at most.
  ASSERT_TRUE(share.WaitForLog("no connection yet", kWaitMs)) << share.Log();
  ASSERT_TRUE(share.WaitForLog("attempt 1 failed", kWaitMs)) << share.Log();
  // Only the port for the library has to be the one announced to the share; the NBD port is left
  // to the system with 0.
  Process late({kDevice, "--listen", address, "--nbd", "127.0.0.1:0", "--users", dir_.File("users"),
                "--verbose"},
               dir_.File("late.log"));
  EXPECT_TRUE(late.WaitForLog("drive1 is exported", kWaitMs)) << late.Log() << share.Log();
  EXPECT_TRUE(share.WaitForLog("Ctrl-C ends", kWaitMs)) << share.Log();
  EXPECT_EQ(share.Stop(SIGINT, kWaitMs), 0) << share.Log();
  // Just cleans up: the status of the device is not checked, as the test is about the share.
  late.Stop(SIGTERM, kWaitMs);
}

// A prompt ended with Ctrl-C gives the terminal back with its echo on, and the status of an
// interrupt: the password prompts of both tools and the question about a certificate.
TEST_F(ShareCommandLineTest, CtrlCAtAPromptLeavesTheTerminalAsItWas) {
  ASSERT_TRUE(HaveProgram("python3") && HaveProgram("stty") && HaveProgram("openssl"))
      << "needs python3, stty and openssl";
  MakeCertificate("self", "127.0.0.1", Issued::kSelfSigned);
  StartDevice({"--tls-cert", dir_.File("self.pem"), "--tls-key", dir_.File("self.key")});
  // Built by hand and not with ShareCommand, which would put the password in the environment and
  // /dev/null on standard input; the share must ask on the terminal here.
  const std::string share = kShare + " --device 127.0.0.1:" + std::to_string(devicePort_) +
                            " --user alice --secure --image " + image_;
  struct Case {
    const char* what;
    std::string steps;  // the prompts and what is typed at each
    std::string command;
  };
  // Each --step gives the prompt to wait for and what to type at it; \x03 is the character that
  // Ctrl-C sends. The certificate question comes up because the device's certificate is
  // self-signed and no --ca-file is given. Both prompts of hash-password are covered, since the
  // interrupt can come at either.
  const Case cases[] = {
      {"the share's password", "--step 'Password for' '\\x03'", share},
      {"the certificate question",
       "--step 'Password for' 's3cr3t\\n' --step 'Connect anyway?' '\\x03'", share},
      {"hash-password's first prompt", "--step 'Password:' '\\x03'",
       kDevice + " hash-password alice"},
      {"hash-password's second prompt", "--step 'Password:' 'a\\n' --step 'Repeat' '\\x03'",
       kDevice + " hash-password alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CommandResult result =
        RunCommand("python3 " MIRRANE_ON_TERMINAL " " + c.steps + " -- " + c.command);
    // This is the status of the helper script. The status of the tool is in the text it prints, as
    // exit=130.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(Contains(result.output, "\nexit=130\n")) << result.output;
    // The blanks matter: the terminal's settings show " echo " when echo is on and " -echo " when
    // it is off, and plain "echo" would match both.
    EXPECT_TRUE(Contains(result.output, " echo ")) << result.output;
    EXPECT_FALSE(Contains(result.output, " -echo ")) << result.output;
    // Matters for the row that types the password: with echo off it must not show up on the
    // terminal.
    EXPECT_FALSE(Contains(result.output, "s3cr3t")) << result.output;
  }
}

// Where no name server answers, a share tells it within the connection's time limit and a few
// seconds of its own checks (it hung before: the checks looked the name up again without a
// limit), also with --reconnect=off.
TEST_F(ShareCommandLineTest, ANameServerThatNeverAnswersIsToldInBoundedTime) {
  ASSERT_TRUE(HaveProgram("unshare") && HaveProgram("python3")) << "needs unshare, python3";
  // A steady clock is not moved by corrections of the system time, so the measured span is real.
  const auto start = std::chrono::steady_clock::now();
  // timeout ends a share that hangs after 120 seconds, so the test then fails on its status and on
  // the time limit instead of blocking the run.
  const CommandResult result =
      RunCommand("MIRRANE_PASSWORD=x timeout 120 bash " MIRRANE_SILENT_NAME_SERVER " " + kShare +
                 " --device somename.example:9999 --user alice --reconnect=off --image " + image_ +
                 " < /dev/null");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exitCode, 3) << result.output;
  EXPECT_TRUE(Contains(result.output, "Connecting to somename.example:9999")) << result.output;
  EXPECT_TRUE(Contains(result.output, "no name server answered for somename.example"))
      << result.output;
  // The library's 30 s and the checks' few seconds, with room for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(60)) << result.output;
}

// --ca-file is read once, so that a file that can be read only once serves: a pipe, as
// <(cat ca.pem) gives, for the check before connecting and the connection after it.
TEST_F(ShareCommandLineTest, ACaFileOnAPipeIsReadOnce) {
  ASSERT_TRUE(HaveProgram("openssl")) << "openssl is not installed";
  MakeCertificate("good", "127.0.0.1", Issued::kByTheCa);
  StartDevice({"--tls-cert", dir_.File("good.pem"), "--tls-key", dir_.File("good.key")});
  // <(...) is a feature of bash, hence not the plain shell. exec replaces bash by the share, so
  // the SIGINT sent below reaches the share itself and the status that comes back is its own. What
  // has been read from the pipe is gone, so a second read of the CA file would find no
  // certificate.
  Process share({"/bin/bash", "-c",
                 "exec " + kShare + " --device 127.0.0.1:" + std::to_string(devicePort_) +
                     " --user alice --secure --ca-file <(cat " + dir_.File("ca/ca.pem") +
                     ") --image " + image_ + " < /dev/null"},
                dir_.File("share.log"), {"MIRRANE_PASSWORD=s3cr3t"});
  ASSERT_TRUE(share.WaitForLog("Ctrl-C ends", kWaitMs)) << share.Log();
  EXPECT_TRUE(device_->WaitForLog("drive1 is exported", kWaitMs)) << device_->Log();
  EXPECT_EQ(share.Stop(SIGINT, kWaitMs), 0) << share.Log();
  EXPECT_FALSE(Contains(share.Log(), "result -2")) << share.Log();
}

// A devices file takes comments after its values; a bad line is still named.
TEST_F(ShareCommandLineTest, ADevicesFileTakesCommentsAfterItsValues) {
  StartDevice();
  const std::string file = dir_.File("devices");
  // Holds a comment line, an empty line and a value followed by blanks and a comment; only the
  // last of these may yield a device.
  WriteText(file, "# the devices of the lab\n\n127.0.0.1:" + std::to_string(devicePort_) +
                      "   # the first one\n");
  Process share({kShare, "--user", "alice", "--image", image_, "--devices-file", file},
                dir_.File("share.log"), {"MIRRANE_PASSWORD=s3cr3t"});
  ASSERT_TRUE(share.WaitForLog("Ctrl-C ends", kWaitMs)) << share.Log();
  EXPECT_EQ(share.Stop(SIGINT, kWaitMs), 0) << share.Log();
  WriteText(file, "127.0.0.1:1 # one\n127.0.0.1:99999 # two\n");
  const CommandResult bad =
      RunCommand("MIRRANE_PASSWORD=x " + kShare + " --user alice --devices-file " + file +
                 " --image " + image_ + " < /dev/null");
  EXPECT_EQ(bad.exitCode, 64) << bad.output;
  EXPECT_TRUE(Contains(bad.output, "line 2: --device: bad port \"99999\"")) << bad.output;
}

// Messages that name the real cause and the next step, where the library's words alone would
// mislead or nothing would be said.
TEST_F(ShareCommandLineTest, MessagesNameTheCauseAndTheNextStep) {
  ASSERT_TRUE(HaveProgram("losetup") && HaveProgram("python3")) << "needs losetup, python3";
  const CommandResult attached = RunCommand("losetup --find --show --read-only " + image_);
  ASSERT_EQ(attached.exitCode, 0) << attached.output;
  const std::string loop = attached.output.substr(0, attached.output.find('\n'));
  // Detaches the loop device however the test is left, also through a failing ASSERT. It is
  // created only once attaching has succeeded, so there is a device to detach.
  struct Detach {
    std::string device;
    ~Detach() { RunCommand("losetup -d " + device); }
  } detach{loop};
  RunCommand("mkdir -p " + dir_.File("folder"));
  WriteText(dir_.File("garbage.pem"), "not a certificate\n");
  const std::string copy = dir_.File("copy.iso");
  // Small file of its own for the copy onto itself; its 8 blocks are compared with the same
  // pattern at the end.
  WriteFileBytes(copy, PatternData(8 * 2048, 3));
  const std::string image = " --device h --user a --secure --image " + image_;
  struct Case {
    const char* what;
    std::string command;
    int exitCode;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
  };
  // Files and drives that cannot be used give 2, faulty arguments 64, and a CA file counts as an
  // argument. "--dev" is the start of both --device and --devices-file, so it is ambiguous and not
  // unknown. The copy to "-" runs inside the test's folder, so that a file of that name would be
  // found there afterwards. For hash-password the 0 is the helper script's status; the tool's own
  // shows as exit=1.
  const Case cases[] = {
      {"an image copied onto itself",
       kShare + " copy --image " + copy + " " + copy,
       2,
       {"the output " + copy + " is what is copied: the copy would destroy it"},
       {"I/O error"}},
      {"an image copied to /dev/null",
       kShare + " copy --image " + image_ + " /dev/null",
       2,
       {"the output /dev/null is a device, not a file: copy writes an image file"},
       {"I/O error"}},
      {"an image copied to a loop device",
       kShare + " copy --image " + image_ + " " + loop,
       2,
       {"the output " + loop + " is a device, not a file", "such as dd"},
       {"I/O error"}},
      {"a loop device copied to -",
       "cd " + dir_.path() + " && " + kShare + " copy " + loop.substr(5) + " -",
       2,
       {"not standard output: give the output a file name"},
       {"Copied"}},
      {"an ambiguous option",
       kShare + " --dev h --user a " + image_,
       64,
       {"option \"--dev\" is ambiguous: --device, --devices-file"},
       {"unknown option"}},
      {"an image file given as the drive",
       kShare + " --device h --user a " + image_,
       2,
       {"no drive named \"" + image_ + "\"; " + image_ +
        " is a file: give an image file with --image " + image_},
       {}},
      {"an image file given as the drive of a copy",
       kShare + " copy " + image_ + " " + dir_.File("out.iso"),
       2,
       {"give an image file with --image " + image_},
       {}},
      {"a CA file that does not exist",
       "MIRRANE_PASSWORD=x " + kShare + image + " --ca-file " + dir_.File("none.pem"),
       64,
       {"cannot read the CA file " + dir_.File("none.pem") + ": it does not exist"},
       {"result -2"}},
      {"a CA file that is a directory",
       "MIRRANE_PASSWORD=x " + kShare + image + " --ca-file " + dir_.File("folder"),
       64,
       {"cannot read the CA file " + dir_.File("folder") + ": it is a directory"},
       {"result -2"}},
      {"a CA file without a certificate",
       "MIRRANE_PASSWORD=x " + kShare + image + " --ca-file " + dir_.File("garbage.pem"),
       64,
       {"no readable CA certificate in " + dir_.File("garbage.pem") +
        ": it holds no certificate in PEM form"},
       {"result -2"}},
      {"hash-password with two different entries",
       "python3 " MIRRANE_ON_TERMINAL " --step Password: 'a\\n' --step Repeat 'b\\n' -- " +
           kDevice + " hash-password alice",
       0,
       {"the passwords differ; run hash-password again", "exit=1"},
       {"no password on standard input"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The redirection binds to the last command of the line, so in the row that starts with cd it
    // still applies to the share.
    const CommandResult result = RunCommand(c.command + " < /dev/null");
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    for (const std::string& text : c.shown) {
      EXPECT_TRUE(Contains(result.output, text)) << text << "\n" << result.output;
    }
    for (const std::string& text : c.notShown) {
      EXPECT_FALSE(Contains(result.output, text)) << text << "\n" << result.output;
    }
  }
  // The copy to "-" must be refused before anything is created, not write a file with that name.
  EXPECT_FALSE(HaveFile(dir_.File("-")));
  // The message alone would not prove that the source survived: opening the output for writing
  // could already have emptied it. Its bytes must still be the original pattern.
  EXPECT_TRUE(ReadFileBytes(copy) == PatternData(8 * 2048, 3));
}

// The summary counts the requests that failed: here writes past the end of an image that shrank
// while it was shared (writes never grow an image).
TEST_F(ShareCommandLineTest, TheSummaryCountsTheRequestsThatFailed) {
  ASSERT_TRUE(HaveProgram("qemu-io")) << "qemu-io is not installed";
  StartDevice();
  const std::string disk = dir_.File("disk.img");
  WriteFileBytes(disk, PatternData(4 * 1024 * 1024, 5));
  Process share({kShare, "--user", "alice", "--device", "127.0.0.1:" + std::to_string(devicePort_),
                 "--image", disk, "--as", "disk", "--write", "--yes"},
                dir_.File("share.log"), {"MIRRANE_PASSWORD=s3cr3t"});
  // The image may shrink only after the export, so that the device has taken over the size of 4
  // MiB. Otherwise it would offer a smaller drive, and the write past the new end would not get as
  // far as the share.
  ASSERT_TRUE(device_->WaitForLog("drive1 is exported", kWaitMs)) << device_->Log();
  ASSERT_EQ(::truncate(disk.c_str(), 1024 * 1024), 0);
  const std::string uri = "nbd://127.0.0.1:" + std::to_string(nbdPort_) + "/drive1";
  // 3145728 is 3 MiB: inside the 4 MiB the device offers but past the 1 MiB left in the file, so
  // this write fails. The one at offset 0 lies within the file and succeeds, which makes two write
  // requests with one failure.
  const CommandResult write =
      RunCommand("qemu-io -f raw -c 'write -P 7 3145728 4096' -c 'write -P 7 0 4096' " + uri);
  EXPECT_TRUE(Contains(write.output, "write failed")) << write.output;
  EXPECT_EQ(share.Stop(SIGINT, kWaitMs), 0) << share.Log();
  EXPECT_TRUE(Contains(share.Log(), "2 write requests")) << share.Log();
  // The failure is counted against all requests, and how many there are is not fixed here, so the
  // text is checked on both sides of that number.
  EXPECT_TRUE(Contains(share.Log(), ", 1 of the ")) << share.Log();
  EXPECT_TRUE(Contains(share.Log(), " requests failed")) << share.Log();
}

// A request for the next disc that cannot be met: the share says why and what to do, and goes on
// serving the disc that is in.
TEST_F(ShareCommandLineTest, DiscChangesThatCannotBeMadeSayWhy) {
  struct Case {
    const char* what;
    std::string protocol;
    bool moveSecondAway;
    std::vector<std::string> shown;
  };
  // In the first row the device's protocol rules out a change, although the second disc is there.
  // In the second the protocol allows it, but the file is gone. Both must end with disc 1 still
  // in.
  const Case cases[] = {
      {"a 1.01 device",
       "1.01",
       false,
       {"the device speaks protocol 1.01, which cannot change the medium while connected",
        "share it alone", ResultText(MIRRANE_E_DEVICE_NOT_SUPPORTED), "Still in: disc 1 of 2"}},
      {"a disc moved away",
       "1.02",
       true,
       {"second.iso does not exist", "put the file back", "Still in: disc 1 of 2"}},
  };
  const std::string second = dir_.File("second.iso");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device_.reset();
    StartDevice({"--protocol", c.protocol});
    // Written anew for each case, because a case may remove it.
    WriteFileBytes(second, PatternData(200 * 2048, 9));
    Process share({kShare, "--device", "127.0.0.1:" + std::to_string(devicePort_), "--user",
                   "alice", "--image", image_, "--image", second},
                  dir_.File("share.log"), {"MIRRANE_PASSWORD=s3cr3t"});
    ASSERT_TRUE(share.WaitForLog("In now: disc 1 of 2", kWaitMs)) << share.Log();
    if (c.moveSecondAway) {
      // Removed only once the share is up with both discs. If it were missing from the start, the
      // share would refuse to start and no disc change would be tried.
      ASSERT_EQ(std::remove(second.c_str()), 0);
    }
    // SIGUSR1 asks the running share for the next disc.
    ASSERT_TRUE(share.Signal(SIGUSR1));
    // The texts below are looked up without waiting, so the reason has to be in the log by the
    // time this line appears.
    ASSERT_TRUE(share.WaitForLog("Still in: disc 1 of 2", kWaitMs)) << share.Log();
    for (const std::string& text : c.shown) {
      EXPECT_TRUE(Contains(share.Log(), text)) << text << "\n" << share.Log();
    }
    if (c.moveSecondAway) {
      // Put back, the disc goes in on the next request.
      WriteFileBytes(second, PatternData(200 * 2048, 9));
      // Shows that a failed change leaves the share able to make the change later, without a
      // restart.
      ASSERT_TRUE(share.Signal(SIGUSR1));
      EXPECT_TRUE(share.WaitForLog("In now: disc 2 of 2", kWaitMs)) << share.Log();
    }
    EXPECT_EQ(share.Stop(SIGINT, kWaitMs), 0) << share.Log();
  }
}

TEST_F(ShareCommandLineTest, FilesThatCannotBeUsedSayWhy) {
  const std::string empty = dir_.File("empty.iso");
  WriteFileBytes(empty, {});
  const std::string tiny = dir_.File("tiny.iso");
  // 100 bytes are less than a block of either kind, 2048 for a disc and 512 for a disk, so the
  // same file serves for both messages.
  WriteFileBytes(tiny, PatternData(100, 2));
  RunCommand("mkdir -p " + dir_.File("folder"));
  struct Case {
    std::string args;
    std::string shown;
  };
  // The rows with two images check that each file is examined and not only the first. In the last
  // two rows the source is good and the output is what cannot be used: a folder, or a file in a
  // folder that does not exist.
  const Case cases[] = {
      {"--device h --user a --image " + dir_.File("missing.iso"),
       dir_.File("missing.iso") + " does not exist"},
      {"--device h --user a --image " + dir_.File("folder"),
       dir_.File("folder") + " is a directory"},
      {"--device h --user a --image " + empty, empty + " is empty"},
      {"--device h --user a --image " + image_ + " --image " + empty, empty + " is empty"},
      {"--device h --user a --image " + tiny,
       tiny + " is smaller than one block: 100 bytes, a block is 2048"},
      {"--device h --user a --image " + tiny + " --as disk",
       tiny + " is smaller than one block: 100 bytes, a block is 512"},
      {"--device h --user a --image " + image_ + " --image " + tiny,
       tiny + " is smaller than one block"},
      {"copy --image " + dir_.File("missing.iso") + " out.iso", "does not exist"},
      {"copy --image " + image_ + " " + dir_.File("folder"),
       "the output " + dir_.File("folder") + " is a directory"},
      {"copy --image " + image_ + " " + dir_.File("nowhere/out.iso"),
       "cannot create the output " + dir_.File("nowhere/out.iso") + ": its folder does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    CommandResult result = RunCommand("MIRRANE_PASSWORD=x " + kShare + " " + c.args);
    // 2 and not 3 although the host "h" is made up: the files are judged before a connection
    // counts.
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_TRUE(Contains(result.output, c.shown)) << result.output;
  }
  // A file nobody may read, when the test is not run by root (who may read anything).
  if (geteuid() != 0) {
    const std::string locked = dir_.File("locked.iso");
    // One whole block, so the size is no ground for refusal and only the missing permission is
    // left.
    WriteFileBytes(locked, PatternData(2048, 1));
    RunCommand("chmod 000 " + locked);
    CommandResult result = RunCommand(kShare + " copy --image " + locked + " out.iso");
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_TRUE(Contains(result.output, "permission denied")) << result.output;
  }
}

}  // namespace
}  // namespace mirrane::tools_test
