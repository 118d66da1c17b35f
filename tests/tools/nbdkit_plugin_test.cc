// The NBD core against real NBD clients (libnbd's nbdinfo and nbdcopy, qemu-img, qemu-io) and,
// for the error paths that no client produces on purpose, against raw protocol bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/tools/memory_backend.h"
#include "tests/tools/tool_test_util.h"
#include "tools/mirrane-device/nbd_protocol.h"
#include "tools/mirrane-device/nbd_server.h"
#include "tools/mirrane-device/socket_util.h"

namespace mirrane::tools_test {
namespace {

using device::NbdExport;
using device::NbdServer;

// Runs an NBD server over two in-memory backends and compares what clients read or write with the
// backends' own bytes. The fixture starts a fresh server on loopback for each test, with a
// read-only export drive1 and a writable drive2. Ordinary copies, writes and refusals go through
// command line clients. RawClient covers malformed options and refused commands: it greets,
// negotiates an export and only then sends requests, in the order the protocol demands.
constexpr size_t kCdSize = 3 * 1024 * 1024 + 7 * 2048;  // whole 2048-byte blocks
// 4099 blocks of 512 bytes. The size is no multiple of 2048 or 4096, so an end rounded to a larger
// block would show.
constexpr size_t kDiskSize = 2 * 1024 * 1024 + 3 * 512;

// Each test gets its own server and backends, so a delay, a missing medium or written data in one
// test does not reach the next.
class NbdServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"nbdinfo", "nbdcopy", "qemu-img", "qemu-io"}) {
      // Skipping returns from SetUp at once and the test body does not run, so no test meets a
      // server that was not started. This holds for the raw protocol tests as well.
      if (!HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // The test keeps its own pointers to the backends it gives to the exports, so it can change
    // their behaviour and read their bytes while the server runs.
    cd_ = std::make_shared<MemoryBackend>(PatternData(kCdSize, 1), 2048, true);
    disk_ = std::make_shared<MemoryBackend>(PatternData(kDiskSize, 2), 512, false);
    server_.AddExport(std::make_shared<NbdExport>("drive2", "a disk", disk_));
    server_.AddExport(std::make_shared<NbdExport>("drive1", "a CD-ROM", cd_));
    std::string error;
    // Port 0 lets the system pick a free one; Uri and RawClient ask server_.port() for it, so they
    // are of use only after this call.
    ASSERT_TRUE(server_.Listen({"127.0.0.1", 0}, &error)) << error;
    server_.Start();
  }

  std::string Uri(const std::string& name) const {
    return "nbd://127.0.0.1:" + std::to_string(server_.port()) + "/" + name;
  }

  TempDir dir_;
  std::shared_ptr<MemoryBackend> cd_;
  std::shared_ptr<MemoryBackend> disk_;
  // Declared last and so destroyed first, while the backends and the folder still exist.
  NbdServer server_;
};

