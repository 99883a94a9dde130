// The test disks themselves: a test that fails with a file still open on its drive leaves no
// mount and no loop device behind, and its drive's content is never deleted through the mount.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/wait.hpp"

namespace kolv::test {
namespace {

namespace fs = std::filesystem;

bool mounted_at(const fs::path& at) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    // "id parent major:minor root mount-point ...": the fifth field.
    std::size_t field = 0;
    for (int i = 0; i < 4 && field != std::string::npos; ++i) field = line.find(' ', field + 1);
    if (field == std::string::npos) continue;
    const std::size_t end = line.find(' ', field + 1);
    if (line.substr(field + 1, end - field - 1) == at.string()) return true;
  }
  return false;
}

// The loop devices whose backing file is `image` (still shown after it is deleted).
int loops_of(const fs::path& image) {
  int n = 0;
  std::error_code ec;
  for (const auto& dev : fs::directory_iterator("/sys/block", ec)) {
    if (!dev.path().filename().string().starts_with("loop")) continue;
    std::ifstream backing(dev.path() / "loop" / "backing_file");
    std::string file;
    if (std::getline(backing, file) && (file == image.string() || file == image.string() + " (deleted)")) ++n;
  }
  return n;
}

TEST(TestDisks, ADriveStillInUseWhenDroppedLeavesNothingMounted) {
  for (const DiskKind kind : {DiskKind::Bindfs, DiskKind::Ntfs, DiskKind::Exfat, DiskKind::Ext4}) {
    SCOPED_TRACE(disk_name(kind));
    if (auto why = Disk::unavailable(kind)) GTEST_SKIP() << *why;
    fs::path root;
    UniqueFd root_fd, open_file;
    {
      Disk disk(kind);
      ASSERT_TRUE(disk.ok());
      root = disk.root();
      ASSERT_TRUE(write_file_atomic(root / "kept.txt", "on the drive"));
      root_fd.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      open_file.reset(::open((root / "kept.txt").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_GE(open_file.get(), 0);
      ASSERT_GE(root_fd.get(), 0);
    }
    const fs::path image = root.parent_path() / "disk.img";
    const bool left_mounted = mounted_at(root);
    EXPECT_FALSE(left_mounted) << root;
    // A bindfs drive's content lies in the test's own folder beside it, and goes with it.
    if (kind != DiskKind::Bindfs) {
      struct stat st {};
      EXPECT_EQ(::fstatat(root_fd.get(), "kept.txt", &st, AT_SYMLINK_NOFOLLOW), 0)
          << "the drive's content was deleted through its mount point";
    }
    // The drive goes once nothing of it is open any more.
    open_file.reset();
    root_fd.reset();
    if (kind != DiskKind::Bindfs) {
      EXPECT_TRUE(eventually([&] { return loops_of(image) == 0; }));
    }
    // This test's own drive, should it still be there.
    if (left_mounted) run_quiet("umount -l " + quoted(root));
  }
}

}  // namespace
}  // namespace kolv::test
