// What the share tool reads about a drive from /sys, /proc and /dev, over a tree of the test's
// own that has the form of the system's.
#include "drive_facts.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/posix/tool_process.h"

namespace mirrane::tools_test {
namespace {

namespace fs = std::filesystem;
using share::DriveFacts;
using share::SystemRoots;

// Builds a small imitation of /sys, /proc and /dev in a temporary folder and checks what
// ReadDriveFacts and DriveOpenProblem make of it. SetUp writes the tree anew for each test and
// passes its three top folders on through roots_, so no real drive is needed. In that tree sdb is
// mounted through its partitions, sdc is swap, sdd has a holder, sde is free and loop3 has a
// backing file. The tests that concern permissions change a device file's mode, its group or the
// process's effective user before they ask.
class DriveFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_.sys = dir_.File("sys");
    roots_.proc = dir_.File("proc");
    roots_.dev = dir_.File("dev");
    // Sizes count 512-byte sectors whatever the drive: 2048 here must come out as 2048 * 512 =
    // 1048576 bytes.
    Put("sys/class/block/sdb/size", "2048\n");
    Put("sys/class/block/sdb/device/model", "Test Disk       \n");
    Put("sys/class/block/sdb/sdb1/partition", "1\n");
    Put("sys/class/block/sdb/sdb2/partition", "2\n");
    fs::create_directories(dir_.File("sys/class/block/sdb1/holders"));
    Put("sys/class/block/sdc/size", "8\n");
    Put("sys/class/block/sdd/size", "16\n");
    Put("sys/class/block/sdd/holders/dm-0", "");
    Put("sys/class/block/sde/size", "32\n");
    Put("sys/class/block/loop3/size", "64\n");
    Put("sys/class/block/loop3/loop/backing_file", "/srv/disk one.img\n");
    Put("sys/class/block/sdb1/partition", "1\n");
    Put("sys/class/block/sde/removable", "1\n");
    // Plain empty files stand for the device nodes, so opening one depends on its mode and owner
    // alone.
    for (const char* name : {"sdb", "sdb1", "sdb2", "sdc", "sdd", "sde"})
      Put("dev/" + std::string(name), "");
    fs::create_directories(dir_.File("dev/disk/by-label"));
    // The link's name holds a literal backslash and x20, the form udev gives a space; the label
    // must come out as "My Label". It points at sdb2, yet the tests expect the label for the whole
    // disk sdb.
    fs::create_symlink("../../sdb2", dir_.File("dev/disk/by-label/My\\x20Label"));
    // mountinfo writes a space in a path as octal \040. The sdb10 line guards against matching by
    // prefix: its mount point must turn up neither for sdb1 nor for sdb.
    Put("proc/self/mountinfo",
        "22 1 0:21 / /proc rw - proc proc rw\n"
        "36 35 8:17 / /media/my\\040disk rw,relatime shared:1 - ext4 " +
            roots_.dev +
            "/sdb1 rw\n"
            "37 35 8:18 / /srv rw - xfs " +
            roots_.dev +
            "/sdb2 rw\n"
            "38 35 8:19 / /sdb10 rw - xfs " +
            roots_.dev + "/sdb10 rw\n");
    Put("proc/swaps",
        "Filename Type Size Used Priority\n" + roots_.dev + "/sdc partition 4 0 -2\n");
  }