TEST_F(NbdServerTest, NbdinfoReportsSizeAndExports) {
  CommandResult size = RunCommand("nbdinfo --size " + Uri("drive1"));
  ASSERT_EQ(size.exitCode, 0) << size.output;
  EXPECT_EQ(size.output, std::to_string(kCdSize) + "\n");

  // The address has no export name, since the list is asked of the server as a whole.
  CommandResult list =
      RunCommand("nbdinfo --list --json nbd://127.0.0.1:" + std::to_string(server_.port()));
  ASSERT_EQ(list.exitCode, 0) << list.output;
  EXPECT_NE(list.output.find("\"drive1\""), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("\"drive2\""), std::string::npos) << list.output;

  CommandResult info = RunCommand("nbdinfo --json " + Uri("drive1"));
  ASSERT_EQ(info.exitCode, 0) << info.output;
  EXPECT_NE(info.output.find("\"is_read_only\": true"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("\"block_size_preferred\": 2048"), std::string::npos) << info.output;
}

TEST_F(NbdServerTest, ClientsCopyTheExportExactly) {
  struct Case {
    const char* client;
    std::string command;  // %s is replaced by the output file
  };
  const Case cases[] = {
      {"nbdcopy", "nbdcopy " + Uri("drive1") + " %s"},
      {"qemu-img", "qemu-img convert -f raw -O raw " + Uri("drive1") + " %s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    std::string out = dir_.File(std::string(c.client) + ".img");
    std::string command = c.command;
    // Replaces the two characters of %s. Each command must contain it: otherwise find gives npos
    // and replace throws.
    command.replace(command.find("%s"), 2, out);
    CommandResult result = RunCommand(command);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(ReadFileBytes(out) == cd_->data());
  }
}

TEST_F(NbdServerTest, TwoClientsAtOnceAreSerialisedAndBothCorrect) {
  // Slows the backend so that the two copies overlap; without it one might end before the other
  // begins.
  cd_->SetDelay(std::chrono::microseconds(200));
  std::string a = dir_.File("a.img");
  std::string b = dir_.File("b.img");
  // Both copies run in the background. Waiting for each by its job number passes on its exit
  // status, so a failure of either makes the command fail.
  CommandResult result = RunCommand("nbdcopy --request-size=65536 " + Uri("drive1") + " " + a +
                                    " & nbdcopy --request-size=65536 " + Uri("drive1") + " " + b +
                                    " & wait %1 && wait %2");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(ReadFileBytes(a) == cd_->data());
  EXPECT_TRUE(ReadFileBytes(b) == cd_->data());
  // Correct copies alone would not prove that the requests were serialised; the backend's highest
  // count of simultaneous calls does.
  EXPECT_EQ(cd_->mostAtOnce(), 1);
}

TEST_F(NbdServerTest, UnalignedWritesAreReadModifyWritten) {
  // A model of the disk that gets the same writes in the same order, so bytes around each write
  // must keep their old value.
  std::vector<uint8_t> expected = disk_->data();
  struct Write {
    size_t offset, length;
    int pattern;
  };
  // The first write covers bytes 1000 to 3999, starting inside block 1 and ending inside block 7.
  // The others lie within a block, fill one exactly, end at the last byte of the disk, and cross
  // from block 7 to block 8 at 4096.
  const Write writes[] = {{1000, 3000, 0xab},
                          {7, 5, 0x11},
                          {512, 512, 0x22},
                          {kDiskSize - 100, 100, 0x33},
                          {4095, 2, 0x44}};
  for (const Write& w : writes) {
    SCOPED_TRACE(w.offset);
    CommandResult result = RunCommand("qemu-io -f raw -c 'write -P " + std::to_string(w.pattern) +
                                      " " + std::to_string(w.offset) + " " +
                                      std::to_string(w.length) + "' " + Uri("drive2"));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // The output is searched too, so an error that qemu-io only prints still fails the test.
    ASSERT_EQ(result.output.find("error"), std::string::npos) << result.output;
    std::fill_n(expected.begin() + static_cast<long>(w.offset), w.length,
                static_cast<uint8_t>(w.pattern));
  }
  EXPECT_TRUE(disk_->data() == expected);

  // Reads the disk back through the server as well, which checks the read path over the changed
  // blocks.
  std::string back = dir_.File("back.img");
  CommandResult copy = RunCommand("nbdcopy " + Uri("drive2") + " " + back);
  ASSERT_EQ(copy.exitCode, 0) << copy.output;
  EXPECT_TRUE(ReadFileBytes(back) == expected);
}

TEST_F(NbdServerTest, NbdcopyWritesAWholeImage) {
  // A different second argument from the fixture's gives other contents, so a part that was not
  // copied would show.
  std::vector<uint8_t> image = PatternData(kDiskSize, 9);
  std::string in = dir_.File("in.img");
  WriteFileBytes(in, image);
  CommandResult result = RunCommand("nbdcopy " + in + " " + Uri("drive2"));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(disk_->data() == image);
}

TEST_F(NbdServerTest, ReadOnlyExportRefusesWrites) {
  std::vector<uint8_t> before = cd_->data();
  CommandResult result = RunCommand("qemu-io -f raw -c 'write -P 1 0 4096' " + Uri("drive1"));
  // Leaves out the first letter so that either case matches.
  EXPECT_NE(result.output.find("ermission"), std::string::npos) << result.output;
  EXPECT_TRUE(cd_->data() == before);
  // The refusal must come before the backend is called, not from the backend.
  EXPECT_EQ(cd_->writes(), 0);
}

TEST_F(NbdServerTest, MissingMediumFailsReadsUntilItReturns) {
  cd_->SetPresent(false);
  std::string out = dir_.File("none.img");
  // Opened read-only with -r, because drive1 refuses writing and the test is about the read error.
  CommandResult failed = RunCommand("qemu-io -f raw -r -c 'read 0 2048' " + Uri("drive1"));
  EXPECT_NE(failed.output.find("Input/output error"), std::string::npos) << failed.output;
  cd_->SetPresent(true);
  // The same server must serve the whole export again, with no restart, once the medium is back.
  CommandResult result = RunCommand("nbdcopy " + Uri("drive1") + " " + out);
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(ReadFileBytes(out) == cd_->data());
}

TEST_F(NbdServerTest, LargeRequestsAreSplitForTheBackend) {
  // A request of 1048576 bytes is 512 blocks of 2048; at 7 blocks a call it needs at least 74
  // calls, the last of them short.
  cd_->SetMaxBlocks(7);
  std::string out = dir_.File("split.img");
  CommandResult result = RunCommand("nbdcopy --request-size=1048576 " + Uri("drive1") + " " + out);
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(ReadFileBytes(out) == cd_->data());
}

// A client written for the error paths: it speaks the negotiation and simple requests byte by
// byte.
class RawClient {
 public:
  // A failed connect is only noted here; Greet then returns false, which the tests assert on.
  explicit RawClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(fd_); }

  // The server speaks first: two 8-byte magic numbers and 2 bytes of flags, 18 in all. The flags
  // are read but not checked.
  bool Greet() {
    uint8_t hello[18];
    if (!connected_ || !device::ReadFull(fd_, hello, sizeof hello)) return false;
    if (Get64(hello) != device::nbd::kInitMagic || Get64(hello + 8) != device::nbd::kOptionMagic)
      return false;
    // Big-endian 3 sets two client flags: fixed newstyle, and no zeroes, which leaves out the
    // padding after an export name reply.
    uint8_t flags[4] = {0, 0, 0, 3};
    return device::WriteFull(fd_, flags, 4);
  }
  // Header of 16 bytes: magic at 0, option at 8, data length at 12. The data follows in the same
  // write.
  bool SendOption(uint32_t option, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> message(16);
    Put64(message.data(), device::nbd::kOptionMagic);
    Put32(message.data() + 8, option);
    Put32(message.data() + 12, static_cast<uint32_t>(data.size()));
    message.insert(message.end(), data.begin(), data.end());
    return device::WriteFull(fd_, message.data(), message.size());
  }
  // Reads one option reply: its type and data.
  bool ReadReply(uint32_t* type, std::vector<uint8_t>* data) {
    // Magic at 0, the option echoed at 8, the reply type at 12 and the data length at 16. The
    // echoed option is not compared.
    uint8_t header[20];
    if (!device::ReadFull(fd_, header, sizeof header)) return false;
    if (Get64(header) != device::nbd::kReplyMagic) return false;
    *type = Get32(header + 12);
    data->resize(Get32(header + 16));
    // A reply without data ends with its header, and there is nothing more to wait for.
    return data->empty() || device::ReadFull(fd_, data->data(), data->size());
  }
  // Options NBD_OPT_GO and NBD_OPT_INFO: name, no information requests.
  static std::vector<uint8_t> GoData(const std::string& name) {
    // The name's length, the name, and a count of 0 information requests.
    std::vector<uint8_t> data(4 + name.size() + 2, 0);
    // For "drive1" the result is 12 bytes: 0 0 0 6, the six letters, and two zero bytes left from
    // the vector's initial fill.
    Put32(data.data(), static_cast<uint32_t>(name.size()));
    std::copy(name.begin(), name.end(), data.begin() + 4);
    return data;
  }
  // Negotiates `name` with NBD_OPT_GO, skipping its information replies.
  bool Go(const std::string& name) {
    if (!Greet() || !SendOption(device::nbd::kOptGo, GoData(name))) return false;
    for (;;) {
      uint32_t type;
      std::vector<uint8_t> data;
      if (!ReadReply(&type, &data)) return false;
      if (type == device::nbd::kRepAck) return true;
      // An error reply ends the negotiation with false. After true the connection takes requests,
      // no longer options.
      if (type != device::nbd::kRepInfo) return false;
    }
  }
  // Sends one request and returns the error of its reply (-1 when the reply does not come).
  int64_t Request(uint16_t flags, uint16_t type, uint64_t offset, uint32_t length,
                  const std::vector<uint8_t>& payload = {}, std::vector<uint8_t>* out = nullptr) {
    std::vector<uint8_t> message(28);
    Put32(message.data(), device::nbd::kRequestMagic);
    Put16(message.data() + 4, flags);
    Put16(message.data() + 6, type);
    // A fixed cookie is enough because one request is outstanding at a time; the reply must echo
    // it.
    Put64(message.data() + 8, 0x1122334455667788ULL);
    Put64(message.data() + 16, offset);
    Put32(message.data() + 24, length);
    // The length field and the payload are set apart from each other, so for a write the caller
    // must make them agree.
    message.insert(message.end(), payload.begin(), payload.end());
    if (!device::WriteFull(fd_, message.data(), message.size())) return -1;
    uint8_t reply[16];
    if (!device::ReadFull(fd_, reply, sizeof reply)) return -1;
    if (Get32(reply) != device::nbd::kSimpleReplyMagic || Get64(reply + 8) != 0x1122334455667788ULL)
      return -1;
    uint32_t error = Get32(reply + 4);
    // Data follows a simple reply only when a read succeeded. Waiting for it after an error would
    // block or swallow the next reply.
    if (error == 0 && out != nullptr) {
      out->resize(length);
      if (!device::ReadFull(fd_, out->data(), length)) return -1;
    }
    // The 32-bit error widens to 64 bits without a sign, so no error code can be mistaken for -1.
    return error;
  }
  int fd() const { return fd_; }
  // Blocks until the server sends something or closes. Only an orderly close gives true; a waiting
  // byte is consumed and gives false, as does a reset.
  bool Closed() {
    uint8_t byte;
    return recv(fd_, &byte, 1, 0) == 0;
  }

  // These helpers write and read big-endian numbers, the protocol's byte order, whatever the
  // host's: bytes 0 0 8 0 read as 2048.
  static void Put16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
  }
  static void Put32(uint8_t* at, uint32_t v) {
    Put16(at, static_cast<uint16_t>(v >> 16));
    Put16(at + 2, static_cast<uint16_t>(v));
  }
  static void Put64(uint8_t* at, uint64_t v) {
    Put32(at, static_cast<uint32_t>(v >> 32));
    Put32(at + 4, static_cast<uint32_t>(v));
  }
  static uint32_t Get32(const uint8_t* at) {
    // Each byte is widened before its shift, since a plain uint8_t would become a signed int and
    // 24 places could reach the sign bit.
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
  }
  static uint64_t Get64(const uint8_t* at) { return uint64_t{Get32(at)} << 32 | Get32(at + 4); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(NbdServerTest, OptionErrorsAreReportedAndNegotiationGoesOn) {
  namespace nbd = device::nbd;
  RawClient client(server_.port());
  ASSERT_TRUE(client.Greet());
  struct Case {
    uint32_t option;
    std::vector<uint8_t> data;
    uint32_t reply;
  };
  // The row with 9 and a single x claims a name of nine bytes but carries one. The list option
  // takes no data, so one byte makes it invalid.
  const Case cases[] = {
      {99, {}, nbd::kRepErrUnsup},
      {8, {}, nbd::kRepErrUnsup},  // structured replies: simple replies only
      {nbd::kOptStartTls, {}, nbd::kRepErrPolicy},
      {nbd::kOptInfo, RawClient::GoData("drive9"), nbd::kRepErrUnknown},
      {nbd::kOptInfo, {0, 0, 0, 9, 'x'}, nbd::kRepErrInvalid},
      {nbd::kOptList, {1}, nbd::kRepErrInvalid},
  };
  // All rows share one connection, so an error that closed it or left bytes unread would fail the
  // next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_TRUE(client.SendOption(c.option, c.data));
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(client.ReadReply(&type, &data));
    EXPECT_EQ(type, c.reply);
    EXPECT_FALSE(data.empty()) << "an error reply carries a message";
  }
  // The connection is still usable: NBD_OPT_INFO answers for drive1, then NBD_OPT_ABORT.
  ASSERT_TRUE(client.SendOption(nbd::kOptInfo, RawClient::GoData("drive1")));
  uint32_t type = 0;
  std::vector<uint8_t> data;
  bool sawBlockSize = false;
  // Information replies come in no fixed number before the acknowledgement, so the loop reads
  // until another type arrives.
  do {
    ASSERT_TRUE(client.ReadReply(&type, &data));
    // The block size reply has 14 bytes: a 2-byte type, then minimum, preferred and maximum size
    // of 4 bytes each, hence the offsets 2 and 6 below.
    if (type == nbd::kRepInfo && data.size() == 14 && data[1] == nbd::kInfoBlockSize) {
      sawBlockSize = true;
      EXPECT_EQ(RawClient::Get32(data.data() + 2), 1u);
      EXPECT_EQ(RawClient::Get32(data.data() + 6), 2048u);
    }
  } while (type == nbd::kRepInfo);
  EXPECT_EQ(type, nbd::kRepAck);
  EXPECT_TRUE(sawBlockSize);
  ASSERT_TRUE(client.SendOption(nbd::kOptAbort, {}));
  ASSERT_TRUE(client.ReadReply(&type, &data));
  EXPECT_EQ(type, nbd::kRepAck);
  EXPECT_TRUE(client.Closed());
}

TEST_F(NbdServerTest, ExportNameOptionEntersTransmission) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.Greet());
  // This option carries the bare name without a length in front, and its answer has no option
  // reply header.
  ASSERT_TRUE(client.SendOption(device::nbd::kOptExportName, {'d', 'r', 'i', 'v', 'e', '2'}));
  // With NBD_FLAG_C_NO_ZEROES the reply is the size and the flags only.
  uint8_t reply[10];
  ASSERT_TRUE(device::ReadFull(client.fd(), reply, sizeof reply));
  EXPECT_EQ(RawClient::Get64(reply), kDiskSize);
  std::vector<uint8_t> data;
  // Bytes 100 to 1099 start and end inside blocks of 512, so the server must cut them out of
  // blocks 0 to 2.
  EXPECT_EQ(client.Request(0, device::nbd::kCmdRead, 100, 1000, {}, &data), 0);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), disk_->data().begin() + 100));
}

