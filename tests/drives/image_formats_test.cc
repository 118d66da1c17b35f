// Image formats and the sources behind connections, with real qemu-img images and a real
// qemu-nbd: the format told by each header, the guest's view served, a raw image that may not
// be given another format's header, and an NBD server that drops and comes back or does not.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drives/drive_enumeration.h"
#include "drives/opened_drive.h"
#include "platform/block_device_image.h"
#include "platform/image_format.h"
#include "platform/posix/block_device_child_process.h"
#include "test_files.h"
#include "tests/support/thread_waits.h"

namespace mirrane {
namespace {

using platform::ImageFormat;
using Clock = std::chrono::steady_clock;

// Serves images made by qemu-img, and exports of a qemu-nbd, through RedirectableImage entries and
// compares the blocks with what the qemu tools or the raw disk give. The fixture makes one raw
// disk, Make converts it into an image, and GuestView opens an entry, reads the whole disk and
// releases it. The connection tests kill a server under an open drive and follow its Health
// through loss and return. Shell commands run with their output dropped, so an exit status of 0 is
// the only sign of success.
bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Single quotes keep spaces and other shell characters in the path as they are; the path itself
// must hold no single quote.
std::string Quoted(const std::filesystem::path& path) {
  std::string quoted = "'";
  quoted += path.string();
  quoted += '\'';
  return quoted;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<char> ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A random disk of 4 MiB with a hole, and qemu-img's images of it.
class ImageFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::FindProgram("qemu-img").empty() || platform::FindProgram("qemu-nbd").empty()) {
      GTEST_FAIL() << "qemu-img and qemu-nbd are needed (scripts/setup installs qemu-utils)";
    }
    // 3 MiB of random bytes, stretched by truncate to 4 MiB; the last 1 MiB is the hole and reads
    // as zeros.
    ASSERT_TRUE(Shell("head -c 3145728 /dev/urandom > " + Quoted(directory_.Path("disk.raw")) +
                      " && truncate -s 4M " + Quoted(directory_.Path("disk.raw"))));
  }

  std::filesystem::path Make(const std::string& format, const std::string& options = "") {
    // The length of the options keeps two images of one format apart: vmdk gives disk0.vmdk
    // without options and disk27.vmdk with its subformat. Two option strings of equal length would
    // share a name. For raw, disk0.raw is not the source disk.raw.
    const std::filesystem::path image =
        directory_.Path("disk" + std::to_string(options.size()) + "." + format);
    EXPECT_TRUE(Shell("qemu-img convert -f raw -O " + format + " " + options + " " +
                      Quoted(directory_.Path("disk.raw")) + " " + Quoted(image)));
    return image;
  }

  // The blocks a disk entry of the image serves, read whole.
  static std::vector<char> GuestView(const std::filesystem::path& image, ImageFormat format) {
    // A drive that cannot be opened or read gives an empty vector, which differs from the bytes of
    // a real disk, so the failure shows in the caller's comparison.
    RedirectableImage entry(image.wstring(), kKindHardDisk, format);
    std::unique_ptr<RedirectedObject> drive = entry.CreateRedirectedObject();
    if (drive->Open() != code::kOk) return {};
    // lastBlock is an index, so the count is one more: 4 MiB in blocks of 512 bytes end at block
    // 8191 and make 8192 blocks.
    std::vector<char> blocks((std::size_t{drive->lastBlock()} + 1) * drive->blockSize());
    const ResultCode read = drive->ReadBlocks(0, drive->lastBlock() + 1, blocks.data());
    drive->Release();
    return read == code::kOk ? blocks : std::vector<char>{};
  }

  testing::TempDir directory_;
};