  // Creates the parent folders first, as an ofstream does not make them. The stream is a
  // temporary, so the text is flushed and the file closed before Put returns.
  void Put(const std::string& relative, const std::string& text) {
    const fs::path path = dir_.File(relative);
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  TempDir dir_;
  SystemRoots roots_;
};

TEST_F(DriveFactsTest, SizeModelLabelMountsAndUse) {
  struct Case {
    std::string name;
    uint64_t size;
    std::string model;
    std::string label;
    std::vector<std::string> mounts;
    bool inUse;
    std::string backingFile = "";
  };
  // sdb gathers the mounts of both its partitions, while sdb1 gets only its own. sdb1 has no size
  // file, hence size 0. A name with a path in it and a name that does not exist both give empty
  // facts.
  const Case cases[] = {
      {"sdb", 1024 * 1024, "Test Disk", "My Label", {"/media/my disk", "/srv"}, true},
      {"/dev/sdb", 1024 * 1024, "Test Disk", "My Label", {"/media/my disk", "/srv"}, true},
      {"sdb1", 0, "", "", {"/media/my disk"}, true},
      {"sdc", 4096, "", "", {}, true},  // swapped on
      {"sdd", 8192, "", "", {}, true},  // held by device mapper
      {"sde", 16384, "", "", {}, false},
      {"loop3", 32768, "", "", {}, false, "/srv/disk one.img"},
      {"../sdb", 0, "", "", {}, false},  // never outside the folder
      {"missing", 0, "", "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DriveFacts facts = share::ReadDriveFacts(c.name, roots_);
    EXPECT_EQ(facts.sizeBytes, c.size);
    EXPECT_EQ(facts.model, c.model);
    EXPECT_EQ(facts.label, c.label);
    // Compares whole vectors, so the order counts too: the mount points come in the order of the
    // mountinfo lines.
    EXPECT_EQ(facts.mountPoints, c.mounts);
    EXPECT_EQ(facts.inUse, c.inUse);
    EXPECT_EQ(facts.backingFile, c.backingFile);
  }
}

// A disk is a disk whether or not it has a partition table; a partition is one.
TEST_F(DriveFactsTest, WholeDisksAndPartitionsAreTold) {
  struct Case {
    std::string name;
    bool wholeDisk;
    bool removable;
  };
  // Only sdb1 has a partition file of its own in its folder, which sets it apart from the disks.
  // "missing" must not pass for a whole disk just because it lacks that file.
  const Case cases[] = {
      {"sdb", true, false},   {"sdb1", false, false},    {"sde", true, true},
      {"loop3", true, false}, {"missing", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DriveFacts facts = share::ReadDriveFacts(c.name, roots_);
    EXPECT_EQ(facts.wholeDisk, c.wholeDisk);
    EXPECT_EQ(facts.removable, c.removable);
  }
}

TEST_F(DriveFactsTest, OpenProblemNamesTheCauseAndTheNextStep) {
  EXPECT_NE(share::DriveOpenProblem("sdb", roots_).find("mounted on /media/my disk: unmount it"),
            std::string::npos)
      << share::DriveOpenProblem("sdb", roots_);
  EXPECT_NE(share::DriveOpenProblem("sdc", roots_).find("in use by the system"), std::string::npos);
  // An empty answer means that nothing stands in the way of opening the drive.
  EXPECT_EQ(share::DriveOpenProblem("sde", roots_), "");
  EXPECT_NE(share::DriveOpenProblem("gone", roots_).find("there is no "), std::string::npos);
  // Root opens a file whatever its mode, so a mode of none brings out the refusal only for another
  // user.
  if (geteuid() != 0) {
    fs::permissions(dir_.File("dev/sde"), fs::perms::none);
    const std::string problem = share::DriveOpenProblem("sde", roots_);
    EXPECT_NE(problem.find("permission denied"), std::string::npos) << problem;
    EXPECT_NE(problem.find("run as root or join the "), std::string::npos) << problem;
  }
}

// A drive that the user may not open: the next step follows its mode and group. Asked as an
// unprivileged user (the test runs as root and lends itself that user's rights).
TEST_F(DriveFactsTest, PermissionDeniedSaysWhoMayOpenTheDrive) {
  // chown to another group, setgroups and the switch of effective user all need root.
  ASSERT_EQ(geteuid(), 0u) << "the test changes the owners of its files: run it as root";
  constexpr uid_t kNobody = 65534;  // and its group, nogroup
  struct Case {
    mode_t mode;
    gid_t group;
    std::string shown;
  };
  // Joining a group is advised only where the mode gives the group access and the group is not
  // root's: 0660 with group 0 gets the same advice as 0600.
  const Case cases[] = {
      {0600, 0, "only its owner root may open it; run as root"},
      {0660, 0, "only its owner root may open it; run as root"},
      {0640, 6, "run as root or join the disk group"},
      {0660, 24, "run as root or join the cdrom group"},
  };
  // The unprivileged user needs search permission on each folder above the device file; otherwise
  // the refusal would come from the folder and not from the mode under test.
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(roots_.dev,
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string device = roots_.dev + "/sde";
    ASSERT_EQ(::chown(device.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(device.c_str(), c.mode), 0);
    // Nobody's user and group, without root's groups.
    std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
    // The first call, with size 0, only counts the groups; this one fetches them, to be put back
    // after the question.
    ASSERT_EQ(::getgroups(static_cast<int>(groups.size()), groups.data()),
              static_cast<int>(groups.size()));
    // The groups go first and the user last, because once the effective user is no longer root the
    // process may not change its groups. A leftover group such as disk could also open the file.
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setegid(kNobody), 0);
    ASSERT_EQ(::seteuid(kNobody), 0);
    const std::string problem = share::DriveOpenProblem("sde", roots_);
    // Works because seteuid changed the effective id alone and the real id is still 0. The user
    // comes back first, since restoring the groups needs root's rights again.
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_EQ(::setegid(0), 0);
    ASSERT_EQ(::setgroups(groups.size(), groups.data()), 0);
    // Checked only after root's rights are back, so a failed expectation does not leave the next
    // row running as the unprivileged user.
    EXPECT_NE(problem.find("permission denied on " + device), std::string::npos) << problem;
    EXPECT_NE(problem.find(c.shown), std::string::npos) << problem;
  }
}

}  // namespace
}  // namespace mirrane::tools_test