TEST_F(NbdServerTest, UnknownExportNameClosesTheConnection) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.Greet());
  ASSERT_TRUE(client.SendOption(device::nbd::kOptExportName, {'n', 'o'}));
  // The protocol has no error reply for this option, so closing is the only way to refuse the
  // name.
  EXPECT_TRUE(client.Closed());
}

TEST_F(NbdServerTest, CommandErrorsAreRepliedAndTransmissionGoesOn) {
  namespace nbd = device::nbd;
  RawClient client(server_.port());
  ASSERT_TRUE(client.Go("drive1"));
  struct Case {
    const char* what;
    uint16_t flags, type;
    uint64_t offset;
    uint32_t length;
    std::vector<uint8_t> payload;
    int64_t error;
  };
  // The refused write still sends 4 payload bytes. The server must read them off, or it would take
  // them for the start of the next request's header.
  const Case cases[] = {
      {"read past the end", 0, nbd::kCmdRead, kCdSize - 10, 20, {}, nbd::kEinval},
      {"read too long", 0, nbd::kCmdRead, 0, nbd::kMaxPayload + 1, {}, nbd::kEinval},
      {"write to read-only", 0, nbd::kCmdWrite, 0, 4, {1, 2, 3, 4}, nbd::kEperm},
      {"trim not offered", 0, 4, 0, 2048, {}, nbd::kEinval},
      {"unknown command", 0, 77, 0, 0, {}, nbd::kEinval},
      {"unknown flag", 1 << 9, nbd::kCmdRead, 0, 512, {}, nbd::kEinval},
      {"flush", 0, nbd::kCmdFlush, 0, 0, {}, 0},
      {"unaligned read", 0, nbd::kCmdRead, 2047, 2, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> data;
    // A dropped connection gives -1, which no row expects. For flush the length is 0, so no data
    // is awaited.
    EXPECT_EQ(client.Request(c.flags, c.type, c.offset, c.length, c.payload, &data), c.error);
  }
  std::vector<uint8_t> data;
  // After all the refusals, a read from the last byte of block 1 into block 3 shows that the
  // stream is still in step.
  ASSERT_EQ(client.Request(0, nbd::kCmdRead, 4095, 3000, {}, &data), 0);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), cd_->data().begin() + 4095));
}

}  // namespace
}  // namespace mirrane::tools_test
