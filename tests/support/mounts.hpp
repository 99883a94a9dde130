#pragma once
// The disks people download to, made for a test: a FUSE bind of a folder (bindfs), NTFS and exFAT
// images through their FUSE drivers (ntfs-3g, exfat-fuse) and an ext4 image, each on a loop device.
// Root can mount on these machines; elsewhere the test that needs a disk is skipped with the reason.
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace kolv::test {

enum class DiskKind { SystemDisk, Bindfs, Ntfs, Exfat, Ext4, Xfs };

inline const char* disk_name(DiskKind k) {
  switch (k) {
    case DiskKind::SystemDisk:
      return "the system disk";
    case DiskKind::Bindfs:
      return "bindfs";
    case DiskKind::Ntfs:
      return "ntfs-3g";
    case DiskKind::Exfat:
      return "exfat-fuse";
    case DiskKind::Ext4:
      return "ext4 image";
    case DiskKind::Xfs:
      return "XFS image";
  }
  return "?";
}

// Runs a command, quiet; true when it exits 0.
inline bool run_quiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A mounted disk at `root()`; unmounted (and its loop device freed) when dropped.
class Disk {
 public:
  // Why this machine cannot make the disk, or none.
  static std::optional<std::string> unavailable(DiskKind kind) {
    if (kind == DiskKind::SystemDisk) return std::nullopt;
    if (::geteuid() != 0) return "mounting needs root";
    const char* tool = kind == DiskKind::Bindfs  ? "bindfs"
                       : kind == DiskKind::Ntfs  ? "mkntfs"
                       : kind == DiskKind::Exfat ? "mkfs.exfat"
                       : kind == DiskKind::Xfs   ? "mkfs.xfs"
                                                 : "mkfs.ext4";
    if (!run_quiet(std::string("command -v ") + tool)) return std::string(tool) + " is not installed";
    if (kind != DiskKind::Ext4 && kind != DiskKind::Xfs && ::access("/dev/fuse", R_OK | W_OK) != 0)
      return "no /dev/fuse";
    if (kind != DiskKind::Bindfs && ::access("/dev/loop-control", R_OK | W_OK) != 0) return "no loop devices";
    return std::nullopt;
  }

  explicit Disk(DiskKind kind) : kind_(kind), base_("kolv-disk") {
    namespace fs = std::filesystem;
    root_ = base_.path() / "mnt";
    fs::create_directories(root_);
    if (kind == DiskKind::SystemDisk) {
      ok_ = true;
      return;
    }
    if (kind == DiskKind::Bindfs) {
      fs::create_directories(base_.path() / "under");
      ok_ = mounted_ = run_quiet("bindfs " + quoted(base_.path() / "under") + " " + quoted(root_));
      return;
    }
    image_ = base_.path() / "disk.img";
    const std::string mkfs = kind == DiskKind::Ntfs    ? "mkntfs -F -q -f"
                             : kind == DiskKind::Exfat ? "mkfs.exfat"
                             : kind == DiskKind::Xfs   ? "mkfs.xfs -q -f"
                                                       : "mkfs.ext4 -q";
    // XFS makes no file system below 300 MB; the image is sparse, so it costs what is written.
    const std::string size = kind == DiskKind::Xfs ? "320M" : "96M";
    // mkntfs draws the volume's serial from the clock's second: two drives made in one second would
    // share it, which drives of their own never do.
    ok_ = run_quiet("truncate -s " + size + " " + quoted(image_)) && run_quiet(mkfs + " " + quoted(image_)) &&
          (kind != DiskKind::Ntfs || run_quiet("ntfslabel --new-serial " + quoted(image_))) && attach();
  }
  ~Disk() { detach(); }
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  bool ok() const { return ok_; }
  DiskKind kind() const { return kind_; }
  const std::filesystem::path& root() const { return root_; }

  // Unmounts the disk: its mount point is an empty folder of the system disk again.
  bool unplug() {
    if (!mounted_) return true;
    ::sync();
    bool done = kind_ == DiskKind::Bindfs
                    ? run_quiet("fusermount -u " + quoted(root_)) || run_quiet("umount " + quoted(root_))
                    : run_quiet("umount " + quoted(root_));
    if (done) mounted_ = false;
    if (done && !loop_.empty()) {
      old_loops_.push_back(loop_);  // kept busy so that the next attach takes another device
      loop_.clear();
    }
    return done;
  }

  // Takes the disk out of the tree at once while files on it are still open (umount -l): a folder
  // of it held open still reaches it, no path does; the drive goes once the last one is closed.
  bool unplug_lazily() {
    if (!mounted_) return true;
    const bool done = kind_ == DiskKind::Bindfs ? run_quiet("fusermount -u -z " + quoted(root_))
                                                : run_quiet("umount -l " + quoted(root_));
    if (done) {
      mounted_ = false;
      if (!loop_.empty()) old_loops_.push_back(loop_);
      loop_.clear();
    }
    return done;
  }

  // Ends the FUSE driver serving the disk as a kill -9 would (the drive pulled out under it): every
  // call on the mount fails from then on (ENOTCONN) until it is unmounted. False when no driver
  // of this disk's own was found or it did not end.
  bool kill_driver() {
    if (!mounted_ || kind_ == DiskKind::SystemDisk || kind_ == DiskKind::Ext4 || kind_ == DiskKind::Xfs) return false;
    const pid_t pid = driver_pid();
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return false;
    for (int i = 0; i < 200; ++i) {
      struct statfs sf {};
      if (::statfs(root_.c_str(), &sf) != 0 && errno == ENOTCONN) return true;
      ::usleep(50'000);
    }
    return false;
  }

  // Mounts it again, through another loop device (the drive plugged in again, as sdc not sdb).
  bool plug_in_again() {
    if (kind_ == DiskKind::Bindfs) {
      mounted_ = run_quiet("bindfs " + quoted(base_.path() / "under") + " " + quoted(root_));
      return mounted_;
    }
    return attach();
  }

 private:
  bool attach() {
    // A spare loop device of our own first, so the image lands on another device than before.
    std::string out;
    if (!run_capture("losetup -f --show " + quoted(image_), out)) return false;
    loop_ = out;
    const std::string how = kind_ == DiskKind::Ntfs    ? "ntfs-3g "
                            : kind_ == DiskKind::Exfat ? "mount.exfat-fuse "
                                                       : "mount ";
    mounted_ = run_quiet(how + loop_ + " " + quoted(root_));
    return mounted_;
  }
  void detach() {
    if (!unplug()) {
      // A file still open on the drive (a test that failed half-way) keeps it busy: it leaves the
      // tree at once all the same, so the clean-up of the folder below finds an empty mount point
      // and never deletes the drive's content through it. The drive goes once the file is closed.
      const bool gone = kind_ == DiskKind::Bindfs
                            ? run_quiet("fusermount -u -z " + quoted(root_)) || run_quiet("umount -l " + quoted(root_))
                            : run_quiet("umount -l " + quoted(root_));
      if (gone) {
        mounted_ = false;
        if (!loop_.empty()) old_loops_.push_back(loop_);
        loop_.clear();
      }
    }
    // A loop device still in use is freed by the system as soon as its drive lets go of it.
    for (const auto& l : old_loops_) run_quiet("losetup -d " + l);
    old_loops_.clear();
  }
  // The driver process this disk started: the one whose arguments are the ones it was started with.
  pid_t driver_pid() const {
    const std::string tool = kind_ == DiskKind::Ntfs    ? "ntfs-3g"
                             : kind_ == DiskKind::Exfat ? "mount.exfat-fuse"
                                                        : "bindfs";
    const std::string source = kind_ == DiskKind::Bindfs ? (base_.path() / "under").string() : loop_;
    const std::string want = tool + '\0' + source + '\0' + root_.string() + '\0';
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (args == want) return static_cast<pid_t>(std::stol(name));
    }
    return -1;
  }
  static bool run_capture(const std::string& command, std::string& out) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return false;
    char buf[256];
    out.clear();
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return ::pclose(p) == 0 && !out.empty();
  }

  DiskKind kind_;
  TempDir base_;
  std::filesystem::path root_;
  std::filesystem::path image_;
  std::string loop_;
  std::vector<std::string> old_loops_;
  bool ok_ = false;
  bool mounted_ = false;
};

// The download-folder disks every engine's table runs over.
inline std::vector<DiskKind> every_disk() {
  return {DiskKind::SystemDisk, DiskKind::Bindfs, DiskKind::Ntfs, DiskKind::Exfat};
}

// Runs `body` on a disk of each of those kinds, freshly mounted; returns the kinds this machine
// cannot mount, and why ("" when it mounted them all).
template <class Body>
std::string for_each_disk(Body&& body) {
  std::string skipped;
  for (DiskKind kind : every_disk()) {
    if (auto why = Disk::unavailable(kind)) {
      skipped += std::string(disk_name(kind)) + ": " + *why + "; ";
      continue;
    }
    SCOPED_TRACE(disk_name(kind));
    Disk disk(kind);
    if (!disk.ok()) {
      ADD_FAILURE() << "could not mount " << disk_name(kind);
      continue;
    }
    body(disk);
  }
  return skipped;
}

}  // namespace kolv::test
