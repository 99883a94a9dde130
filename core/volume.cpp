#include "core/volume.hpp"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

#include "common/files.hpp"

namespace kolv::core {

namespace {

// Kernels from 6.8 give a mount id that is never handed out again; the headers of older systems
// do not name it yet.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

// What the kernel says of a block device: its node's name under /dev and its disk sequence
// number, which grows with each medium the device holds (a loop device attached again, a disk
// plugged in again).
struct BlockDevice {
  std::string name;
  std::uint64_t seq = 0;
};

std::optional<BlockDevice> block_device(unsigned major, unsigned minor) {
  const std::string uevent =
      "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) + "/uevent";
  UniqueFd fd(::open(uevent.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  auto text = read_all(fd.get(), 4096);
  if (!text) return std::nullopt;
  BlockDevice dev;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.starts_with("DEVNAME=")) {
      dev.name = line.substr(8);
    } else if (line.starts_with("DISKSEQ=")) {
      for (char c : line.substr(8)) {
        if (c < '0' || c > '9') break;
        dev.seq = dev.seq * 10 + static_cast<std::uint64_t>(c - '0');
      }
    }
  }
  if (dev.name.empty() || dev.name.find("..") != std::string::npos) return std::nullopt;
  return dev;
}

// The name udev gave the device's volume: a link in /dev/disk/by-uuid that leads to it.
std::optional<std::string> uuid_from_links(dev_t device) {
  DIR* dir = ::opendir("/dev/disk/by-uuid");
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), d->d_name, &st, 0) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
      found = d->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The device read for its file system's UUID, as udev would have.
std::optional<std::string> uuid_from_device(const std::string& node, dev_t device) {
  struct stat st {};
  // The node must be the very device (a container may have another /dev).
  if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) return std::nullopt;
  blkid_probe probe = ::blkid_new_probe_from_filename(node.c_str());
  if (probe == nullptr) return std::nullopt;
  std::optional<std::string> found;
  ::blkid_probe_enable_superblocks(probe, 1);
  ::blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  const char* value = nullptr;
  std::size_t len = 0;
  if (::blkid_do_safeprobe(probe) == 0 && ::blkid_probe_lookup_value(probe, "UUID", &value, &len) == 0 &&
      value != nullptr && value[0] != '\0')
    found = value;
  ::blkid_free_probe(probe);
  return found;
}

// A mount, told apart from any other mounted at another time: by its never reused id where the
// kernel gives one, else by its id (handed out again after an unmount), device and that device's
// medium.
using MountKey = std::tuple<std::uint64_t, dev_t, std::uint64_t>;

std::mutex cache_mutex;
std::map<MountKey, std::optional<std::string>> cache;
// Mounts come and go while the program runs; what is remembered of them stays small.
constexpr std::size_t kMaxMounts = 256;

}  // namespace

std::optional<std::string> volume_uuid(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID | STATX_MNT_ID_UNIQUE, &sx) != 0) return std::nullopt;
  // Device number 0:N is a file system on no device (bindfs and other FUSE mounts of folders).
  if (sx.stx_dev_major == 0) return std::nullopt;
  const dev_t device = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  const bool unique = (sx.stx_mask & STATX_MNT_ID_UNIQUE) != 0;
  std::optional<BlockDevice> dev;
  if (!unique) {
    dev = block_device(sx.stx_dev_major, sx.stx_dev_minor);
    if (!dev) return std::nullopt;
  }
  // Without a never reused mount id nor a disk sequence number, a mount cannot be told from one
  // made later on the same device: the volume is read each time.
  const bool cacheable = unique || ((sx.stx_mask & STATX_MNT_ID) != 0 && dev->seq != 0);
  const MountKey key{sx.stx_mnt_id, device, unique ? 0 : dev->seq};
  if (cacheable) {
    std::lock_guard g(cache_mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  if (!dev) dev = block_device(sx.stx_dev_major, sx.stx_dev_minor);
  std::optional<std::string> uuid;
  if (dev) {
    uuid = uuid_from_links(device);
    if (!uuid) uuid = uuid_from_device("/dev/" + dev->name, device);
  }
  if (cacheable) {
    std::lock_guard g(cache_mutex);
    if (cache.size() >= kMaxMounts) cache.clear();
    cache.emplace(key, uuid);
  }
  return uuid;
}

}  // namespace kolv::core
