// What tells an entry a download made from anything later put at its name: the file system's
// lasting name, the inode, its generation, birth time or the download's mark, and the seal.
#include "core/owned.hpp"

#include <endian.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include <fmt/core.h>

#include "core/owned/internal.hpp"
#include "core/util.hpp"
#include "core/volume.hpp"

namespace kolv::core {

namespace fs = std::filesystem;
using namespace owned_detail;

namespace owned_detail {

std::uint64_t by_type(std::uint32_t type) { return kByType | type; }

// The f_fsid a file system that builds it from its device number alone gives (XFS, f2fs, FAT):
// the kernel's encoding of the device. It changes when the drive is plugged in again elsewhere,
// and the next drive on that device has it too.
std::uint64_t device_fsid(std::uint64_t major, std::uint64_t minor) {
  return (minor & 0xff) | (major << 8) | ((minor & ~std::uint64_t{0xff}) << 12);
}

// The file system's lasting name: f_fsid where the file system derives it from the volume (ext4,
// btrfs), which survives a drive plugged in again under another device. One that gives none (FUSE)
// or builds it from the device number is named by its type and a hash of its volume's UUID (which
// a drive plugged in again keeps and another drive of the same kind and label does not), kept in
// the bits above the type so that the name it had before can still be told (see
// same_file_system). Where no UUID can be read (bindfs, a device this process may not read) the
// name is the f_fsid, else the type alone.
std::uint64_t fs_name(int fd) {
  struct statfs sf {};
  if (::fstatfs(fd, &sf) != 0) return 0;
  std::uint64_t fsid = 0;
  static_assert(sizeof(sf.f_fsid) == sizeof(fsid));
  std::memcpy(&fsid, &sf.f_fsid, sizeof(fsid));
  const auto type = static_cast<std::uint32_t>(sf.f_type);
  struct stat st {};
  if (fsid != 0 && (::fstat(fd, &st) != 0 || fsid != device_fsid(major(st.st_dev), minor(st.st_dev))))
    return fsid;
  if (fsid == 0 && type != kFuseType) return by_type(type);
  const auto uuid = volume_uuid(fd);
  if (!uuid) return fsid != 0 ? fsid : by_type(type);
  // FNV-1a of the type and the UUID, folded into the 31 bits between the flag and the type.
  std::uint64_t h = 0xcbf29ce484222325;
  const auto mix = [&h](unsigned char c) { h = (h ^ c) * 0x100000001b3; };
  for (int i = 0; i < 4; ++i) mix(static_cast<unsigned char>(type >> (8 * i)));
  for (char c : *uuid) mix(static_cast<unsigned char>(c));
  std::uint64_t folded = (h ^ (h >> 31) ^ (h >> 62)) & 0x7fffffff;
  if (folded == 0) folded = 1;  // never the name by type alone
  return by_type(type) | (folded << 32);
}

// Whether `fs` is a name by the volume's UUID (not by type alone, nor an f_fsid).
bool by_volume(std::uint64_t fs) {
  return (fs & kByType) != 0 && ((fs >> 32) & 0x7fffffff) != 0;
}

// The name the file system read as `now` had before it was known by its volume: a FUSE drive its
// type alone, one that builds f_fsid from its device number that f_fsid (of the device it is on
// now, as a record made then matched only there); any other its name now.
std::uint64_t earlier_name(const EntryId& now) {
  if (!by_volume(now.fs)) return now.fs;
  if ((now.fs & 0xffffffffu) == kFuseType) return by_type(kFuseType);
  return device_fsid(now.dev >> 32, now.dev & 0xffffffffu);
}

}  // namespace owned_detail

namespace owned_detail {

// Whether a file system recorded as `recorded` is the one read now as `now`. An entry recorded
// before its file system was known by its volume still matches it as it did then (a download
// paused before keeps its files).
bool same_file_system(std::uint64_t recorded, const EntryId& now) {
  return recorded == now.fs || recorded == earlier_name(now);
}

// Whether `fs` names one file system alone: not a record from before file systems were kept, nor
// a name by kind alone (every such drive of that kind had it).
bool lasting(std::uint64_t fs) {
  return fs != 0 && ((fs & kByType) == 0 || by_volume(fs));
}

// Whether the folder held at an entry's recorded place is on another file system than the one the
// entry was made on, each known by a name of its own: another drive at the download's drive's
// mount point. The entry's drive is away then, whatever the other drive holds at its name.
bool on_another_drive(const MadeEntry& e, const HeldFolder& folder) {
  return lasting(e.id.fs) && lasting(folder.id().fs) && !same_file_system(e.id.fs, folder.id());
}

// Where a file system keeps neither an inode generation nor a birth time (FUSE drives), a deleted
// entry's inode number is often given at once to the next entry made at its name: each entry a
// download makes there carries a random mark of its own in this extended attribute, and its record
// keeps the mark where a generation would be. A new entry at the name has no mark, whatever its
// number; a rename or a link keeps it, as the inode does. The mark's top bit is always set, so no
// generation (32 bits) is ever taken for one.
constexpr const char* kMadeMarkAttr = "user.kolv.made";
constexpr std::uint64_t kMadeMarkBit = std::uint64_t{1} << 63;

bool is_made_mark(std::uint64_t gen) { return (gen & kMadeMarkBit) != 0; }

// The mark the entry open as `fd` carries, or 0.
std::uint64_t made_mark_of(int fd) {
  std::uint64_t stored = 0;
  ssize_t n = ::fgetxattr(fd, kMadeMarkAttr, &stored, sizeof stored);
  // A descriptor that only names the entry (O_PATH) reads no attribute; its link in /proc leads to
  // the very inode.
  if (n < 0 && errno == EBADF)
    n = ::getxattr(fmt::format("/proc/self/fd/{}", fd).c_str(), kMadeMarkAttr, &stored, sizeof stored);
  const std::uint64_t mark = le64toh(stored);
  return n == static_cast<ssize_t>(sizeof stored) && is_made_mark(mark) ? mark : 0;
}

// A file system that keeps no such attribute (exFAT), or one mounted so that it refuses them: the
// entry goes without a mark, known as before.
bool keeps_no_marks(int err) {
  return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS || err == EPERM || err == EACCES;
}

// Gives the entry just made, open as `fd` and read as `id`, a mark of its own where its file
// system tells a new entry from nothing else; `id` then carries it. False with errno set when the
// disk failed the write.
bool give_made_mark(int fd, EntryId& id) {
  if (numbers_last(id)) return true;
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t mark = 0;
  {
    std::lock_guard g(m);
    mark = rng() | kMadeMarkBit;
  }
  const std::uint64_t stored = htole64(mark);
  if (::fsetxattr(fd, kMadeMarkAttr, &stored, sizeof stored, XATTR_CREATE) != 0) return keeps_no_marks(errno);
  // Only a mark the disk gives back is one: where it is dropped silently, the entry goes without.
  if (made_mark_of(fd) == mark) id.gen = mark;
  return true;
}

// The identity and type of `path` relative to `dir_fd` (AT_EMPTY_PATH with "" for the descriptor
// itself); a link is never followed.
bool read_identity(int dir_fd, const char* path, int flags, EntryId& id, unsigned& mode) {
  struct statx sx {};
  if (::statx(dir_fd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0)
    return false;
  id.dev = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  id.ino = sx.stx_ino;
  id.born = (sx.stx_mask & STATX_BTIME)
                ? static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec
                : 0;
  mode = sx.stx_mode;
  id.gen = 0;
  id.fs = 0;
  if (!S_ISREG(mode) && !S_ISDIR(mode)) return true;  // never one of ours: nothing more to read
  // The generation and the file system are read through a descriptor; opening never blocks and
  // follows no link.
  UniqueFd own;
  int fd = dir_fd;
  if (!(flags & AT_EMPTY_PATH)) {
    own.reset(::openat(dir_fd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    fd = own.get();
  }
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_ino != id.ino) return true;
  id.fs = fs_name(fd);
  unsigned int gen = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &gen) == 0) id.gen = gen;
  if (!numbers_last(id)) id.gen = made_mark_of(fd);
  return true;
}

bool kind_matches(EntryKind kind, unsigned mode) {
  if (kind == EntryKind::Link) return S_ISLNK(mode);
  return kind == EntryKind::File ? S_ISREG(mode) : S_ISDIR(mode);
}

bool seal_holds(const Seal& recorded, const Seal& now) {
  return recorded.size < 0 || (recorded.size == now.size && recorded.mtime == now.mtime);
}

// How many folders down an entry that tells a folder is looked for (a torrent's files may lie a few
// folders below its top folder).
constexpr int kMaxFoldersDown = 32;

// Whether the entry at `name` in `dir_fd` (or open as `fd`), read as `now`, is `e` by what its
// record keeps besides the inode number. Where the file system keeps neither a generation nor a
// birth time its inode numbers may not last (exfat-fuse gives them out afresh at each mount, in
// lookup order): a sealed file is then known by its file system, size and modification time at
// the same name (a working file is sealed each time its download records its state), and a folder
// by an entry the download recorded inside it that is known so in turn (a work folder holds a
// sealed file for that alone, see OwnedFiles::work_folder).
bool known_without_inode(const MadeEntry& e, const EntryId& now, unsigned mode, int fd, int dir_fd, const char* name,
                         const Lookup& lookup, int depth) {
  // A link has neither a seal nor content of the download's: only its identity tells it. An entry
  // given a mark is known only as one that still carries it.
  if (e.kind == EntryKind::Link || !kind_matches(e.kind, mode) ||
      (is_made_mark(e.id.gen) ? now.gen != e.id.gen || now.born != 0 : numbers_last(now)) || e.id.fs == 0 ||
      !same_file_system(e.id.fs, now))
    return false;
  const bool file = e.kind == EntryKind::File;
  if (file ? e.seal.size < 0 : (lookup.store == nullptr || depth >= kMaxFoldersDown)) return false;
  UniqueFd own;
  if (fd < 0) {
    own = opened_or_none(dir_fd, name, file ? OpenAs::Read : OpenAs::Folder);
    fd = own.get();
  }
  if (fd < 0) return false;
  if (file) {
    auto sealed = seal_of_fd(fd);
    return sealed && *sealed == e.seal;
  }
  auto below = lookup.store->below(lookup.owner, e.path, e.tag);
  if (!below) return false;
  for (const MadeEntry& inner : *below) {
    if (inner.path.parent_path() != e.path) continue;
    const std::string inner_name = inner.path.filename().string();
    EntryId id;
    unsigned inner_mode = 0;
    if (read_identity(fd, inner_name.c_str(), 0, id, inner_mode) &&
        known_without_inode(inner, id, inner_mode, -1, fd, inner_name.c_str(), lookup, depth + 1))
      return true;
  }
  return false;
}

// Whether what stands at a name now (read as `now`, `mode`; `fd` open on it, or -1 to open `name`
// in `dir_fd`) is the entry `e` made: the very entry, or one known by its record without the inode
// number where those do not last.
bool is_made(const MadeEntry& e, const EntryId& now, unsigned mode, int fd, int dir_fd, const char* name,
             const Lookup& lookup) {
  if (!kind_matches(e.kind, mode)) return false;
  if (same_entry(e.id, now)) return true;
  return known_without_inode(e, now, mode, fd, dir_fd, name, lookup, 0);
}

}  // namespace owned_detail

// --- identities ---

NameAt numbered_names(std::string name, std::string suffix) {
  return [name = std::move(name), suffix = std::move(suffix)](std::uint64_t n) {
    return (n == 0 ? name : numbered_file_name(name, n)) + suffix;
  };
}

bool same_entry(const EntryId& recorded, const EntryId& now) {
  // A record made before the file system's lasting name was kept compares device numbers.
  const bool same_fs = recorded.fs != 0 ? same_file_system(recorded.fs, now) : recorded.dev == now.dev;
  // A generation read as 0 proves nothing (a descriptor that cannot read one), but an entry the
  // download gave a mark is the entry only while the mark is there.
  return same_fs && recorded.ino == now.ino && recorded.ino != 0 &&
         (recorded.born == 0 || now.born == 0 || recorded.born == now.born) &&
         (recorded.gen == 0 || recorded.gen == now.gen || (now.gen == 0 && !is_made_mark(recorded.gen)));
}

bool numbers_last(const EntryId& id) { return id.gen != 0 || id.born != 0; }

bool recorded_at(const MadeEntry& recorded, const fs::path& path, const EntryId& now) {
  if (!same_entry(recorded.id, now)) return false;
  return numbers_last(recorded.id) || recorded.path == path;
}

KeptEntries::KeptEntries(std::vector<MadeEntry> entries) {
  for (MadeEntry& e : entries) add(std::move(e));
}

void KeptEntries::add(MadeEntry e) {
  const std::uint64_t ino = e.id.ino;
  by_ino_.emplace(ino, std::move(e));
}

bool KeptEntries::has(const fs::path& path, const EntryId& id) const {
  const auto [first, last] = by_ino_.equal_range(id.ino);
  return std::any_of(first, last, [&](const auto& k) { return recorded_at(k.second, path, id); });
}

bool KeptEntries::has_at(int dir_fd, const std::string& name, const fs::path& path, std::uint64_t ino) const {
  // The same entry has the same number: most entries are told by that alone.
  if (by_ino_.count(ino) == 0) return false;
  EntryId id;
  unsigned mode = 0;
  return read_identity(dir_fd, name.c_str(), 0, id, mode) && has(path, id);
}

std::optional<EntryId> identity_at(const fs::path& path) {
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(AT_FDCWD, path.c_str(), 0, id, mode)) return std::nullopt;
  return id;
}