TEST_F(ImageFormats, EachHeaderTellsItsFormatAndTheGuestSeesWhatQemuImgConvertGives) {
  struct Case {
    const char* format;
    const char* options;
    ImageFormat expected;
  };
  const Case cases[] = {
      {"qcow2", "", ImageFormat::kQcow2},
      {"qcow", "", ImageFormat::kQcow},
      {"vmdk", "", ImageFormat::kVmdk},
      {"vmdk", "-o subformat=monolithicFlat", ImageFormat::kVmdk},  // a descriptor file
      {"vhdx", "", ImageFormat::kVhdx},
      {"vpc", "", ImageFormat::kVpc},
      {"vpc", "-o subformat=fixed", ImageFormat::kVpc},  // its footer at the end alone
      {"vdi", "", ImageFormat::kVdi},
      {"qed", "", ImageFormat::kQed},
      {"raw", "", ImageFormat::kRaw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.options);
    const std::filesystem::path image = Make(c.format, c.options);
    EXPECT_EQ(platform::DetectImageFileFormat(image.wstring()), c.expected);
    const std::filesystem::path expected = directory_.Path("expected.raw");
    // An output left from the case before could hide a conversion that wrote nothing.
    std::filesystem::remove(expected);
    ASSERT_TRUE(Shell(std::string("qemu-img convert -f ") + c.format + " -O raw " + Quoted(image) +
                      " " + Quoted(expected)));
    // Compared with qemu-img's own conversion and not with disk.raw, since a format such as vpc
    // may round the disk's size.
    EXPECT_EQ(GuestView(image, ImageFormat::kAuto), ReadAll(expected));
  }
}

TEST_F(ImageFormats, AFormatNamedByTheCallerIsReadAsThatFormat) {
  const std::filesystem::path image = Make("qcow2");
  // Named raw, a qcow2 image is its own bytes; named qcow2, its guest's disk.
  EXPECT_EQ(GuestView(image, ImageFormat::kRaw), ReadAll(image));
  EXPECT_EQ(GuestView(image, ImageFormat::kQcow2), ReadAll(directory_.Path("disk.raw")));
  // Named another format, it cannot be opened at all.
  RedirectableImage wrong(image.wstring(), kKindHardDisk, ImageFormat::kVdi);
  EXPECT_NE(wrong.CreateRedirectedObject()->Open(), code::kOk);
}

TEST_F(ImageFormats, WritesGoThroughTheFormatAndTheImageGrowsAsQemuGrowsIt) {
  const std::filesystem::path image = directory_.Path("empty.qcow2");
  ASSERT_TRUE(Shell("qemu-img create -f qcow2 " + Quoted(image) + " 4M"));
  const auto before = std::filesystem::file_size(image);
  RedirectableImage entry(image.wstring(), kKindHardDisk);
  std::unique_ptr<RedirectedObject> drive = entry.CreateRedirectedObject();
  ASSERT_EQ(drive->Open(), code::kOk);
  EXPECT_TRUE(drive->Writable());
  std::vector<char> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  // Block 2048 starts at byte 1 MiB, and 2048 blocks of 512 bytes are the 1 MiB of data.
  ASSERT_EQ(drive->WriteBlocks(2048, 2048, data.data()), code::kOk);
  // Released before the file is measured and before qemu-img opens it, so that the drive no longer
  // has the image in use.
  drive->Release();
  // An empty qcow2 image stores no guest data, so the 1 MiB written has to make the file grow;
  // half of it is asked for as a loose bound.
  EXPECT_GT(std::filesystem::file_size(image), before + data.size() / 2);
  const std::filesystem::path view = directory_.Path("view.raw");
  ASSERT_TRUE(Shell("qemu-img convert -f qcow2 -O raw " + Quoted(image) + " " + Quoted(view)));
  const std::vector<char> guest = ReadAll(view);
  ASSERT_EQ(guest.size(), 4u << 20);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), guest.begin() + (1 << 20)));
}

