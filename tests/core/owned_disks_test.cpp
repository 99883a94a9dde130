// The record on the disks people download to: FUSE drives (NTFS, exFAT, bindfs) that refuse the
// no-replace rename and reuse inode numbers, a drive plugged in again under another device, and a
// drive away while its downloads are resumed or removed.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "core/owned.hpp"
#include "core/owned_hooks.hpp"
#include "tests/support/foreign_entries.hpp"
#include "tests/support/moments.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/held_folder.hpp"

namespace {

// Someone else's rename over a name at the exact moment this process deletes a file: armed with a
// folder and a name, the next unlinkat of this process first moves that folder's "incoming" file
// over the name. A delete by name checked just before deletes it; a delete at a private name never.
struct SwapAtUnlink {
  std::string dir, name;
  bool armed = false;
  bool done = false;
} g_swap;

}  // namespace

// A rename to `to` the disk refuses once, as a full drive refuses a new entry.
struct FailRenameTo {
  std::string to;
  int err = 0;
} g_fail_rename;

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto next = reinterpret_cast<int (*)(int, const char*, int, const char*)>(::dlsym(RTLD_NEXT, "renameat"));
  if (g_fail_rename.err != 0 && g_fail_rename.to == to) {
    errno = g_fail_rename.err;
    g_fail_rename.err = 0;
    return -1;
  }
  return next(from_dir, from, to_dir, to);
}

// A program saving the user's file by rename (a temporary file renamed over the name) at the exact
// moment this process has linked a file to that name: armed with a folder and a name, the next
// link this process makes to the name is followed at once by that folder's "incoming" file renamed
// over it.
struct SaveAtLink {
  std::string dir, name;
  bool armed = false;
  bool done = false;
} g_save_at_link;

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static auto next = reinterpret_cast<int (*)(int, const char*, int, const char*, int)>(::dlsym(RTLD_NEXT, "linkat"));
  const int rc = next(from_dir, from, to_dir, to, flags);
  if (rc == 0 && g_save_at_link.armed && g_save_at_link.name == to) {
    g_save_at_link.armed = false;
    g_save_at_link.done =
        ::rename((g_save_at_link.dir + "/incoming").c_str(), (g_save_at_link.dir + "/" + to).c_str()) == 0;
  }
  return rc;
}

extern "C" int unlinkat(int dir_fd, const char* path, int flags) {
  static auto next = reinterpret_cast<int (*)(int, const char*, int)>(::dlsym(RTLD_NEXT, "unlinkat"));
  if (g_swap.armed) {
    g_swap.armed = false;
    g_swap.done = ::rename((g_swap.dir + "/incoming").c_str(), (g_swap.dir + "/" + g_swap.name).c_str()) == 0;
  }
  return next(dir_fd, path, flags);
}

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using test::Disk;
using test::DiskKind;

std::string slurp(const fs::path& p) {
  return test::read_or_missing(p);
}
void put(const fs::path& p, const std::string& bytes) {
  ASSERT_TRUE(write_file_atomic(p, bytes)) << p;
}

// The file the download left, moved to its final name as the engines do it.
fs::path finish(OwnedFiles& owned, const fs::path& dir, const std::string& name, const std::string& bytes) {
  auto part = test::make_file_at(owned, dir, numbered_names(name, ".kolvpart"), "part");
  EXPECT_TRUE(part) << chain_text(part.error());
  if (!part) return {};
  EXPECT_TRUE(write_all(part->fd.get(), bytes));
  auto moved = test::move_own_to(owned, *part, dir, numbered_names(name), "final");
  EXPECT_TRUE(moved) << chain_text(moved.error());
  return moved ? *moved : fs::path();
}

#define NEED_DISK(kind)                                                                          \
  if (auto why = Disk::unavailable(kind)) GTEST_SKIP() << test::disk_name(kind) << ": " << *why; \
  Disk disk(kind);                                                                               \
  ASSERT_TRUE(disk.ok()) << "could not mount " << test::disk_name(kind)