std::optional<EntryId> identity_in(int dir_fd, const std::string& name) {
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(dir_fd, name.c_str(), 0, id, mode)) return std::nullopt;
  return id;
}

Result<EntryId> identity_of_fd(int fd) {
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(fd, "", AT_EMPTY_PATH, id, mode)) return fail(last_os_error());
  return id;
}

Result<Seal> seal_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  return Seal{static_cast<std::int64_t>(st.st_size),
              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

namespace owned_detail {

// The identity of what `path` leads to, every link on the way and at its end followed.
std::optional<EntryId> identity_led_to(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(fd.get(), "", AT_EMPTY_PATH, id, mode)) return std::nullopt;
  return id;
}

}  // namespace owned_detail

namespace {

// Where the open folder `fd` stands now, for telling the user where a result went.
std::optional<fs::path> where_now(int fd) {
  std::error_code ec;
  fs::path now = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  // A folder deleted meanwhile reads as its old path with " (deleted)" after it.
  if (ec || !now.is_absolute() || now.string().ends_with(" (deleted)")) return std::nullopt;
  return now;
}

}  // namespace

Status leads_to_held(const fs::path& path, const HeldFolder& dir, const EntryId& entry) {
  const auto folder = identity_led_to(path.parent_path());
  if (!folder || !same_entry(dir.id(), *folder)) {
    // The folder held moved away (another put at its path), when a path still leads to it.
    if (const auto now = where_now(dir.fd()); now && *now != dir.path()) {
      const auto there = identity_led_to(*now);
      if (there && same_entry(dir.id(), *there))
        return fail(fmt::format("the folder {} was replaced (the download's file is in {})", dir.path().string(),
                                now->string()));
    }
    // No path leads to it: its drive was taken out of the tree (unmounted while in use), the path
    // missing or now on another drive (its mount point left).
    if (!folder || (lasting(dir.id().fs) && lasting(folder->fs) && !same_file_system(dir.id().fs, *folder)))
      return fail(folder_gone(dir.path()));
    return fail(fmt::format("the folder {} was replaced", dir.path().string()));
  }
  const auto at = identity_led_to(path);
  if (!at || !same_entry(entry, *at)) return fail(fmt::format("{} was replaced", path.string()));
  return {};
}

}  // namespace kolv::core