TEST_F(ImageFormats, ARawImageToldByItsHeaderIsNeverGivenTheHeaderOfAnotherFormat) {
  const std::filesystem::path qcow2 = Make("qcow2");
  const std::vector<char> header = ReadAll(qcow2);
  const std::filesystem::path image = directory_.Path("disk.raw");
  for (const ImageFormat format : {ImageFormat::kAuto, ImageFormat::kRaw}) {
    RedirectableImage entry(image.wstring(), kKindHardDisk, format);
    std::unique_ptr<RedirectedObject> drive = entry.CreateRedirectedObject();
    ASSERT_EQ(drive->Open(), code::kOk);
    std::vector<char> block(header.begin(), header.begin() + 512);
    // Told by its header, the image refuses the header; named raw by the caller, it takes it.
    EXPECT_EQ(drive->WriteBlocks(0, 1, block.data()),
              format == ImageFormat::kAuto ? code::kDriveIoError : code::kOk);
    std::vector<char> other(512, 0x5a);
    // Ordinary bytes in the same block are taken in both rounds, so the refusal depends on the
    // content. The write also covers the header that the raw round has put there.
    EXPECT_EQ(drive->WriteBlocks(0, 1, other.data()), code::kOk);
    drive->Release();
  }
}

// A qemu-nbd of the test's own on a socket, serving a raw file: started, killed, started again.
class NbdServer {
 public:
  NbdServer(std::filesystem::path file, std::filesystem::path socket, bool readOnly)
      : file_(std::move(file)), socket_(std::move(socket)), readOnly_(readOnly) {}
  bool Start() {
    // A killed server leaves its socket file behind, and the loop below would take that for the
    // sign that the new server is listening.
    std::filesystem::remove(socket_);
    std::vector<std::string> argv = {platform::FindProgram("qemu-nbd"), "--persistent",
                                     "--format=raw", "--socket=" + socket_.string(),
                                     file_.string()};
    // Placed after argv[0], which has to stay the program.
    if (readOnly_) argv.insert(argv.begin() + 1, "--read-only");
    if (!process_.Start(argv, -1, {}, false)) return false;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(socket_)) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void Kill() {
    // A pid of 0 or below would make kill signal a group of processes; for 0 that is the test's
    // own group.
    if (process_.pid() > 0) ::kill(process_.pid(), SIGKILL);
    process_.Stop(5000);
  }
  std::wstring Uri() const {
    return std::filesystem::path("nbd+unix:///?socket=" + socket_.string()).wstring();
  }

 private:
  std::filesystem::path file_;
  std::filesystem::path socket_;
  bool readOnly_;
  platform::ChildProcess process_;
};

// Changes the wait for a lost source, which is set through a free function and not per drive, and
// puts the former value back at the end of the scope, also when an ASSERT returns early.
class SourceWait {
 public:
  explicit SourceWait(std::chrono::milliseconds wait) : before_(platform::ImageSourceWait()) {
    platform::SetImageSourceWait(wait);
  }
  ~SourceWait() { platform::SetImageSourceWait(before_); }

 private:
  std::chrono::milliseconds before_;
};

TEST_F(ImageFormats, AnNbdSourceThatDropsIsReadThroughWhenItComesBackInTime) {
  NbdServer server(directory_.Path("disk.raw"), directory_.Path("nbd.sock"), false);
  ASSERT_TRUE(server.Start());
  RedirectableImage entry(server.Uri(), kKindHardDisk);
  std::unique_ptr<RedirectedObject> drive = entry.CreateRedirectedObject();
  ASSERT_EQ(drive->Open(), code::kOk);
  EXPECT_TRUE(drive->Writable());  // a writable export is served writable
  std::vector<char> blocks(std::size_t{drive->lastBlock() + 1} * 512);
  ASSERT_EQ(drive->ReadBlocks(0, 8, blocks.data()), code::kOk);
  server.Kill();
  // The server comes back once the read has found it lost; that read waits for it.
  std::thread restart([&] {
    EXPECT_TRUE(testing::WaitUntil([&] { return drive->Health().lost; }, std::chrono::seconds(30)));
    ASSERT_TRUE(server.Start());
  });
  // This call blocks while the other thread polls Health on the same drive, so Health has to be
  // callable during a read.
  EXPECT_EQ(drive->ReadBlocks(0, drive->lastBlock() + 1, blocks.data()), code::kOk);
  // Joined before the counters are checked and the drive is released, as the thread uses both the
  // drive and the server.
  restart.join();
  EXPECT_EQ(blocks, ReadAll(directory_.Path("disk.raw")));
  const platform::SourceHealth health = drive->Health();
  EXPECT_TRUE(health.reconnects);
  // One loss and one return; the waiting read succeeded in the end, so no transfer counts as
  // failed.
  EXPECT_EQ(health.losses, 1u);
  EXPECT_EQ(health.returns, 1u);
  EXPECT_EQ(health.failedTransfers, 0u);
  EXPECT_FALSE(health.lost);
  drive->Release();
  server.Kill();
}