TEST(OwnedDisks, AFinishedFileMovesWithoutReplacingOnEveryDisk) {
  const std::string skipped = test::for_each_disk([](Disk& disk) {
    const fs::path dir = disk.root() / "Downloads";
    auto owned = OwnedFiles::transient();
    auto part = test::make_file_at(*owned, dir, numbered_names("a.bin", ".kolvpart"), "part");
    ASSERT_TRUE(part) << chain_text(part.error());
    ASSERT_TRUE(write_all(part->fd.get(), "the download's"));
    // The user's file takes the name while the download runs.
    put(dir / "a.bin", "the user's");
    auto moved = test::move_own_to(*owned, *part, dir, numbered_names("a.bin"), "final");
    ASSERT_TRUE(moved) << chain_text(moved.error());
    EXPECT_EQ(moved->filename(), "a (1).bin");
    EXPECT_EQ(slurp(dir / "a.bin"), "the user's");
    EXPECT_EQ(slurp(*moved), "the download's");
    EXPECT_FALSE(fs::exists(fs::symlink_status(part->path)));
    auto done = owned->finished();
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->path, *moved);
    // Nothing of a reservation or a second link is left beside it (a FUSE driver keeps a file
    // unlinked while open under a hidden name until it is closed).
    part->fd.reset();
    part->folder = {};
    (*done).reset();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a (1).bin", "a.bin"}));
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(OwnedDisks, TheNoReplaceMoveRefusesATakenNameOnEveryDisk) {
  (void)test::for_each_disk([](Disk& disk) {  // the test above says which disks are not tried
    put(disk.root() / "from", "new");
    put(disk.root() / "taken", "old");
    UniqueFd dir(::open(disk.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(move_no_replace_at(dir.get(), "from", dir.get(), "taken"), EEXIST);
    EXPECT_EQ(slurp(disk.root() / "taken"), "old");
    EXPECT_EQ(slurp(disk.root() / "from"), "new");
    EXPECT_EQ(move_no_replace_at(dir.get(), "from", dir.get(), "free"), 0);
    EXPECT_EQ(slurp(disk.root() / "free"), "new");
    EXPECT_FALSE(fs::exists(disk.root() / "from"));
    // A folder (a work folder on its way out): no hard link can stand in for its rename.
    fs::create_directories(disk.root() / "folder");
    put(disk.root() / "folder" / "inside", "held");
    fs::create_directories(disk.root() / "taken folder");
    EXPECT_EQ(move_no_replace_at(dir.get(), "folder", dir.get(), "taken"), EEXIST);
    EXPECT_EQ(move_no_replace_at(dir.get(), "folder", dir.get(), "taken folder"), EEXIST);
    EXPECT_TRUE(fs::is_empty(disk.root() / "taken folder"));
    EXPECT_EQ(move_no_replace_at(dir.get(), "folder", dir.get(), "free folder"), 0);
    EXPECT_EQ(slurp(disk.root() / "free folder" / "inside"), "held");
    EXPECT_FALSE(fs::exists(disk.root() / "folder"));
  });
}

// A result is deleted only while it is what the download left: a file the user put at its name
// (on FUSE drives often under the very inode number the deleted one had) or copied over it in
// place (same inode, other bytes) stays, and the removal names it.
TEST(OwnedDisks, ARemovalKeepsAFileThatIsNoLongerTheDownloads) {
  std::string skipped;  // disks this machine cannot mount: said at the end
  struct Case {
    const char* what;
    DiskKind disk;
    void (*change)(const fs::path& file);
  };
  const Case cases[] = {
      {"replaced by the user's file", DiskKind::Bindfs,
       [](const fs::path& f) {
         fs::remove(f);
         put(f, "the user's own file, as long as the other");
       }},
      {"copied over in place", DiskKind::SystemDisk,
       [](const fs::path& f) {
         UniqueFd fd(::open(f.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
         ASSERT_TRUE(write_all(fd.get(), "the user's other content"));
       }},
      {"copied over in place", DiskKind::Ntfs,
       [](const fs::path& f) {
         UniqueFd fd(::open(f.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
         ASSERT_TRUE(write_all(fd.get(), "the user's other content"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " on " + test::disk_name(c.disk));
    if (auto why = Disk::unavailable(c.disk)) {
      skipped += *why + "; ";
      continue;
    }
    Disk disk(c.disk);
    ASSERT_TRUE(disk.ok());
    auto owned = OwnedFiles::transient();
    const fs::path file =
        finish(*owned, disk.root(), "small.bin", "the downloaded bytes, forty-one of them.");
    ASSERT_FALSE(file.empty());
    c.change(file);
    auto left = owned->remove_all(true);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, file);
    EXPECT_EQ(left[0].why, Removed::NotOurs);
    EXPECT_TRUE(fs::exists(file));
  }
  // Unchanged, it goes.
  auto owned = OwnedFiles::transient();
  test::TempDir dir;
  const fs::path file = finish(*owned, dir.path(), "small.bin", "bytes");
  EXPECT_TRUE(owned->remove_all(true).empty());
  EXPECT_FALSE(fs::exists(file));
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A paused download's part deleted by the user, and a file made at its name afterwards (bindfs hands
// the deleted file's inode number to it): resumed, the download must not take that file as its
// part, or it writes its bytes into another download's file (which then ends Completed with them)
// or into the user's.
TEST(OwnedDisks, AFileMadeAtADeletedPartsNameIsNotTakenAsThePart) {
  struct Case {
    const char* what;
    bool another_download;
  };
  const Case cases[] = {{"another download's part", true}, {"the user's own file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NEED_DISK(DiskKind::Bindfs);
    const fs::path dir = disk.root() / "Downloads";
    auto store = MadeStore::in_memory();
    OwnedFiles first(store, 1), second(store, 2);
    auto part = test::make_file_at(first, dir, numbered_names("big.bin", ".kolvpart"), "part");
    ASSERT_TRUE(part);
    ASSERT_TRUE(write_all(part->fd.get(), "the first download's bytes"));
    ASSERT_TRUE(first.reseal(*part));  // as the download does with its state
    const EntryId was = part->id;
    part->fd.reset();
    part->folder = {};
    fs::remove(part->path);

    std::optional<MadeHandle> theirs;
    if (c.another_download) {
      auto made = test::make_file_at(second, dir, numbered_names("big.bin", ".kolvpart"), "part");
      ASSERT_TRUE(made);
      ASSERT_EQ(made->path, part->path);
      ASSERT_TRUE(write_all(made->fd.get(), "the second download's own bytes"));
      theirs = std::move(*made);
    } else {
      put(part->path, "the user's own file, kept here");
    }
    auto now = identity_at(part->path);
    ASSERT_TRUE(now);
    if (now->ino != was.ino) GTEST_SKIP() << "bindfs gave the new file another inode number";

    auto opened = first.open_own("part");
    ASSERT_TRUE(opened) << chain_text(opened.error());
    EXPECT_FALSE(*opened) << "the first download takes the file now at its part's name as its own";
  }
}

// A download's work folder deleted by the user, and a folder of theirs made at its name afterwards
// (bindfs hands it the deleted folder's inode number): the download must neither take that folder
// as its work folder nor delete it, with what it holds, when it is removed.
TEST(OwnedDisks, AFolderMadeAtADeletedWorkFoldersNameIsNotTheDownloads) {
  NEED_DISK(DiskKind::Bindfs);
  const fs::path dir = disk.root() / "Downloads";
  auto owned = OwnedFiles::transient();
  auto held = HeldFolder::make(dir);
  ASSERT_TRUE(held) << chain_text(held.error());
  fs::path made;
  EntryId was;
  {
    auto work = owned->work_folder(*held, numbered_names("clip.mp4", ".kolvwork"), "work");
    ASSERT_TRUE(work) << chain_text(work.error());
    made = work->path;
    was = work->id;
  }
  fs::remove_all(made);
  fs::create_directory(made);
  put(made / "notes.txt", "the user's notes");
  auto now = identity_at(made);
  ASSERT_TRUE(now);
  if (now->ino != was.ino) GTEST_SKIP() << "bindfs gave the new folder another inode number";

  auto again = owned->work_folder(*held, numbered_names("clip.mp4", ".kolvwork"), "work");
  ASSERT_TRUE(again) << chain_text(again.error());
  EXPECT_NE(again->path, made) << "the user's folder is taken as the download's work folder";
  again->fd.reset();
  again->folder = {};
  (void)owned->remove_all(true);
  EXPECT_EQ(slurp(made / "notes.txt"), "the user's notes");
}

// The same drive under another device number keeps every download on it: a paused one resumes
// into its own part, a finished one is found and removed with its files.
TEST(OwnedDisks, ADrivePluggedInAgainUnderAnotherDeviceKeepsItsDownloads) {
  std::string skipped;  // disks this machine cannot mount: said at the end
  for (DiskKind kind : {DiskKind::Ext4, DiskKind::Xfs, DiskKind::Ntfs, DiskKind::Exfat}) {
    SCOPED_TRACE(test::disk_name(kind));
    if (auto why = Disk::unavailable(kind)) {
      skipped += *why + "; ";
      continue;
    }
    Disk disk(kind);
    ASSERT_TRUE(disk.ok());
    const fs::path dir = disk.root() / "Downloads";
    auto owned = OwnedFiles::transient();
    auto part = test::make_file_at(*owned, dir, numbered_names("big.bin", ".kolvpart"), "part");
    ASSERT_TRUE(part);
    ASSERT_TRUE(write_all(part->fd.get(), "half of it"));
    ASSERT_TRUE(owned->reseal(*part));  // as the download does with its state
    const fs::path done = finish(*owned, dir, "done.bin", "all of it");
    part->fd.reset();
    part->folder = {};
    struct stat before {};
    ASSERT_EQ(::stat(dir.c_str(), &before), 0);

    ASSERT_TRUE(disk.unplug());
    ASSERT_TRUE(disk.plug_in_again());
    struct stat after {};
    ASSERT_EQ(::stat(dir.c_str(), &after), 0);
    EXPECT_NE(before.st_dev, after.st_dev) << "the drive came back under the same device";

    // Looked up in another order than they were made: a file system that hands inode numbers out
    // at each mount (exfat-fuse) gives them other numbers now.
    (void)identity_at(done);
    (void)identity_at(part->path);
    auto again = owned->open_own("part");
    ASSERT_TRUE(again) << chain_text(again.error());
    ASSERT_TRUE(*again) << "the part is not taken as the download's any more";
    EXPECT_EQ((*again)->path, part->path);
    auto finished = owned->finished();
    ASSERT_TRUE(finished && *finished);
    EXPECT_EQ((*finished)->path, done);
    (*again).reset();
    (*finished).reset();
    EXPECT_TRUE(owned->remove_all(true).empty());
    EXPECT_FALSE(fs::exists(done));
    EXPECT_FALSE(fs::exists(part->path));
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Another drive of the same kind mounted where the download's drive was (two USB drives of one
// label land at one mount point) holds the user's own folder and file at the download's names,
// made in the same order, so with the same inode numbers: they are not the download's, a resume
// does not take that file for its part and a removal leaves it.
TEST(OwnedDisks, AnotherDriveAtItsMountPointIsNotTheDownloads) {
  std::string skipped;  // disks this machine cannot mount: said at the end
  for (DiskKind kind : {DiskKind::Ntfs, DiskKind::Exfat}) {
    SCOPED_TRACE(test::disk_name(kind));
    if (auto why = Disk::unavailable(kind)) {
      skipped += *why + "; ";
      continue;
    }
    Disk mine(kind);
    Disk other(kind);
    ASSERT_TRUE(mine.ok() && other.ok());
    const fs::path dir = mine.root() / "Downloads";
    auto owned = OwnedFiles::transient();
    auto part = test::make_file_at(*owned, dir, numbered_names("big.bin", ".kolvpart"), "part");
    ASSERT_TRUE(part);
    ASSERT_TRUE(write_all(part->fd.get(), "half of it"));
    ASSERT_TRUE(owned->reseal(*part));  // as the download does with its state
    const fs::path path = part->path;
    const auto made = identity_at(path);
    ASSERT_TRUE(made);
    part->fd.reset();
    part->folder = {};
    ASSERT_TRUE(mine.unplug());

    const fs::path theirs = other.root() / "Downloads" / path.filename();
    fs::create_directories(theirs.parent_path());
    std::ofstream(theirs, std::ios::binary) << "the user's own file on another drive";
    ASSERT_TRUE(test::run_quiet("mount --bind " + test::quoted(other.root()) + " " + test::quoted(mine.root())));
    struct Unbind {
      fs::path at;
      ~Unbind() { test::run_quiet("umount " + test::quoted(at)); }
    } unbind{mine.root()};
    const auto now = identity_at(path);
    ASSERT_TRUE(now);
    ASSERT_EQ(now->ino, made->ino) << "the other drive gave the file another inode number";

    {
      auto again = owned->open_own("part");
      EXPECT_TRUE(!again && again.error().kind() == ErrorKind::FolderGone)
          << "the download's own drive is away, yet "
          << (again ? (*again ? "the other drive's file was taken for its part" : "its part was taken for gone")
                    : chain_text(again.error()));
    }
    (void)owned->remove_all(true);
    EXPECT_EQ(slurp(path), "the user's own file on another drive");
    auto kept = owned->entries("part");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 1u) << "the record of a part on a drive that is away was dropped";
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A drive taken out and another of the same kind put in its place: the same device (the same USB
// port, the same loop device) and the same mount point, with the user's own folder and file made
// in the same order as the download's. The system hands out the gone mount's id again, so only
// the drive itself tells them apart.
TEST(OwnedDisks, AnotherDriveOnTheSameDeviceAndMountPointIsNotTheDownloads) {
  std::string skipped;  // disks this machine cannot mount: said at the end
  for (DiskKind kind : {DiskKind::Ntfs, DiskKind::Exfat, DiskKind::Xfs}) {
    SCOPED_TRACE(test::disk_name(kind));
    if (auto why = Disk::unavailable(kind)) {
      skipped += *why + "; ";
      continue;
    }
    test::TempDir base("kolv-disk");
    const fs::path mnt = base.path() / "mnt";
    fs::create_directories(mnt);
    const std::string mkfs = kind == DiskKind::Ntfs    ? "mkntfs -F -q -f "
                             : kind == DiskKind::Exfat ? "mkfs.exfat "
                                                       : "mkfs.xfs -q -f ";
    const std::string mount = kind == DiskKind::Ntfs    ? "ntfs-3g "
                              : kind == DiskKind::Exfat ? "mount.exfat-fuse "
                                                        : "mount ";
    for (const char* image : {"mine.img", "theirs.img"}) {
      const std::string img = test::quoted(base.path() / image);
      const std::string size = kind == DiskKind::Xfs ? "320M " : "96M ";
      ASSERT_TRUE(test::run_quiet("truncate -s " + size + img) && test::run_quiet(mkfs + img));
      if (kind == DiskKind::Ntfs) {
        ASSERT_TRUE(test::run_quiet("ntfslabel --new-serial " + img));
      }
    }
    // Unmounted and freed before the folder goes, so its clean-up never reaches into a drive.
    struct Drive {
      fs::path mnt;
      std::string loop;
      bool mounted = false;
      bool unplug() {
        if (mounted && test::run_quiet("umount " + test::quoted(mnt))) mounted = false;
        for (int i = 0; !mounted && !loop.empty() && i < 50; ++i, ::usleep(100'000))
          if (test::run_quiet("losetup -d " + loop)) loop.clear();
        return !mounted && loop.empty();
      }
      ~Drive() {
        if (mounted && test::run_quiet("umount -l " + test::quoted(mnt))) mounted = false;
        if (!loop.empty()) test::run_quiet("losetup -d " + loop);
      }
    } drive{mnt, {}, false};
    FILE* p = ::popen(("losetup -f --show " + test::quoted(base.path() / "mine.img")).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, p) != nullptr;
    ASSERT_EQ(::pclose(p), 0);
    ASSERT_TRUE(read);
    const std::string loop = std::string(line).substr(0, std::strcspn(line, "\n"));
    drive.loop = loop;
    ASSERT_TRUE(drive.mounted = test::run_quiet(mount + loop + " " + test::quoted(mnt)));

    auto owned = OwnedFiles::transient();
    auto part = test::make_file_at(*owned, mnt / "Downloads", numbered_names("big.bin", ".kolvpart"), "part");
    ASSERT_TRUE(part);
    ASSERT_TRUE(write_all(part->fd.get(), "half of it"));
    ASSERT_TRUE(owned->reseal(*part));
    const fs::path path = part->path;
    const auto made = identity_at(path);
    ASSERT_TRUE(made);
    part->fd.reset();
    part->folder = {};
    ASSERT_TRUE(drive.unplug());

    // The other drive, in the same device.
    bool attached = false;
    for (int i = 0; !attached && i < 50; ++i, ::usleep(100'000))
      attached = test::run_quiet("losetup " + loop + " " + test::quoted(base.path() / "theirs.img"));
    ASSERT_TRUE(attached);
    drive.loop = loop;
    ASSERT_TRUE(drive.mounted = test::run_quiet(mount + loop + " " + test::quoted(mnt)));
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "the user's own file on another drive";
    const auto now = identity_at(path);
    ASSERT_TRUE(now);
    ASSERT_EQ(now->dev, made->dev) << "the other drive is in another device";
    ASSERT_EQ(now->ino, made->ino) << "the other drive gave the file another inode number";

    {
      auto again = owned->open_own("part");
      EXPECT_TRUE(!again && again.error().kind() == ErrorKind::FolderGone)
          << "the download's own drive is away, yet "
          << (again ? (*again ? "the other drive's file was taken for its part" : "its part was taken for gone")
                    : chain_text(again.error()));
    }
    (void)owned->remove_all(true);
    EXPECT_EQ(slurp(path), "the user's own file on another drive");
    auto kept = owned->entries("part");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 1u) << "the record of a part on a drive that is away was dropped";
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Another drive in the place of the download's own, holding a file of the user's at the part's
// name: the download's drive is away, not its part replaced. A resume is told its folder is not
// there, a removal keeps the record of what it cannot reach, and with its own drive back the
// download has its part again.
TEST(OwnedDisks, AnotherDriveInItsPlaceLeavesTheDownloadWaitingForItsOwn) {
  std::string skipped;  // disks this machine cannot mount: said at the end
  for (DiskKind kind : {DiskKind::Ntfs, DiskKind::Exfat}) {
    SCOPED_TRACE(test::disk_name(kind));
    if (auto why = Disk::unavailable(kind)) {
      skipped += *why + "; ";
      continue;
    }
    Disk mine(kind);
    Disk other(kind);
    ASSERT_TRUE(mine.ok() && other.ok());
    auto owned = OwnedFiles::transient();
    auto part = test::make_file_at(*owned, mine.root() / "Downloads", numbered_names("big.bin", ".kolvpart"), "part");
    ASSERT_TRUE(part);
    ASSERT_TRUE(write_all(part->fd.get(), "half of it"));
    ASSERT_TRUE(owned->reseal(*part));
    const fs::path path = part->path;
    part->fd.reset();
    part->folder = {};
    ASSERT_TRUE(mine.unplug());

    const fs::path theirs = other.root() / "Downloads" / path.filename();
    fs::create_directories(theirs.parent_path());
    std::ofstream(theirs, std::ios::binary) << "the user's own file on another drive";
    {
      ASSERT_TRUE(test::run_quiet("mount --bind " + test::quoted(other.root()) + " " + test::quoted(mine.root())));
      struct Unbind {
        fs::path at;
        ~Unbind() { test::run_quiet("umount " + test::quoted(at)); }
      } unbind{mine.root()};

      auto away = owned->open_own("part");
      EXPECT_TRUE(!away && away.error().kind() == ErrorKind::FolderGone)
          << "the download's own drive is away, yet "
          << (away ? (*away ? "its part was found" : "its part was taken for gone") : chain_text(away.error()));
      (void)owned->remove_all(true);
      auto kept = owned->entries("part");
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->size(), 1u) << "the record of a part on a drive that is away was dropped";
      EXPECT_EQ(slurp(path), "the user's own file on another drive");
    }
    ASSERT_TRUE(mine.plug_in_again());
    auto back = owned->open_own("part");
    EXPECT_TRUE(back && *back) << "the download's own part is not found with its drive back";
    EXPECT_EQ(slurp(path), "half of it");
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A download recorded while a FUSE drive was known by its kind alone (every such drive had one
// name): the drive is known by its own volume now, and that record still holds the download's
// files, with the drive plugged in again under another device too.
TEST(OwnedDisks, ARecordFromWhenTheDriveWasKnownByItsKindAloneStillHoldsItsFiles) {
  constexpr std::uint64_t kFuseByKind = (std::uint64_t{1} << 63) | 0x65735546;
  std::string skipped;  // disks this machine cannot mount: said at the end
  for (DiskKind kind : {DiskKind::Ntfs, DiskKind::Exfat}) {
    SCOPED_TRACE(test::disk_name(kind));
    if (auto why = Disk::unavailable(kind)) {
      skipped += *why + "; ";
      continue;
    }
    Disk disk(kind);
    ASSERT_TRUE(disk.ok());
    const fs::path dir = disk.root() / "Downloads";
    auto store = MadeStore::in_memory();
    auto owned = std::make_shared<OwnedFiles>(store, 0);
    auto part = test::make_file_at(*owned, dir, numbered_names("big.bin", ".kolvpart"), "part");
    ASSERT_TRUE(part);
    ASSERT_TRUE(write_all(part->fd.get(), "half of it"));
    ASSERT_TRUE(owned->reseal(*part));
    const fs::path done = finish(*owned, dir, "done.bin", "all of it");
    part->fd.reset();
    part->folder = {};
    const auto id = identity_at(part->path);
    ASSERT_TRUE(id);
    EXPECT_NE(id->fs, kFuseByKind) << "the drive is known by its kind alone";

    auto entries = store->entries(owned->owner());
    ASSERT_TRUE(entries);
    ASSERT_FALSE(entries->empty());
    for (MadeEntry e : *entries) {
      ASSERT_NE(e.id.fs, 0u);
      e.id.fs = kFuseByKind;
      ASSERT_TRUE(store->add(owned->owner(), e));
    }
    ASSERT_TRUE(disk.unplug());
    ASSERT_TRUE(disk.plug_in_again());

    auto again = owned->open_own("part");
    ASSERT_TRUE(again) << chain_text(again.error());
    ASSERT_TRUE(*again) << "the part is not taken as the download's any more";
    EXPECT_EQ((*again)->path, part->path);
    (*again).reset();
    auto finished = owned->finished();
    ASSERT_TRUE(finished && *finished);
    EXPECT_EQ((*finished)->path, done);
    (*finished).reset();
    EXPECT_TRUE(owned->remove_all(true).empty());
    EXPECT_FALSE(fs::exists(done));
    EXPECT_FALSE(fs::exists(part->path));
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A download recorded while an XFS drive was known by its f_fsid (which XFS builds from the device
// number) keeps its folder and files on that drive where that name still holds, on the same
// device, as it did then.
TEST(OwnedDisks, ARecordFromWhenAnXfsDriveWasKnownByItsDeviceStillHoldsItsFiles) {
  NEED_DISK(DiskKind::Xfs);
  const fs::path dir = disk.root() / "Downloads";
  auto store = MadeStore::in_memory();
  {
    OwnedFiles owned(store, 9);
    auto held = owned.download_folder(dir);
    ASSERT_TRUE(held) << chain_text(held.error());
    auto part = owned.make_file(*held, numbered_names("big.bin", ".kolvpart"), "part");
    ASSERT_TRUE(part);
    ASSERT_TRUE(write_all(part->fd.get(), "half of it"));
    ASSERT_TRUE(owned.reseal(*part));
    ASSERT_FALSE(finish(owned, dir, "done.bin", "all of it").empty());
    struct statfs sf {};
    ASSERT_EQ(::statfs(dir.c_str(), &sf), 0);
    std::uint64_t by_device = 0;
    std::memcpy(&by_device, &sf.f_fsid, sizeof by_device);
    const auto id = identity_at(part->path);
    ASSERT_TRUE(id);
    ASSERT_NE(id->fs, by_device) << "the drive is known by its device number";
    auto entries = store->entries(9);
    ASSERT_TRUE(entries);
    for (MadeEntry e : *entries) {
      e.id.fs = by_device;
      ASSERT_TRUE(store->add(9, e));
    }
    ASSERT_TRUE(store->put_value(9, "folder", fmt::format("{} {}", by_device, held->path().string())));
  }
  OwnedFiles owned(store, 9);
  auto held = owned.download_folder(dir);
  ASSERT_TRUE(held) << chain_text(held.error());
  auto again = owned.open_own(*held, "part");
  ASSERT_TRUE(again) << chain_text(again.error());
  ASSERT_TRUE(*again) << "the part is not taken as the download's any more";
  (*again).reset();
  auto finished = owned.finished(*held, "final");
  ASSERT_TRUE(finished && *finished);
  (*finished).reset();
  EXPECT_TRUE(owned.remove_all(true).empty());
  EXPECT_EQ(test::names_in(dir), std::vector<std::string>{});
}

// A drive away: a resume fails naming the folder and makes nothing on the system disk, in a folder
// under the mount point or in the mount point itself; a removal says the files cannot be reached
// and keeps their record; with the drive back the download finds its part.
TEST(OwnedDisks, ADriveAwayIsNotThereAndNothingIsMadeInItsPlace) {
  for (const bool in_mount_point : {false, true}) {
    SCOPED_TRACE(in_mount_point ? "the mount point itself" : "a folder on the drive");
    NEED_DISK(DiskKind::Ext4);
    const fs::path dir = in_mount_point ? disk.root() : disk.root() / "Downloads";
    auto owned = OwnedFiles::transient();
    auto part = test::make_file_at(*owned, dir, numbered_names("big.bin", ".kolvpart"), "part");
    ASSERT_TRUE(part);
    ASSERT_TRUE(write_all(part->fd.get(), "half of it"));
    part->fd.reset();
    part->folder = {};
    ASSERT_TRUE(disk.unplug());

    auto away = owned->open_own("part");
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().kind(), ErrorKind::FolderGone);
    EXPECT_NE(chain_text(away.error()).find(dir.string()), std::string::npos) << chain_text(away.error());
    EXPECT_NE(chain_text(away.error()).find("is not there"), std::string::npos);
    if (!in_mount_point) {
      auto folder = HeldFolder::open(dir);
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.error().kind(), ErrorKind::FolderGone);
    }
    EXPECT_FALSE(fs::exists(disk.root() / "Downloads"));
    EXPECT_FALSE(fs::exists(disk.root() / "big.bin.kolvpart"));

    auto left = owned->remove_all(true);
    auto kept = owned->entries("part");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 1u) << "the record of a file out of reach stays";

    ASSERT_TRUE(disk.plug_in_again());
    auto back = owned->open_own("part");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(slurp(part->path), "half of it");
  }
}

// A drive that cannot be written now (mounted read-only, or so full that not even a new name
// fits): "Remove with files" cannot delete the finished file, and must not tell the user it may not
// be the downloaded file: it is, and it could not be deleted.
TEST(OwnedDisks, AFileARemovalCannotDeleteIsNotCalledSomeoneElses) {
  NEED_DISK(DiskKind::Ext4);
  const fs::path dir = disk.root() / "Downloads";
  auto owned = OwnedFiles::transient();
  const fs::path done = finish(*owned, dir, "done.bin", "all of it");
  ASSERT_FALSE(done.empty());
  // A paused download's part, too: it stays, so its record stays.
  auto part = test::make_file_at(*owned, dir, numbered_names("half.bin", ".kolvpart"), "part");
  ASSERT_TRUE(part);
  ASSERT_TRUE(write_all(part->fd.get(), "half"));
  part->fd.reset();
  part->folder = {};
  ::sync();
  ASSERT_TRUE(test::run_quiet("mount -o remount,ro " + test::quoted(disk.root())));
  auto left = owned->remove_all(true);
  ASSERT_TRUE(test::run_quiet("mount -o remount,rw " + test::quoted(disk.root())));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, done);
  EXPECT_NE(left[0].why, Removed::NotOurs) << "the download's own file is called someone else's";
  EXPECT_EQ(left[0].why, Removed::Refused);
  EXPECT_TRUE(fs::exists(done));
  EXPECT_TRUE(fs::exists(part->path));
  auto kept = owned->entries();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2u) << "a file the removal could not delete is no longer tracked";
  // Writable again, the removal deletes both.
  EXPECT_TRUE(owned->remove_all(true).empty());
  EXPECT_FALSE(fs::exists(done));
  EXPECT_FALSE(fs::exists(part->path));
}

// The drive lost while "Remove with files" goes through a download's files (its FUSE driver
// killed): what was not deleted yet, the file on its way out at its private name included, keeps
// its record and is named as out of reach, never as someone else's. With the drive back, the next
// start finishes the removal and nothing of the download is left.
TEST(OwnedDisks, ARemovalCutShortByALostDriveIsFinishedOnceItIsBack) {
  struct Case {
    const char* what;
    const char* moment;  // where the drive goes, at the second file
  };
  for (const Case c : {Case{"a file at its private name", "hidden"}, Case{"between two files", "remove"}}) {
    SCOPED_TRACE(c.what);
    NEED_DISK(DiskKind::Ntfs);
    test::TempDir data;
    const fs::path db = data.path() / "downloads.db";
    const fs::path dir = disk.root() / "Downloads";
    std::vector<LeftEntry> left;
    {
      auto store = MadeStore::open(db);
      ASSERT_TRUE(store);
      OwnedFiles owned(*store, 7);
      for (int i = 1; i <= 25; ++i) finish(owned, dir, fmt::format("f{}.bin", i), std::string(4096, 'a'));
      int seen = 0;
      bool lost = false;
      test_hooks::at = [&](const char* moment, int, const std::string&) {
        if (std::string(moment) == c.moment && ++seen == 2) lost = disk.kill_driver();
      };
      left = owned.remove_all(true);
      test_hooks::at = nullptr;
      ASSERT_TRUE(lost) << "the drive's driver did not end";
    }
    EXPECT_EQ(left.size(), 24u);
    for (const LeftEntry& l : left) EXPECT_EQ(l.why, Removed::Unreachable) << l.path;

    ASSERT_TRUE(disk.unplug());
    ASSERT_TRUE(disk.plug_in_again());
    auto store = MadeStore::open(db);
    ASSERT_TRUE(store);
    OwnedFiles owned(*store, 7);  // the next start
    const auto again = owned.remove_all(true);
    for (const LeftEntry& l : again) ADD_FAILURE() << "left again: " << l.path;
    EXPECT_EQ(test::names_in(dir), std::vector<std::string>{});
    auto rest = owned.entries();
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->empty()) << rest->size() << " entries still recorded";
  }
}

// The download's drive taken out of the tree while the download runs (unmounted lazily, its files
// still open): the finish fails saying the folder is not there, naming the path the user knows,
// and the record keeps the file; once the drive is back, the finished file is the download's.
TEST(OwnedDisks, ADriveUnmountedUnderARunningDownloadIsNotThere) {
  NEED_DISK(DiskKind::Ext4);
  const fs::path dir = disk.root() / "v";
  test::TempDir data;
  const fs::path db = data.path() / "downloads.db";
  {
    auto store = MadeStore::open(db);
    ASSERT_TRUE(store);
    OwnedFiles owned(*store, 3);
    auto held = owned.download_folder(dir);
    ASSERT_TRUE(held) << chain_text(held.error());
    auto part = owned.make_file(*held, numbered_names("f.bin", ".kolvpart"), "part");
    ASSERT_TRUE(part) << chain_text(part.error());
    ASSERT_TRUE(write_all(part->fd.get(), "all of it"));
    ASSERT_TRUE(disk.unplug_lazily());
    auto moved = owned.move_own(*part, *held, numbered_names("f.bin"), "final");
    ASSERT_FALSE(moved) << "finished at " << *moved << ", a path that leads nowhere";
    const std::string text = chain_text(moved.error());
    EXPECT_EQ(moved.error().kind(), ErrorKind::FolderGone) << text;
    EXPECT_NE(text.find(fmt::format("the folder {} is not there", dir.string())), std::string::npos) << text;
  }
  ASSERT_TRUE(disk.plug_in_again());
  auto store = MadeStore::open(db);
  ASSERT_TRUE(store);
  OwnedFiles owned(*store, 3);
  auto held = owned.download_folder(dir);
  ASSERT_TRUE(held) << chain_text(held.error());
  auto done = owned.finished(*held, "final");
  ASSERT_TRUE(done) << chain_text(done.error());
  ASSERT_TRUE(*done) << "the finished file is not the download's";
  EXPECT_EQ(slurp(dir / "f.bin"), "all of it");
}

// Where the no-replace rename is refused but links work (ntfs-3g, bindfs) a move is a link and
// then an unlink of the old name. A kill between the two leaves both names on the one file, as
// made here: the record has the new name pending (the final move) or the private name recorded
// (a removal). The next start must leave no name the record does not know.
TEST(OwnedDisks, AKillBetweenTheLinkAndTheUnlinkLeavesNoNameBehind) {
  for (const bool removal : {false, true}) {
    SCOPED_TRACE(removal ? "a removal's move to its private name" : "the final move");
    NEED_DISK(DiskKind::Bindfs);
    const fs::path dir = disk.root() / "Downloads";
    auto store = MadeStore::in_memory();
    auto owned = std::make_shared<OwnedFiles>(store, 0);
    std::string from, to;
    if (!removal) {
      auto part = test::make_file_at(*owned, dir, numbered_names("a.bin", ".kolvpart"), "part");
      ASSERT_TRUE(part);
      ASSERT_TRUE(write_all(part->fd.get(), "all of it"));
      auto seal = seal_of_fd(part->fd.get());
      ASSERT_TRUE(seal);
      // move_own: the new name recorded pending, then link(part, final) and the kill.
      MadeEntry moved{"final", dir / "a.bin", part->id, EntryKind::File, EntryUse::Result, {}, *seal};
      ASSERT_TRUE(store->add_pending(owned->owner(), moved, true));
      from = part->name;
      to = "a.bin";
    } else {
      const fs::path done = finish(*owned, dir, "a.bin", "all of it");
      auto recorded = owned->entries("final");
      ASSERT_TRUE(recorded && recorded->size() == 1u);
      // remove: the private name recorded, then link(name, private name) and the kill.
      MadeEntry hidden = recorded->front();
      hidden.path = dir / ".kolv-removing-00000000000000aa";
      hidden.role = "removing:a.bin";
      hidden.use = EntryUse::Work;
      ASSERT_TRUE(store->add(owned->owner(), hidden));
      from = "a.bin";
      to = hidden.path.filename().string();
    }
    ASSERT_EQ(::link((dir / from).c_str(), (dir / to).c_str()), 0);

    EXPECT_TRUE(owned->settle());  // the next start
    if (removal) {
      // The user asked for the file to go: it goes, or it is still recorded and goes now.
      (void)owned->remove_all(true);
    } else {
      auto finished = owned->finished();
      ASSERT_TRUE(finished && *finished) << "the finished file is not found";
      (*finished).reset();
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, removal ? std::vector<std::string>{} : std::vector<std::string>{"a.bin"})
        << "a name left for good";
    if (!removal) {
      EXPECT_TRUE(owned->remove_all(true).empty());
      EXPECT_TRUE(fs::is_empty(dir)) << "Remove with files leaves " << fs::directory_iterator(dir)->path();
    }
  }
}

// Where the no-replace rename is refused but links work, a file of ours that loses a name by a
// link and an unlink, or an empty one a start clears, is deleted by its name only after a check:
// the user's file renamed over that name in between must stay. Each step goes through a private
// name nobody else uses, so the swap finds the name free.
TEST(OwnedDisks, AFileRenamedOverANameTheRecordDeletesStays) {
  struct Case {
    const char* what;
    // Leaves the folder as the step finds it and runs the step on the part's name.
    void (*run)(OwnedFiles& owned, MadeStore& store, const fs::path& dir, MadeHandle& part);
  };
  const Case cases[] = {
      {"the final move",
       [](OwnedFiles& owned, MadeStore&, const fs::path& dir, MadeHandle& part) {
         auto moved = test::move_own_to(owned, part, dir, numbered_names("a.bin"), "final");
         ASSERT_TRUE(moved) << chain_text(moved.error());
         EXPECT_EQ(slurp(*moved), "ours");
       }},
      {"a start dropping the second link a killed move left",
       [](OwnedFiles& owned, MadeStore& store, const fs::path& dir, MadeHandle& part) {
         auto seal = seal_of_fd(part.fd.get());
         ASSERT_TRUE(seal);
         MadeEntry moved{"final", dir / "a.bin", part.id, EntryKind::File, EntryUse::Result, {}, *seal};
         ASSERT_TRUE(store.add_pending(owned.owner(), moved, true));
         ASSERT_EQ(::link((dir / part.name).c_str(), (dir / "a.bin").c_str()), 0);
         EXPECT_TRUE(owned.settle());
         EXPECT_EQ(slurp(dir / "a.bin"), "ours");
       }},
      {"a start clearing an empty file made just before a kill",
       [](OwnedFiles& owned, MadeStore& store, const fs::path& dir, MadeHandle& part) {
         // The part as the create left it, its record still pending.
         ASSERT_EQ(::ftruncate(part.fd.get(), 0), 0);
         MadeEntry made{"part", dir / part.name, {}, EntryKind::File, EntryUse::Work, {}};
         ASSERT_TRUE(owned.forget(made.path));
         ASSERT_TRUE(store.add_pending(owned.owner(), made));
         EXPECT_TRUE(owned.settle());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NEED_DISK(DiskKind::Bindfs);
    const fs::path dir = disk.root() / "Downloads";
    auto store = MadeStore::in_memory();
    auto owned = std::make_shared<OwnedFiles>(store, 0);
    auto part = test::make_file_at(*owned, dir, numbered_names("a.bin", ".kolvpart"), "part");
    ASSERT_TRUE(part) << chain_text(part.error());
    ASSERT_TRUE(write_all(part->fd.get(), "ours"));
    put(dir / "incoming", "the user's");
    g_swap = SwapAtUnlink{dir.string(), part->name, true, false};
    c.run(*owned, *store, dir, *part);
    g_swap.armed = false;
    EXPECT_TRUE(g_swap.done) << "nothing was deleted";
    EXPECT_EQ(slurp(dir / "a.bin.kolvpart"), "the user's");
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".kolv-")) << e.path();
  }
}

// On a drive without links (exFAT) the final name is first taken by an empty file of ours, and the
// move goes over it. When the move then fails, that reservation goes again: a file the user renamed
// over it in the meantime stays, and the part goes back to its name.
TEST(OwnedDisks, AReservationTakenBackLeavesAFileRenamedOverIt) {
  NEED_DISK(DiskKind::Exfat);
  const fs::path dir = disk.root() / "Downloads";
  auto owned = OwnedFiles::transient();
  auto part = test::make_file_at(*owned, dir, numbered_names("a.bin", ".kolvpart"), "part");
  ASSERT_TRUE(part) << chain_text(part.error());
  ASSERT_TRUE(write_all(part->fd.get(), "ours"));
  put(dir / "incoming", "the user's");
  g_fail_rename = FailRenameTo{"a.bin", ENOSPC};
  g_swap = SwapAtUnlink{dir.string(), "a.bin", true, false};
  auto moved = test::move_own_to(*owned, *part, dir, numbered_names("a.bin"), "final");
  g_swap.armed = false;
  EXPECT_EQ(g_fail_rename.err, 0) << "the move never went over its reservation";
  g_fail_rename = {};
  EXPECT_FALSE(moved);
  EXPECT_TRUE(g_swap.done) << "the reservation was never deleted";
  EXPECT_EQ(slurp(dir / "a.bin"), "the user's");
  EXPECT_EQ(slurp(part->path), "ours");
  part->fd.reset();
  part->folder = {};
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kolv-")) << e.path();
  auto again = owned->open_own("part");
  ASSERT_TRUE(again && *again) << "the part is not the download's any more";
}

// A program that saves by rename (a temporary file renamed over the name) saves the user's file at
// the download's final name right after the download's move put its file there, or, where the
// move is a link and an unlink, right after the link. The user's file stays at that name as saved,
// never renamed to the part's name; the download fails naming that name; its own file, where it
// still has a name, is back at the part's name and recorded there; no private name is left.
TEST(OwnedDisks, AFileSavedOverTheFinalNameAsTheMoveEndsStaysThere) {
  for (const bool at_link : {false, true}) {
    SCOPED_TRACE(at_link ? "saved right after the link" : "saved right after the move");
    const std::string skipped = test::for_each_disk([&](Disk& disk) {
      const fs::path dir = disk.root() / "Downloads";
      auto owned = OwnedFiles::transient();
      auto part = test::make_file_at(*owned, dir, numbered_names("f1.bin", ".kolvpart"), "part");
      ASSERT_TRUE(part) << chain_text(part.error());
      ASSERT_TRUE(write_all(part->fd.get(), "the download's"));
      put(dir / "incoming", "the user's");
      if (at_link) {
        g_save_at_link = SaveAtLink{dir.string(), "f1.bin", true, false};
      } else {
        test::at_moment("moved", "f1.bin", [](int dir_fd, const std::string& name) {
          ASSERT_EQ(::renameat(dir_fd, "incoming", dir_fd, name.c_str()), 0);
        });
      }
      auto moved = test::move_own_to(*owned, *part, dir, numbered_names("f1.bin"), "final");
      test_hooks::at = nullptr;
      g_save_at_link.armed = false;
      if (at_link && !g_save_at_link.done) return;  // this disk moves without a link
      ASSERT_FALSE(moved) << "the download ended with the user's file at " << *moved;
      EXPECT_NE(chain_text(moved.error()).find((dir / "f1.bin").string()), std::string::npos)
          << chain_text(moved.error());
      EXPECT_EQ(slurp(dir / "f1.bin"), "the user's");
      const std::string at_part = slurp(part->path);
      EXPECT_NE(at_part, "the user's") << "the user's file was renamed to the part's name";
      auto finals = owned->entries("final");
      ASSERT_TRUE(finals);
      EXPECT_TRUE(finals->empty()) << "the user's file is recorded as the download's";
      // Linked to the final name and not yet unlinked from its private one, the download's file
      // still has that name when the user's file is saved over the link.
      if (at_link) {
        EXPECT_EQ(at_part, "the download's");
      }
      {
        auto own = owned->open_own("part");
        ASSERT_TRUE(own) << chain_text(own.error());
        EXPECT_EQ(own->has_value(), at_part == "the download's") << at_part;
      }
      part->fd.reset();
      part->folder = {};
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_FALSE(e.path().filename().string().starts_with(".kolv-")) << e.path();
      EXPECT_EQ(test::not_recorded(dir, *owned), std::vector<std::string>{"f1.bin"});
    });
    if (!skipped.empty()) std::cout << "[ not run  ] " << skipped << "\n";
  }
}

// The final move on such a drive, killed while the part waits at its private name: the next start
// puts it back, and the download finds its part there and nothing else.
TEST(OwnedDisks, AMoveKilledAtItsPrivateNameLeavesThePartAtItsName) {
  NEED_DISK(DiskKind::Bindfs);
  const fs::path dir = disk.root() / "Downloads";
  test::TempDir data;
  const fs::path db = data.path() / "downloads.db";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = MadeStore::open(db);
    if (!store) ::_exit(2);
    OwnedFiles owned(*store, 5);
    test_hooks::at = [](const char* moment, int, const std::string&) {
      if (std::string(moment) == "aside") ::_exit(9);  // as a kill -9 there
    };
    auto part = test::make_file_at(owned, dir, numbered_names("a.bin", ".kolvpart"), "part");
    if (!part || !write_all(part->fd.get(), "all of it")) ::_exit(3);
    (void)test::move_own_to(owned, *part, dir, numbered_names("a.bin"), "final");
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child ended " << status;

  auto store = MadeStore::open(db);
  ASSERT_TRUE(store);
  OwnedFiles owned(*store, 5);
  EXPECT_TRUE(owned.settle());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"a.bin.kolvpart"});
  auto part = owned.open_own("part");
  ASSERT_TRUE(part && *part) << "the part is not the download's any more";
  EXPECT_EQ(slurp(dir / "a.bin.kolvpart"), "all of it");
  auto recorded = owned.entries();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->size(), 1u);
}

// A stream's work folder on an exFAT drive that came back (or whose inodes the kernel forgot):
// exfat-fuse numbers inodes afresh in lookup order. The resumed download must find its own work
// folder, and a removal must take it with what it holds.
TEST(OwnedDisks, AWorkFolderOnAnExfatDriveMountedAgainIsStillTheDownloads) {
  NEED_DISK(DiskKind::Exfat);
  const fs::path dir = disk.root() / "Downloads";
  auto owned = OwnedFiles::transient();
  fs::path made;
  {
    auto held = HeldFolder::make(dir);
    ASSERT_TRUE(held);
    auto work = owned->work_folder(*held, numbered_names("clip.mp4", ".kolvwork"), "work");
    ASSERT_TRUE(work) << chain_text(work.error());
    made = work->path;
    UniqueFd seg(::openat(work->fd.get(), "000000.seg", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_GE(seg.get(), 0);
    ASSERT_TRUE(write_all(seg.get(), "a segment"));
  }
  put(disk.root() / "a user file.txt", "the user's");
  ASSERT_TRUE(disk.unplug());
  ASSERT_TRUE(disk.plug_in_again());
  // Other files are looked up first (a file manager shows the drive).
  (void)identity_at(disk.root() / "a user file.txt");
  (void)identity_at(made / "000000.seg");
  auto held = HeldFolder::open(dir);
  ASSERT_TRUE(held) << chain_text(held.error());
  auto again = owned->work_folder(*held, numbered_names("clip.mp4", ".kolvwork"), "work");
  ASSERT_TRUE(again) << chain_text(again.error());
  EXPECT_EQ(again->path, made) << "a new work folder beside its own";
  EXPECT_EQ(slurp(made / "000000.seg"), "a segment") << "its segments are gone";
  again->fd.reset();
  again->folder = {};
  *held = HeldFolder();
  (void)owned->remove_all(true);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front() << " stays for good";
}

// A work folder on an exFAT drive however the download meets it again: resumed after the drive
// came back once, or twice with a resume between; removed with its files as soon as the drive is
// back; made by a run that left nothing in it to tell it by. The folder found is its own with
// what it holds, and a removal takes it whole.
TEST(OwnedDisks, AWorkFolderOnAnExfatDriveIsTheDownloadsAfterEachReturnOfTheDrive) {
  if (auto why = Disk::unavailable(DiskKind::Exfat)) GTEST_SKIP() << test::disk_name(DiskKind::Exfat) << ": " << *why;
  struct Case {
    const char* what;
    const char* role;  // a stream's, a .ts link's or a site's work folder
    const char* name;
    int returns;      // times the drive comes back (a resume after each)
    bool unmarked;    // made by a run that left nothing inside it
    bool removed;     // removed with files once the drive is back, before any resume
  };
  const Case cases[] = {
      {"resumed", "work", "clip.mp4", 1, false, false},
      {"resumed after each of two returns", "ts-work", "talk.mp4", 2, false, false},
      {"removed", "site-work", ".kolvsite-0123456789abcdef", 1, false, true},
      {"made by a run that left no mark, resumed once before", "work", "clip.mp4", 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + ": " + c.what);
    Disk disk(DiskKind::Exfat);
    ASSERT_TRUE(disk.ok());
    const fs::path dir = disk.root() / "Downloads";
    auto owned = OwnedFiles::transient();
    const auto names = numbered_names(c.name, ".kolvwork");
    fs::path made;
    {
      auto held = HeldFolder::make(dir);
      ASSERT_TRUE(held);
      auto work = owned->work_folder(*held, names, c.role);
      ASSERT_TRUE(work) << chain_text(work.error());
      made = work->path;
      UniqueFd seg(::openat(work->fd.get(), "000000.seg", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      ASSERT_GE(seg.get(), 0);
      ASSERT_TRUE(write_all(seg.get(), "a segment"));
    }
    if (c.unmarked) {
      const auto recorded = owned->entries().value();
      for (const MadeEntry& e : recorded) {
        if (e.path.parent_path() != made) continue;
        fs::remove(e.path);
        ASSERT_TRUE(owned->forget(e.path));
      }
      auto held = HeldFolder::open(dir);
      ASSERT_TRUE(held);
      auto again = owned->work_folder(*held, names, c.role);
      ASSERT_TRUE(again) << chain_text(again.error());
      ASSERT_EQ(again->path, made);
    }
    put(disk.root() / "a user file.txt", "the user's");
    for (int n = 1; n <= c.returns; ++n) {
      ASSERT_TRUE(disk.unplug());
      ASSERT_TRUE(disk.plug_in_again());
      // Other files are looked up first: exfat-fuse numbers inodes afresh in lookup order.
      (void)identity_at(disk.root() / "a user file.txt");
      (void)identity_at(made / "000000.seg");
      if (c.removed) break;
      auto held = HeldFolder::open(dir);
      ASSERT_TRUE(held) << chain_text(held.error());
      auto again = owned->work_folder(*held, names, c.role);
      ASSERT_TRUE(again) << chain_text(again.error());
      EXPECT_EQ(again->path, made) << "a new work folder beside its own";
      EXPECT_EQ(slurp(made / "000000.seg"), "a segment") << "its segments are gone";
    }
    (void)owned->remove_all(true);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front() << " stays for good";
    EXPECT_TRUE(owned->entries().value().empty()) << "its record stays";
  }
}

// exfat-fuse numbers inodes afresh at each mount, in lookup order: once the drive is back, an entry
// of one download may have the very number another download's file had before, and which that
// download's record still keeps. That old number is not the other download's entry: a removal with
// files deletes the download's own result, or its work folder with what it holds, and leaves the
// other download's file alone.
TEST(OwnedDisks, AnInodeNumberAnotherDownloadRecordedBeforeTheDriveCameBackIsNotItsOnExfat) {
  if (auto why = Disk::unavailable(DiskKind::Exfat)) GTEST_SKIP() << test::disk_name(DiskKind::Exfat) << ": " << *why;
  struct Case {
    const char* what;
    bool work_folder;  // the number falls on a file in the download's work folder, else on its result
  };
  const Case cases[] = {{"a finished file", false}, {"a file in a work folder", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Disk disk(DiskKind::Exfat);
    ASSERT_TRUE(disk.ok());
    const fs::path dir = disk.root() / "Downloads";
    auto store = MadeStore::in_memory();
    OwnedFiles other(store, 1);
    OwnedFiles mine(store, 2);
    // Its files take the first numbers the drive gives; each number is recorded with them.
    std::vector<fs::path> theirs;
    std::set<std::uint64_t> old;
    for (int n = 0; n < 6; ++n) {
      theirs.push_back(finish(other, dir, fmt::format("theirs{}.bin", n), "the other download's"));
      ASSERT_FALSE(theirs.back().empty());
      old.insert(identity_at(theirs.back())->ino);
    }
    ASSERT_TRUE(disk.unplug());
    ASSERT_TRUE(disk.plug_in_again());

    // The download's entries, made until one has a number the other download recorded.
    std::vector<fs::path> made;
    fs::path work;
    bool met = false;
    {
      auto held = HeldFolder::open(dir);
      ASSERT_TRUE(held) << chain_text(held.error());
      std::optional<MadeHandle> folder;
      if (c.work_folder) {
        auto w = mine.work_folder(*held, numbered_names("clip.mp4", ".kolvwork"), "work");
        ASSERT_TRUE(w) << chain_text(w.error());
        work = w->path;
        folder = std::move(*w);
      }
      for (int n = 0; n < 32 && !met; ++n) {
        const std::string name = fmt::format("{:06}.seg", n);
        fs::path at;
        if (c.work_folder) {
          UniqueFd seg(::openat(folder->fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
          ASSERT_GE(seg.get(), 0);
          ASSERT_TRUE(write_all(seg.get(), "a segment"));
          at = work / name;
        } else {
          at = finish(mine, dir, name, "this download's");
          ASSERT_FALSE(at.empty());
        }
        made.push_back(at);
        const auto id = identity_at(at);
        met = id && old.count(id->ino);
      }
    }
    ASSERT_TRUE(met) << "no entry of the download got a number the other one recorded";

    const auto left = mine.remove_all(true);
    for (const LeftEntry& l : left) ADD_FAILURE() << l.path << " left (" << static_cast<int>(l.why) << ")";
    for (const fs::path& p : made) EXPECT_FALSE(fs::exists(p)) << p << " stays for good";
    if (c.work_folder) {
      EXPECT_FALSE(fs::exists(work)) << "its work folder stays";
    }
    for (const fs::path& p : theirs) EXPECT_EQ(slurp(p), "the other download's") << p;
  }
}

}  // namespace
}  // namespace kolv::core