TEST_F(ImageFormats, AnNbdSourceThatStaysAwayFailsItsRequestsAfterTheWaitAndIsTriedAgainLater) {
  const SourceWait wait(std::chrono::milliseconds(1500));
  NbdServer server(directory_.Path("disk.raw"), directory_.Path("nbd.sock"), true);
  ASSERT_TRUE(server.Start());
  RedirectableImage entry(server.Uri(), kKindHardDisk);
  std::unique_ptr<RedirectedObject> drive = entry.CreateRedirectedObject();
  ASSERT_EQ(drive->Open(), code::kOk);
  EXPECT_FALSE(drive->Writable());  // a read-only export is served read-only
  std::vector<char> block(512);
  ASSERT_EQ(drive->ReadBlocks(0, 1, block.data()), code::kOk);
  server.Kill();
  const auto start = Clock::now();
  EXPECT_EQ(drive->ReadBlocks(1, 1, block.data()), code::kDriveIoError);
  const auto waited = Clock::now() - start;
  // 100 ms below the set wait leaves room for timer rounding; the upper bound is loose for slow
  // machines.
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_LT(waited, std::chrono::seconds(20));
  // Once gone, a request tries the source once, without the wait.
  const auto again = Clock::now();
  EXPECT_EQ(drive->ReadBlocks(2, 1, block.data()), code::kDriveIoError);
  EXPECT_LT(Clock::now() - again, std::chrono::seconds(5));
  platform::SourceHealth health = drive->Health();
  EXPECT_TRUE(health.gone);
  // These are the reads of blocks 1 and 2; the read of block 0 came before the kill.
  EXPECT_EQ(health.failedTransfers, 2u);
  // Back, it serves again.
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(drive->ReadBlocks(3, 1, block.data()), code::kOk);
  health = drive->Health();
  EXPECT_FALSE(health.gone);
  EXPECT_EQ(health.returns, 1u);
  drive->Release();
  server.Kill();
}

// The pids of this process's children that run `name`.
std::vector<pid_t> ChildrenNamed(const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    // Entries that are no process, such as self, give 0 here and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line holds the pid, the name in parentheses, the state and the parent's pid. The name
    // may hold a ')' itself, so the fields are read after the last one.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || text.find("(" + name + ")") == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    // A child that has ended but was not yet waited for is a zombie, state Z, and does not count
    // as running.
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        parent == ::getpid() && state != 'Z') {
      found.push_back(pid);
    }
  }
  ::closedir(proc);
  return found;
}

TEST_F(ImageFormats, TheQemuNbdOfAFormatIsStartedAgainWhenItDies) {
  const std::filesystem::path image = Make("qcow2");
  RedirectableImage entry(image.wstring(), kKindHardDisk);
  std::unique_ptr<RedirectedObject> drive = entry.CreateRedirectedObject();
  ASSERT_EQ(drive->Open(), code::kOk);
  const std::vector<pid_t> helpers = ChildrenNamed("qemu-nbd");
  ASSERT_EQ(helpers.size(), 1u);
  ::kill(helpers[0], SIGKILL);
  std::vector<char> blocks(std::size_t{drive->lastBlock() + 1} * 512);
  // The helper was sent SIGKILL before this read, which can give the whole disk only if a new
  // helper serves the image; Health counts that as one return.
  EXPECT_EQ(drive->ReadBlocks(0, drive->lastBlock() + 1, blocks.data()), code::kOk);
  EXPECT_EQ(blocks, ReadAll(directory_.Path("disk.raw")));
  EXPECT_EQ(drive->Health().returns, 1u);
  drive->Release();
  // Closed, it leaves no helper behind.
  EXPECT_TRUE(ChildrenNamed("qemu-nbd").empty());
}

}  // namespace
}  // namespace mirrane
