#include "core/owned.hpp"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "core/owned_hooks.hpp"
#include "core/util.hpp"
#include "core/volume.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMadeSchema =
    "CREATE TABLE IF NOT EXISTS made (\n"
    "  download INTEGER NOT NULL,\n"
    "  path BLOB NOT NULL,\n"
    "  role TEXT NOT NULL,\n"
    "  kind INTEGER NOT NULL,\n"
    "  result INTEGER NOT NULL,\n"
    "  dev INTEGER NOT NULL,\n"
    "  ino INTEGER NOT NULL,\n"
    "  born INTEGER NOT NULL,\n"
    "  gen INTEGER NOT NULL,\n"
    "  tag TEXT NOT NULL DEFAULT '',\n"
    "  PRIMARY KEY (download, path)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS made_values (\n"
    "  download INTEGER NOT NULL,\n"
    "  key TEXT NOT NULL,\n"
    "  value TEXT NOT NULL,\n"
    "  PRIMARY KEY (download, key)\n"
    ");";

// Columns added since the first version of the record; a record written before has none of them
// and reads as "file system not known, not sealed, confirmed".
constexpr std::pair<const char*, const char*> kLaterColumns[] = {
    {"fs", "ALTER TABLE made ADD COLUMN fs INTEGER NOT NULL DEFAULT 0"},
    {"size", "ALTER TABLE made ADD COLUMN size INTEGER NOT NULL DEFAULT -1"},
    {"mtime", "ALTER TABLE made ADD COLUMN mtime INTEGER NOT NULL DEFAULT 0"},
    {"pending", "ALTER TABLE made ADD COLUMN pending INTEGER NOT NULL DEFAULT 0"},
};

constexpr const char* kMadeIndexes =
    "CREATE INDEX IF NOT EXISTS made_by_inode ON made (ino);\n"
    "CREATE INDEX IF NOT EXISTS made_by_tag ON made (tag) WHERE tag <> '';";

constexpr const char* kEntryColumns = "path,role,kind,result,dev,ino,born,gen,tag,fs,size,mtime";

// A private name in a download's folder for an entry on its way out.
constexpr const char* kRemovingPrefix = ".kolv-removing-";
// Its record's role: this, ":" and the name it stood at.
constexpr const char* kRemovingRole = "removing";
// A private name an entry waits at during a move where the no-replace rename is refused; its
// record's role is this, ":" and the name it goes back to when the move is cut short.
constexpr const char* kMovingPrefix = ".kolv-moving-";
constexpr const char* kMovingRole = "moving";
// The small file a work folder holds where inode numbers may not last, and its record's role.
constexpr const char* kMarkPrefix = ".kolv-mark-";
constexpr const char* kMarkRole = "mark";

// FUSE's file system type: every FUSE mount has it (ntfs-3g, exfat-fuse and bindfs alike).
constexpr std::uint32_t kFuseType = 0x65735546;

// A file system giving no fsid was known by its type alone: this bit and the type.
constexpr std::uint64_t kByType = std::uint64_t{1} << 63;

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
  if (id.gen != 0 || id.born != 0) return true;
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
  if (id.gen == 0 && id.born == 0) id.gen = made_mark_of(fd);
  return true;
}

bool kind_matches(EntryKind kind, unsigned mode) {
  if (kind == EntryKind::Link) return S_ISLNK(mode);
  return kind == EntryKind::File ? S_ISREG(mode) : S_ISDIR(mode);
}

bool seal_holds(const Seal& recorded, const Seal& now) {
  return recorded.size < 0 || (recorded.size == now.size && recorded.mtime == now.mtime);
}

// Where the record is read when a folder is known by what it holds: the download's own entries and,
// for an entry with a tag (a torrent's, shared by the downloads of that torrent), every entry with it.
struct Lookup {
  MadeStore* store = nullptr;
  std::int64_t owner = 0;
};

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
      (is_made_mark(e.id.gen) ? now.gen != e.id.gen : now.gen != 0) || now.born != 0 || e.id.fs == 0 ||
      !same_file_system(e.id.fs, now))
    return false;
  const bool file = e.kind == EntryKind::File;
  if (file ? e.seal.size < 0 : (lookup.store == nullptr || depth >= kMaxFoldersDown)) return false;
  UniqueFd own;
  if (fd < 0) {
    own.reset(::openat(dir_fd, name,
                       file ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY
                            : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

// Where the n-th name leads; a name that is empty, "." or ".." or holds a separator never does.
std::optional<std::string> usable_name(const NameAt& name_at, std::uint64_t n) {
  std::string name = name_at(n);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  return name;
}

constexpr std::uint64_t kMaxNameTries = 100000;

std::string private_name(const char* prefix = kRemovingPrefix) {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard g(m);
  return fmt::format("{}{:016x}", prefix, rng());
}

// A no-replace rename refused by the file system itself (FUSE drives, network shares), not by
// what stands at the names.
bool no_replace_refused(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

// Whether a move's rename took something other than the entry open as `h`: only a plain rename
// from the old name can (one through a private name moves nothing it has not checked there), and
// only while the entry itself is still linked somewhere. An entry the rename moved and something
// else then replaced at its new name has no name left.
bool took_another(const MadeHandle& h, const fs::path& aside) {
  struct stat st {};
  return aside.empty() && ::fstat(h.fd.get(), &st) == 0 && st.st_nlink > 0;
}

// Whether nothing stands at `name` in the open folder: a call that fails for another reason (the
// drive gone) proves nothing about the name.
bool gone_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Whether the drive a held folder lies on is lost (its FUSE driver ended, the device pulled out):
// every call through the folder fails then, not one for an entry alone.
bool drive_lost(const HeldFolder& folder) {
  struct statfs sf {};
  return ::fstatfs(folder.fd(), &sf) != 0;
}

// The folder an entry lies in, held; FolderGone when it is not there.
Result<HeldFolder> parent_of(const fs::path& path) {
  return HeldFolder::open(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

// The value a download's folder is kept under (with the record's owner, whatever its scope): the
// file system it lay on when it was made or found, a space, and its path.
constexpr const char* kFolderKey = "folder";

// The path a folder is held under (as HeldFolder::open takes it).
fs::path held_path(const fs::path& dir) {
  const fs::path abs = fs::absolute(dir).lexically_normal();
  return abs.has_filename() ? abs : abs.parent_path();
}

std::string kept_folder(const HeldFolder& held) {
  return fmt::format("{} {}", held.id().fs, held.path().string());
}

std::optional<std::pair<std::uint64_t, fs::path>> parse_kept_folder(const std::string& value) {
  const auto space = value.find(' ');
  if (space == std::string::npos) return std::nullopt;
  std::uint64_t fs_id = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + space, fs_id);
  if (ec != std::errc() || end != value.data() + space) return std::nullopt;
  return std::make_pair(fs_id, fs::path(value.substr(space + 1)));
}

Error folder_gone(const fs::path& folder) {
  return Error(fmt::format("the folder {} is not there (is its drive connected?)", folder.string()),
               ErrorKind::FolderGone);
}

void hook(const char* moment, int dir_fd, const std::string& name) {
#ifdef KOLV_TEST_HOOKS
  if (test_hooks::at) test_hooks::at(moment, dir_fd, name);
#else
  (void)moment, (void)dir_fd, (void)name;
#endif
}

// Defined with the removal below.
Result<int> move_aside(MadeStore& store, std::int64_t owner, const HeldFolder& from, const std::string& name,
                       const HeldFolder& dir, const std::string& to, const MadeEntry& moving, fs::path& aside);
Removed delete_checked(MadeStore& store, std::int64_t owner, const MadeEntry& e, const HeldFolder& folder,
                       const std::string& name);
// move_aside's answer when what stood at the name was not the entry held.
constexpr int kNotHeld = -1;

}  // namespace

#ifdef KOLV_TEST_HOOKS
namespace test_hooks {
std::function<void(const char* moment, int dir_fd, const std::string& name)> at;
}
#endif

// --- the store ---

struct MadeStore::Impl {
  std::recursive_mutex m;
  sqlite3* db = nullptr;
  int batch_depth = 0;
  ~Impl() {
    if (db) sqlite3_close_v2(db);
  }
  Error error() const { return Error(sqlite3_errmsg(db)); }

  // One statement, prepared for one use and finalised after it.
  struct Stmt {
    sqlite3_stmt* st = nullptr;
    ~Stmt() { sqlite3_finalize(st); }
  };
  Result<std::unique_ptr<Stmt>> prepare(const char* sql) {
    auto s = std::make_unique<Stmt>();
    if (sqlite3_prepare_v2(db, sql, -1, &s->st, nullptr) != SQLITE_OK) return fail(error());
    return s;
  }
  Status run(Stmt& s) {
    const int rc = sqlite3_step(s.st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(error());
    return {};
  }
  Status exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error());
    return {};
  }
  // What a commit must survive. An entry is on disk before its first byte, and a name before an
  // entry is moved to it: a full sync of the log at such a commit. Everything else (a value, a
  // dropped entry, a pending entry a kill must not lose) needs to survive a kill of the program
  // only: the log is written at once and the next full commit syncs it with everything before.
  void durability(bool full) {
    if (full && deferring == std::this_thread::get_id()) {
      owed = true;
      full = false;
    }
    if (batch_depth == 0 && full != synced) {
      (void)exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
      synced = full;
    }
  }
  bool synced = true;
  // The thread whose synced writes wait for one sync (SyncOnce), and whether it wrote one since.
  std::thread::id deferring{};
  bool owed = false;
};

namespace {

int bind_path(sqlite3_stmt* st, int i, const fs::path& p) {
  const std::string& s = p.native();
  return sqlite3_bind_blob64(st, i, s.data(), s.size(), SQLITE_TRANSIENT);
}

int bind_text(sqlite3_stmt* st, int i, const std::string& s) {
  return sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

std::string column_string(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
  const int n = sqlite3_column_bytes(st, col);
  return std::string(p ? p : "", p ? static_cast<std::size_t>(n) : 0);
}

// An entry from the columns kEntryColumns, starting at `first`.
MadeEntry entry_from_row(sqlite3_stmt* st, int first) {
  MadeEntry e;
  e.path = fs::path(column_string(st, first));
  e.role = column_string(st, first + 1);
  const int kind = sqlite3_column_int(st, first + 2);
  e.kind = kind == 1   ? EntryKind::WorkFolder
           : kind == 2 ? EntryKind::Folder
           : kind == 3 ? EntryKind::Link
                       : EntryKind::File;
  e.use = sqlite3_column_int(st, first + 3) != 0 ? EntryUse::Result : EntryUse::Work;
  e.id.dev = static_cast<std::uint64_t>(sqlite3_column_int64(st, first + 4));
  e.id.ino = static_cast<std::uint64_t>(sqlite3_column_int64(st, first + 5));
  e.id.born = sqlite3_column_int64(st, first + 6);
  e.id.gen = static_cast<std::uint64_t>(sqlite3_column_int64(st, first + 7));
  e.tag = column_string(st, first + 8);
  e.id.fs = static_cast<std::uint64_t>(sqlite3_column_int64(st, first + 9));
  e.seal.size = sqlite3_column_int64(st, first + 10);
  e.seal.mtime = sqlite3_column_int64(st, first + 11);
  return e;
}

Status add_columns(MadeStore::Impl& impl) {
  // In one write transaction: another process opening the record at the same moment waits, then
  // finds the columns there.
  if (auto began = impl.exec("BEGIN IMMEDIATE"); !began) return began;
  std::set<std::string> have;
  {
    auto s = impl.prepare("PRAGMA table_info(made)");
    if (!s) {
      (void)impl.exec("ROLLBACK");
      return fail(std::move(s.error()));
    }
    for (int rc; (rc = sqlite3_step((*s)->st)) == SQLITE_ROW;) have.insert(column_string((*s)->st, 1));
  }
  for (const auto& [name, sql] : kLaterColumns) {
    if (have.count(name)) continue;
    if (auto added = impl.exec(sql); !added) {
      (void)impl.exec("ROLLBACK");
      return added;
    }
  }
  // The indexes only speed lookups up: a table that cannot take them still works.
  (void)impl.exec(kMadeIndexes);
  return impl.exec("COMMIT");
}

}  // namespace

MadeStore::MadeStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MadeStore::~MadeStore() = default;

Result<std::shared_ptr<MadeStore>> MadeStore::open(const fs::path& db_file) {
  auto impl = std::make_unique<Impl>();
  const int rc = sqlite3_open_v2(db_file.c_str(), &impl->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e(impl->db ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc));
    return fail(std::move(e).context("could not open the record of downloaded files"));
  }
  sqlite3_extended_result_codes(impl->db, 1);
  sqlite3_busy_timeout(impl->db, 5000);
  // Write-ahead: a commit is one sync of the log, not of the journal, the file and the folder. The
  // download list opens the file first and has checked that it is this program's.
  if (sqlite3_exec(impl->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                   nullptr) != SQLITE_OK ||
      sqlite3_exec(impl->db, kMadeSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(impl->error().context("could not open the record of downloaded files"));
  if (auto added = add_columns(*impl); !added)
    return fail(std::move(added.error()).context("could not open the record of downloaded files"));
  return std::shared_ptr<MadeStore>(new MadeStore(std::move(impl)));
}

std::shared_ptr<MadeStore> MadeStore::in_memory() {
  auto impl = std::make_unique<Impl>();
  if (sqlite3_open_v2(":memory:", &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK ||
      sqlite3_exec(impl->db, kMadeSchema, nullptr, nullptr, nullptr) != SQLITE_OK || !add_columns(*impl))
    throw std::runtime_error("could not make an in-memory record");
  return std::shared_ptr<MadeStore>(new MadeStore(std::move(impl)));
}

MadeStore::Batch::Batch(MadeStore& store, bool durable) : store_(store) {
  store_.impl_->m.lock();
  if (store_.impl_->batch_depth == 0) {
    store_.impl_->durability(durable);
    open_ = static_cast<bool>(store_.impl_->exec("BEGIN IMMEDIATE"));
  }
  ++store_.impl_->batch_depth;
}

MadeStore::Batch::~Batch() {
  (void)commit();
  --store_.impl_->batch_depth;
  store_.impl_->m.unlock();
}

Status MadeStore::Batch::commit() {
  if (!open_ || store_.impl_->batch_depth != 1) return {};
  open_ = false;
  if (auto done = store_.impl_->exec("COMMIT"); !done) {
    (void)store_.impl_->exec("ROLLBACK");
    return done;
  }
  return {};
}

MadeStore::SyncOnce::SyncOnce(MadeStore& store) : store_(store) {
  std::lock_guard g(store_.impl_->m);
  store_.impl_->deferring = std::this_thread::get_id();
}

MadeStore::SyncOnce::~SyncOnce() { (void)commit(); }

Status MadeStore::SyncOnce::commit() {
  if (!open_) return {};
  open_ = false;
  Impl& impl = *store_.impl_;
  std::lock_guard g(impl.m);
  impl.deferring = {};
  if (!impl.owed) return {};
  impl.owed = false;
  // The log is synced as a whole: one synced commit takes every write before it to the disk. A
  // row rewritten as it is writes nothing, so one no download owns comes and goes in it.
  Batch batch(store_);
  if (auto s = impl.exec("INSERT OR REPLACE INTO made_values (download,key,value) VALUES (-1,'sync','')"); !s) return s;
  if (auto s = impl.exec("DELETE FROM made_values WHERE download=-1"); !s) return s;
  return batch.commit();
}

namespace {

Status insert_entry(MadeStore::Impl& impl, std::int64_t owner, const MadeEntry& e, bool pending) {
  auto s = impl.prepare(
      "INSERT OR REPLACE INTO made "
      "(download,path,role,kind,result,dev,ino,born,gen,tag,fs,size,mtime,pending) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
  if (!s) return fail(std::move(s.error()));
  sqlite3_stmt* st = (*s)->st;
  int rc = sqlite3_bind_int64(st, 1, owner);
  if (rc == SQLITE_OK) rc = bind_path(st, 2, e.path);
  if (rc == SQLITE_OK) rc = bind_text(st, 3, e.role);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 4, static_cast<int>(e.kind));
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 5, e.use == EntryUse::Result ? 1 : 0);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 6, static_cast<std::int64_t>(e.id.dev));
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 7, static_cast<std::int64_t>(e.id.ino));
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 8, e.id.born);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 9, static_cast<std::int64_t>(e.id.gen));
  if (rc == SQLITE_OK) rc = bind_text(st, 10, e.tag);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 11, static_cast<std::int64_t>(e.id.fs));
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 12, e.seal.size);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 13, e.seal.mtime);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 14, pending ? 1 : 0);
  if (rc != SQLITE_OK) return fail(impl.error());
  return impl.run(**s);
}

Result<std::vector<MadeEntry>> select_entries(MadeStore::Impl& impl, std::int64_t owner, bool pending) {
  auto s = impl.prepare(
      fmt::format("SELECT {} FROM made WHERE download=?1 AND pending=?2 ORDER BY rowid", kEntryColumns)
          .c_str());
  if (!s) return fail(std::move(s.error()));
  sqlite3_stmt* st = (*s)->st;
  if (sqlite3_bind_int64(st, 1, owner) != SQLITE_OK || sqlite3_bind_int(st, 2, pending ? 1 : 0) != SQLITE_OK)
    return fail(impl.error());
  std::vector<MadeEntry> out;
  for (int rc; (rc = sqlite3_step(st)) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return fail(impl.error());
    out.push_back(entry_from_row(st, 0));
  }
  return out;
}

}  // namespace

Status MadeStore::add(std::int64_t owner, const MadeEntry& e, bool durable) {
  std::lock_guard g(impl_->m);
  impl_->durability(durable);
  return insert_entry(*impl_, owner, e, false);
}

Status MadeStore::add_pending(std::int64_t owner, const MadeEntry& e, bool durable) {
  std::lock_guard g(impl_->m);
  impl_->durability(durable);
  return insert_entry(*impl_, owner, e, true);
}

Status MadeStore::confirm(std::int64_t owner, const MadeEntry& e) {
  return add(owner, e);
}

Result<std::vector<MadeEntry>> MadeStore::pending(std::int64_t owner) {
  std::lock_guard g(impl_->m);
  return select_entries(*impl_, owner, true);
}

Status MadeStore::drop(std::int64_t owner, const fs::path& path) {
  std::lock_guard g(impl_->m);
  impl_->durability(false);
  auto s = impl_->prepare("DELETE FROM made WHERE download=?1 AND path=?2");
  if (!s) return fail(std::move(s.error()));
  if (sqlite3_bind_int64((*s)->st, 1, owner) != SQLITE_OK || bind_path((*s)->st, 2, path) != SQLITE_OK)
    return fail(impl_->error());
  return impl_->run(**s);
}

Status MadeStore::drop_owner(std::int64_t owner) {
  Batch batch(*this, false);
  for (const char* sql :
       {"DELETE FROM made WHERE download=?1", "DELETE FROM made_values WHERE download=?1"}) {
    auto s = impl_->prepare(sql);
    if (!s) return fail(std::move(s.error()));
    if (sqlite3_bind_int64((*s)->st, 1, owner) != SQLITE_OK) return fail(impl_->error());
    if (auto ran = impl_->run(**s); !ran) return ran;
  }
  return batch.commit();
}

Result<std::vector<MadeEntry>> MadeStore::entries(std::int64_t owner) {
  std::lock_guard g(impl_->m);
  return select_entries(*impl_, owner, false);
}

Result<std::vector<std::pair<std::int64_t, MadeEntry>>> MadeStore::tagged(const std::string& tag) {
  std::lock_guard g(impl_->m);
  auto s = impl_->prepare(
      fmt::format("SELECT download,{} FROM made WHERE tag=?1 AND tag<>'' AND pending=0 ORDER BY rowid",
                  kEntryColumns)
          .c_str());
  if (!s) return fail(std::move(s.error()));
  sqlite3_stmt* st = (*s)->st;
  if (bind_text(st, 1, tag) != SQLITE_OK) return fail(impl_->error());
  std::vector<std::pair<std::int64_t, MadeEntry>> out;
  for (int rc; (rc = sqlite3_step(st)) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return fail(impl_->error());
    out.emplace_back(sqlite3_column_int64(st, 0), entry_from_row(st, 1));
  }
  return out;
}

Result<std::vector<MadeEntry>> MadeStore::below(std::int64_t owner, const fs::path& folder, const std::string& tag) {
  std::lock_guard g(impl_->m);
  // Every path below the folder sorts between "folder/" and "folder0" ('0' follows '/').
  const std::string& base = folder.native();
  const fs::path from(base + "/"), to(base + "0");
  std::vector<MadeEntry> out;
  for (const bool by_tag : {false, true}) {
    if (by_tag && tag.empty()) break;
    auto s = impl_->prepare(
        fmt::format("SELECT {} FROM made WHERE {} AND pending=0 AND path>?2 AND path<?3 ORDER BY rowid", kEntryColumns,
                    by_tag ? "tag=?1" : "download=?1")
            .c_str());
    if (!s) return fail(std::move(s.error()));
    sqlite3_stmt* st = (*s)->st;
    const int bound = by_tag ? bind_text(st, 1, tag) : sqlite3_bind_int64(st, 1, owner);
    if (bound != SQLITE_OK || bind_path(st, 2, from) != SQLITE_OK || bind_path(st, 3, to) != SQLITE_OK)
      return fail(impl_->error());
    for (int rc; (rc = sqlite3_step(st)) != SQLITE_DONE;) {
      if (rc != SQLITE_ROW) return fail(impl_->error());
      out.push_back(entry_from_row(st, 0));
    }
  }
  return out;
}

Result<bool> MadeStore::held_by_other(std::int64_t owner, const MadeEntry& e) {
  std::lock_guard g(impl_->m);
  auto s = impl_->prepare(fmt::format("SELECT {} FROM made WHERE ino=?1 AND download<>?2", kEntryColumns).c_str());
  if (!s) return fail(std::move(s.error()));
  sqlite3_stmt* st = (*s)->st;
  if (sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(e.id.ino)) != SQLITE_OK ||
      sqlite3_bind_int64(st, 2, owner) != SQLITE_OK)
    return fail(impl_->error());
  for (int rc; (rc = sqlite3_step(st)) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return fail(impl_->error());
    if (recorded_at(entry_from_row(st, 0), e.path, e.id)) return true;
  }
  return false;
}

Result<std::vector<MadeEntry>> MadeStore::held_by_others(std::int64_t owner, std::uint64_t fs) {
  std::lock_guard g(impl_->m);
  auto s = impl_->prepare(
      fmt::format("SELECT {} FROM made WHERE download<>?1 AND (fs=?2 OR fs=?3 OR fs=0 OR (?4 AND fs>0))",
                  kEntryColumns)
          .c_str());
  if (!s) return fail(std::move(s.error()));
  sqlite3_stmt* st = (*s)->st;
  // A file system known by its volume had another name before: by type alone (FUSE drives), or
  // the f_fsid of the device it was on then, which only the entry's identity tells (every f_fsid is
  // taken, each checked as recorded_at says).
  const bool fuse = (fs & 0xffffffffu) == kFuseType;
  if (sqlite3_bind_int64(st, 1, owner) != SQLITE_OK ||
      sqlite3_bind_int64(st, 2, static_cast<std::int64_t>(fs)) != SQLITE_OK ||
      sqlite3_bind_int64(st, 3, static_cast<std::int64_t>(by_volume(fs) && fuse ? by_type(kFuseType) : fs)) !=
          SQLITE_OK ||
      sqlite3_bind_int(st, 4, by_volume(fs) && !fuse ? 1 : 0) != SQLITE_OK)
    return fail(impl_->error());
  std::vector<MadeEntry> out;
  for (int rc; (rc = sqlite3_step(st)) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return fail(impl_->error());
    out.push_back(entry_from_row(st, 0));
  }
  return out;
}

Result<bool> MadeStore::has_owner(std::int64_t owner) {
  std::lock_guard g(impl_->m);
  auto s = impl_->prepare(
      "SELECT EXISTS (SELECT 1 FROM made WHERE download=?1) OR EXISTS (SELECT 1 FROM made_values WHERE download=?1)");
  if (!s) return fail(std::move(s.error()));
  if (sqlite3_bind_int64((*s)->st, 1, owner) != SQLITE_OK) return fail(impl_->error());
  if (sqlite3_step((*s)->st) != SQLITE_ROW) return fail(impl_->error());
  return sqlite3_column_int((*s)->st, 0) != 0;
}

Result<std::vector<std::int64_t>> MadeStore::owners() {
  std::lock_guard g(impl_->m);
  auto s = impl_->prepare("SELECT download FROM made UNION SELECT download FROM made_values ORDER BY 1");
  if (!s) return fail(std::move(s.error()));
  std::vector<std::int64_t> out;
  for (int rc; (rc = sqlite3_step((*s)->st)) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return fail(impl_->error());
    out.push_back(sqlite3_column_int64((*s)->st, 0));
  }
  return out;
}

Status MadeStore::put_value(std::int64_t owner, const std::string& key, const std::string& value) {
  std::lock_guard g(impl_->m);
  impl_->durability(false);
  auto s = impl_->prepare("INSERT OR REPLACE INTO made_values (download,key,value) VALUES (?1,?2,?3)");
  if (!s) return fail(std::move(s.error()));
  sqlite3_stmt* st = (*s)->st;
  if (sqlite3_bind_int64(st, 1, owner) != SQLITE_OK || bind_text(st, 2, key) != SQLITE_OK ||
      bind_text(st, 3, value) != SQLITE_OK)
    return fail(impl_->error());
  return impl_->run(**s);
}

Status MadeStore::drop_value(std::int64_t owner, const std::string& key) {
  std::lock_guard g(impl_->m);
  impl_->durability(false);
  auto s = impl_->prepare("DELETE FROM made_values WHERE download=?1 AND key=?2");
  if (!s) return fail(std::move(s.error()));
  if (sqlite3_bind_int64((*s)->st, 1, owner) != SQLITE_OK || bind_text((*s)->st, 2, key) != SQLITE_OK)
    return fail(impl_->error());
  return impl_->run(**s);
}

Result<std::optional<std::string>> MadeStore::value(std::int64_t owner, const std::string& key) {
  std::lock_guard g(impl_->m);
  auto s = impl_->prepare("SELECT value FROM made_values WHERE download=?1 AND key=?2");
  if (!s) return fail(std::move(s.error()));
  sqlite3_stmt* st = (*s)->st;
  if (sqlite3_bind_int64(st, 1, owner) != SQLITE_OK || bind_text(st, 2, key) != SQLITE_OK)
    return fail(impl_->error());
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return std::optional<std::string>{};
  if (rc != SQLITE_ROW) return fail(impl_->error());
  return std::optional<std::string>(column_string(st, 0));
}

Result<std::vector<std::pair<std::int64_t, std::string>>> MadeStore::values(const std::string& key) {
  std::lock_guard g(impl_->m);
  auto s = impl_->prepare("SELECT download,value FROM made_values WHERE key=?1 ORDER BY download");
  if (!s) return fail(std::move(s.error()));
  sqlite3_stmt* st = (*s)->st;
  if (bind_text(st, 1, key) != SQLITE_OK) return fail(impl_->error());
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (int rc; (rc = sqlite3_step(st)) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return fail(impl_->error());
    out.emplace_back(sqlite3_column_int64(st, 0), column_string(st, 1));
  }
  return out;
}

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

bool recorded_at(const MadeEntry& recorded, const fs::path& path, const EntryId& now) {
  if (!same_entry(recorded.id, now)) return false;
  const bool numbers_last = recorded.id.gen != 0 || recorded.id.born != 0;
  return numbers_last || recorded.path == path;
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

namespace {

// The identity of what `path` leads to, every link on the way and at its end followed.
std::optional<EntryId> identity_led_to(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(fd.get(), "", AT_EMPTY_PATH, id, mode)) return std::nullopt;
  return id;
}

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

Result<std::optional<fs::path>> MadeStore::work_folder_around(std::int64_t owner, const fs::path& dir) {
  std::vector<MadeEntry> folders;
  {
    std::lock_guard g(impl_->m);
    auto s = impl_->prepare(
        fmt::format("SELECT {} FROM made WHERE kind=1 AND pending=0 AND download<>?1", kEntryColumns).c_str());
    if (!s) return fail(std::move(s.error()));
    sqlite3_stmt* st = (*s)->st;
    if (sqlite3_bind_int64(st, 1, owner) != SQLITE_OK) return fail(impl_->error());
    for (int rc; (rc = sqlite3_step(st)) != SQLITE_DONE;) {
      if (rc != SQLITE_ROW) return fail(impl_->error());
      folders.push_back(entry_from_row(st, 0));
    }
  }
  const fs::path abs = held_path(dir);
  for (const MadeEntry& e : folders) {
    const auto [end, rest] = std::mismatch(e.path.begin(), e.path.end(), abs.begin(), abs.end());
    if (end == e.path.end()) return std::optional<fs::path>(e.path);
  }
  // The same folders reached another way (a link, another mount of the disk): known by identity
  // where inode numbers last.
  for (fs::path at = abs;; at = at.parent_path()) {
    if (const auto id = identity_led_to(at))
      for (const MadeEntry& e : folders)
        if ((e.id.gen != 0 || e.id.born != 0) && same_entry(e.id, *id)) return std::optional<fs::path>(e.path);
    if (!at.has_relative_path()) break;
  }
  return std::optional<fs::path>{};
}

// --- held folders ---

Result<HeldFolder> HeldFolder::open(const fs::path& path) {
  const fs::path abs = fs::absolute(path).lexically_normal();
  const fs::path clean = abs.has_filename() ? abs : abs.parent_path();
  // The folder itself may be reached through a link the user made (a Downloads folder on another
  // disk): it is held as whatever it is now, and everything after goes through the descriptor.
  UniqueFd fd(::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail(folder_gone(clean));
    return fail(last_os_error().context(fmt::format("could not open the folder {}", clean.string())));
  }
  HeldFolder h;
  h.fd_ = std::make_shared<UniqueFd>(std::move(fd));
  h.path_ = clean;
  auto id = identity_of_fd(h.fd());
  if (!id)
    return fail(std::move(id.error()).context(fmt::format("could not open the folder {}", clean.string())));
  h.id_ = *id;
  return h;
}

Result<HeldFolder> HeldFolder::make(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    return fail(Error(fmt::format("{} (os error {})", ec.message(), ec.value()))
                    .context(fmt::format("could not create the folder {}", path.string())));
  }
  return open(path);
}

Result<HeldFolder> HeldFolder::of(const MadeHandle& h) {
  UniqueFd fd(::fcntl(h.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (fd.get() < 0)
    return fail(last_os_error().context(fmt::format("could not open the folder {}", h.path.string())));
  HeldFolder f;
  f.fd_ = std::make_shared<UniqueFd>(std::move(fd));
  f.path_ = h.path;
  f.id_ = h.id;
  return f;
}

Result<HeldFolder> HeldFolder::sub(const std::string& name) const {
  UniqueFd fd(::openat(this->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return fail(folder_gone(path_ / name));
    return fail(
        last_os_error().context(fmt::format("could not open the folder {}", (path_ / name).string())));
  }
  HeldFolder f;
  f.fd_ = std::make_shared<UniqueFd>(std::move(fd));
  f.path_ = path_ / name;
  auto id = identity_of_fd(f.fd());
  if (!id) return fail(std::move(id.error()));
  f.id_ = *id;
  return f;
}

fs::path HeldFolder::through_fd(const std::string& name) const {
  return fs::path(fmt::format("/proc/self/fd/{}", fd())) / name;
}

// --- one download's entries ---

OwnedFiles::OwnedFiles(std::shared_ptr<MadeStore> store, std::int64_t owner)
    : store_(std::move(store)), owner_(owner) {}

std::shared_ptr<OwnedFiles> OwnedFiles::scoped(const std::string& prefix) const {
  auto inner = std::make_shared<OwnedFiles>(store_, owner_);
  inner->prefix_ = prefix_ + prefix;
  return inner;
}

std::shared_ptr<OwnedFiles> OwnedFiles::transient() {
  return std::make_shared<OwnedFiles>(MadeStore::in_memory(), 0);
}

std::shared_ptr<OwnedFiles> files_of(const EngineOptions& options) {
  return options.owned ? options.owned : OwnedFiles::transient();
}

Result<bool> OwnedFiles::has_record() const { return store_->has_owner(owner_); }

Result<HeldFolder> OwnedFiles::download_folder(const fs::path& dir) const {
  auto kept = store_->value(owner_, kFolderKey);
  if (!kept) return fail(std::move(kept.error()));
  if (*kept) {
    if (auto was = parse_kept_folder(**kept); was && was->second == held_path(dir)) {
      auto held = HeldFolder::open(dir);
      if (!held) return held;
      if (was->first != 0 && !same_file_system(was->first, held->id()))
        return fail(folder_gone(held->path()));
      return held;
    }
  }
  auto has = has_record();
  if (!has) return fail(std::move(has.error()));
  if (*has) return HeldFolder::open(dir);
  auto held = HeldFolder::make(dir);
  if (!held) return held;
  if (auto put = store_->put_value(owner_, kFolderKey, kept_folder(*held)); !put)
    return fail(
        std::move(put.error()).context(fmt::format("could not record the folder {}", held->path().string())));
  return held;
}

Status OwnedFiles::keep_folder(const fs::path& dir) const {
  auto held = HeldFolder::open(dir);
  if (!held) return held.error().kind() == ErrorKind::FolderGone ? Status{} : fail(std::move(held.error()));
  return store_->put_value(owner_, kFolderKey, kept_folder(*held));
}

Result<MadeHandle> OwnedFiles::make_file(const HeldFolder& dir, const NameAt& name_at,
                                         const std::string& role, EntryUse use, const std::string& tag) {
  for (std::uint64_t n = 0; n < kMaxNameTries; ++n) {
    auto name = usable_name(name_at, n);
    if (!name) return fail(fmt::format("no usable file name in {}", dir.path().string()));
    if (identity_in(dir.fd(), *name)) continue;  // taken, a dangling link included
    const fs::path path = dir.path() / *name;
    // Recorded before it exists: a kill right after the create leaves an entry the record names.
    MadeEntry e{role, path, {}, EntryKind::File, use, tag};
    e.role = this->role(role);
    if (auto pending = store_->add_pending(owner_, e); !pending)
      return fail(std::move(pending.error()).context(fmt::format("could not record {}", path.string())));
    UniqueFd fd(::openat(dir.fd(), name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      Error err = last_os_error();
      const int code = errno;
      (void)store_->drop(owner_, path);
      if (code == EEXIST) continue;
      return fail(std::move(err).context(fmt::format("could not create {}", path.string())));
    }
    hook("made", dir.fd(), *name);
    auto id = identity_of_fd(fd.get());
    if (id && !give_made_mark(fd.get(), *id)) id = fail(last_os_error());
    if (id) {
      e.id = *id;
      if (auto confirmed = store_->confirm(owner_, e); !confirmed)
        id = fail(std::move(confirmed.error()).context(fmt::format("could not record {}", path.string())));
    }
    if (!id) {
      (void)::unlinkat(dir.fd(), name->c_str(), 0);
      (void)store_->drop(owner_, path);
      return fail(std::move(id.error()).context(fmt::format("could not create {}", path.string())));
    }
    return MadeHandle{std::move(fd), path, *name, e.id, dir};
  }
  return fail(fmt::format("no free file name in {}", dir.path().string()));
}

Result<std::vector<MadeEntry>> OwnedFiles::make_files(const HeldFolder& dir, const std::vector<FileToMake>& files) {
  // The names first, each the first free one and none twice; all of them recorded pending in one
  // write before the first is made, as make_file records each before it makes it.
  std::vector<MadeEntry> out;
  std::set<std::string> taken;
  for (const FileToMake& f : files) {
    std::optional<std::string> name;
    for (std::uint64_t n = 0; n < kMaxNameTries && !name; ++n) {
      auto tried = usable_name(f.name_at, n);
      if (!tried) return fail(fmt::format("no usable file name in {}", dir.path().string()));
      if (!taken.count(*tried) && !identity_in(dir.fd(), *tried)) name = std::move(tried);
    }
    if (!name) return fail(fmt::format("no free file name in {}", dir.path().string()));
    taken.insert(*name);
    MadeEntry e{role(f.role), dir.path() / *name, {}, EntryKind::File, f.use, f.tag};
    out.push_back(std::move(e));
  }
  {
    MadeStore::Batch batch(*store_, false);
    for (const MadeEntry& e : out)
      if (auto pending = store_->add_pending(owner_, e); !pending)
        return fail(std::move(pending.error()).context(fmt::format("could not record {}", e.path.string())));
    if (auto done = batch.commit(); !done)
      return fail(std::move(done.error()).context(fmt::format("could not record {}", dir.path().string())));
  }
  // Made one by one; a name taken meanwhile goes the way of make_file, to the next free one. Each
  // one made is confirmed in one write at the end; what was not made leaves its pending record.
  std::vector<MadeEntry> made;
  Status failed;
  for (std::size_t i = 0; i < out.size() && failed; ++i) {
    MadeEntry& e = out[i];
    const std::string name = e.path.filename().string();
    UniqueFd fd(::openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      Error err = last_os_error();
      const int code = errno;
      (void)store_->drop(owner_, e.path);
      if (code != EEXIST) {
        failed = fail(std::move(err).context(fmt::format("could not create {}", e.path.string())));
        break;
      }
      auto alone = make_file(dir, files[i].name_at, files[i].role, files[i].use, files[i].tag);
      if (!alone) {
        failed = fail(std::move(alone.error()));
        break;
      }
      e.path = alone->path;
      e.id = alone->id;
      continue;
    }
    hook("made", dir.fd(), name);
    auto id = identity_of_fd(fd.get());
    if (id && !give_made_mark(fd.get(), *id)) id = fail(last_os_error());
    if (!id) {
      (void)::unlinkat(dir.fd(), name.c_str(), 0);
      (void)store_->drop(owner_, e.path);
      failed = fail(std::move(id.error()).context(fmt::format("could not create {}", e.path.string())));
      break;
    }
    e.id = *id;
    made.push_back(e);
  }
  {
    MadeStore::Batch batch(*store_);
    for (const MadeEntry& e : made)
      if (auto confirmed = store_->confirm(owner_, e); !confirmed)
        return fail(std::move(confirmed.error()).context(fmt::format("could not record {}", e.path.string())));
    if (auto done = batch.commit(); !done)
      return fail(std::move(done.error()).context(fmt::format("could not record {}", dir.path().string())));
  }
  if (!failed) {
    // What was not made is not recorded either.
    for (const MadeEntry& e : out)
      if (e.id.ino == 0) (void)store_->drop(owner_, e.path);
    return fail(std::move(failed.error()));
  }
  return out;
}

Result<MadeHandle> OwnedFiles::make_folder(const HeldFolder& dir, const NameAt& name_at,
                                           const std::string& role, EntryKind kind, EntryUse use,
                                           const std::string& tag) {
  if (kind == EntryKind::File) kind = EntryKind::WorkFolder;
  for (std::uint64_t n = 0; n < kMaxNameTries; ++n) {
    auto name = usable_name(name_at, n);
    if (!name) return fail(fmt::format("no usable folder name in {}", dir.path().string()));
    if (identity_in(dir.fd(), *name)) continue;
    const fs::path path = dir.path() / *name;
    MadeEntry e{role, path, {}, kind, use, tag};
    e.role = this->role(role);
    if (auto pending = store_->add_pending(owner_, e); !pending)
      return fail(std::move(pending.error()).context(fmt::format("could not record {}", path.string())));
    if (::mkdirat(dir.fd(), name->c_str(), 0755) != 0) {
      Error err = last_os_error();
      const int code = errno;
      (void)store_->drop(owner_, path);
      if (code == EEXIST) continue;
      return fail(std::move(err).context(fmt::format("could not create the folder {}", path.string())));
    }
    hook("made", dir.fd(), *name);
    UniqueFd fd(::openat(dir.fd(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto id = fd.get() >= 0 ? identity_of_fd(fd.get()) : Result<EntryId>(fail(last_os_error()));
    if (id && !give_made_mark(fd.get(), *id)) id = fail(last_os_error());
    if (id) {
      e.id = *id;
      if (auto confirmed = store_->confirm(owner_, e); !confirmed) id = fail(std::move(confirmed.error()));
    }
    if (!id) {
      (void)::unlinkat(dir.fd(), name->c_str(), AT_REMOVEDIR);
      (void)store_->drop(owner_, path);
      return fail(
          std::move(id.error()).context(fmt::format("could not create the folder {}", path.string())));
    }
    return MadeHandle{std::move(fd), path, *name, e.id, dir};
  }
  return fail(fmt::format("no free folder name in {}", dir.path().string()));
}

Result<MadeEntry> OwnedFiles::make_link(const HeldFolder& dir, const NameAt& name_at, const std::string& target,
                                        const std::string& role, EntryUse use, const std::string& tag) {
  for (std::uint64_t n = 0; n < kMaxNameTries; ++n) {
    auto name = usable_name(name_at, n);
    if (!name) return fail(fmt::format("no usable link name in {}", dir.path().string()));
    if (identity_in(dir.fd(), *name)) continue;
    const fs::path path = dir.path() / *name;
    MadeEntry e{role, path, {}, EntryKind::Link, use, tag};
    e.role = this->role(role);
    if (auto pending = store_->add_pending(owner_, e); !pending)
      return fail(std::move(pending.error()).context(fmt::format("could not record {}", path.string())));
    if (::symlinkat(target.c_str(), dir.fd(), name->c_str()) != 0) {
      Error err = last_os_error();
      const int code = errno;
      (void)store_->drop(owner_, path);
      if (code == EEXIST) continue;
      return fail(std::move(err).context(fmt::format("could not create the link {}", path.string())));
    }
    hook("made", dir.fd(), *name);
    // A link cannot be made open: what stands at the name is taken as the link made only when it
    // is a link with the very target.
    UniqueFd fd(::openat(dir.fd(), name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    EntryId id;
    unsigned mode = 0;
    std::string there(target.size() + 1, '\0');
    const ssize_t len = fd.get() >= 0 ? ::readlinkat(fd.get(), "", there.data(), there.size()) : -1;
    if (fd.get() < 0 || !read_identity(fd.get(), "", AT_EMPTY_PATH, id, mode) || !S_ISLNK(mode) ||
        len != static_cast<ssize_t>(target.size()) || there.compare(0, target.size(), target) != 0) {
      (void)store_->drop(owner_, path);
      return fail(fmt::format("could not create the link {}: something else stands there", path.string()));
    }
    e.id = id;
    if (auto confirmed = store_->confirm(owner_, e); !confirmed) {
      (void)::unlinkat(dir.fd(), name->c_str(), 0);
      (void)store_->drop(owner_, path);
      return fail(std::move(confirmed.error()).context(fmt::format("could not record {}", path.string())));
    }
    return e;
  }
  return fail(fmt::format("no free link name in {}", dir.path().string()));
}

Result<MadeHandle> OwnedFiles::make_file(const fs::path& dir, const NameAt& name_at, const std::string& role,
                                         EntryUse use, const std::string& tag) {
  // Only a download's first run makes its folder: a later one finds it, or is told it is not there.
  auto held = download_folder(dir);
  if (!held) return fail(std::move(held.error()));
  return make_file(*held, name_at, role, use, tag);
}

Result<MadeHandle> OwnedFiles::make_folder(const fs::path& dir, const NameAt& name_at,
                                           const std::string& role, EntryKind kind, EntryUse use,
                                           const std::string& tag) {
  auto held = download_folder(dir);
  if (!held) return fail(std::move(held.error()));
  return make_folder(*held, name_at, role, kind, use, tag);
}

Result<MadeHandle> OwnedFiles::work_folder(const HeldFolder& dir, const NameAt& name_at,
                                           const std::string& role) {
  auto recorded = entries(role);
  if (!recorded) return fail(std::move(recorded.error()));
  if (!recorded->empty()) {
    const MadeEntry& newest = recorded->back();
    if (newest.path.parent_path() == dir.path()) {
      auto now = current(newest);
      if (!now) return fail(std::move(now.error()));
      if (*now) {
        auto open = open_entry(**now);
        if (!open) return fail(std::move(open.error()));
        if (*open) {
          if (auto marked = mark(**open); !marked) return fail(std::move(marked.error()));
          return std::move(**open);
        }
      }
    }
  }
  // An older folder of the role that is gone or was replaced is dropped from the record; one still
  // standing goes with what it holds.
  for (const MadeEntry& e : *recorded) (void)remove(e);
  auto made = make_folder(dir, name_at, role, EntryKind::WorkFolder, EntryUse::Work);
  if (!made) return made;
  if (auto marked = mark(*made); !marked) return fail(std::move(marked.error()));
  return made;
}

Status OwnedFiles::mark(const MadeHandle& work) {
  // Where inode numbers last (a generation, a birth time or the download's mark is kept), the
  // folder's own identity tells it.
  if (work.id.gen != 0 || work.id.born != 0) return {};
  auto below = store_->below(owner_, work.path);
  if (!below) return fail(std::move(below.error()));
  const Lookup lookup{store_.get(), owner_};
  for (const MadeEntry& m : *below) {
    if (m.role != role(kMarkRole) || m.path.parent_path() != work.path || m.seal.size < 0) continue;
    const std::string name = m.path.filename().string();
    UniqueFd fd(::openat(work.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    EntryId id;
    unsigned mode = 0;
    if (fd.get() < 0 || !read_identity(fd.get(), "", AT_EMPTY_PATH, id, mode) ||
        !is_made(m, id, mode, fd.get(), -1, nullptr, lookup))
      continue;
    auto sealed = seal_of_fd(fd.get());
    if (!sealed || !(*sealed == m.seal)) continue;
    if (m.id == id) return {};
    MadeEntry now = m;
    now.id = id;
    return store_->add(owner_, now, false);
  }
  auto held = HeldFolder::of(work);
  if (!held) return fail(std::move(held.error()));
  const std::string name = private_name(kMarkPrefix);
  auto made = make_file(*held, [&](std::uint64_t n) { return n == 0 ? name : std::string(); }, kMarkRole);
  if (!made) return fail(std::move(made.error()));
  if (auto written = write_all(made->fd.get(), name); !written)
    return fail(std::move(written.error()).context(fmt::format("could not write {}", made->path.string())));
  return reseal(*made);
}

Status OwnedFiles::record(const MadeEntry& entry) {
  MadeEntry e = entry;
  e.role = role(entry.role);
  if (auto added = store_->add(owner_, e); !added)
    return fail(std::move(added.error()).context(fmt::format("could not record {}", e.path.string())));
  return {};
}

Status OwnedFiles::forget(const fs::path& path) {
  return store_->drop(owner_, path);
}

Result<std::vector<MadeEntry>> OwnedFiles::entries() const {
  return store_->entries(owner_);
}

Result<std::vector<MadeEntry>> OwnedFiles::entries(const std::string& role) const {
  auto all = store_->entries(owner_);
  if (!all) return all;
  std::erase_if(*all, [&](const MadeEntry& e) { return e.role != this->role(role); });
  return all;
}

namespace {

// Opens `name` in the held folder as the entry `e`, or none when something else stands there.
Result<std::optional<MadeHandle>> open_in(const HeldFolder& folder, const std::string& name,
                                          const MadeEntry& e, const Lookup& lookup) {
  if (on_another_drive(e, folder)) return fail(folder_gone(folder.path()));
  const int flags = e.kind == EntryKind::File ? O_RDWR | O_NONBLOCK | O_NOCTTY : O_RDONLY | O_DIRECTORY;
  UniqueFd fd(::openat(folder.fd(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // Nothing there, a link, a folder where a file was, or the reverse: not the entry made.
    if (errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == ENOTDIR || errno == ENXIO ||
        errno == EWOULDBLOCK) {
      // A folder of another file system where the entry was, and the entry missing: the drive it
      // was made on is away and this is its mount point.
      if (errno == ENOENT && e.id.fs != 0 && !same_file_system(e.id.fs, folder.id()))
        return fail(folder_gone(folder.path()));
      return std::optional<MadeHandle>{};
    }
    return fail(last_os_error().context(fmt::format("could not open {}", e.path.string())));
  }
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(fd.get(), "", AT_EMPTY_PATH, id, mode))
    return fail(last_os_error().context(fmt::format("could not open {}", e.path.string())));
  if (!is_made(e, id, mode, fd.get(), -1, nullptr, lookup)) return std::optional<MadeHandle>{};
  if (e.kind == EntryKind::File) {
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
      return fail(last_os_error().context(fmt::format("could not open {}", e.path.string())));
  }
  return std::optional<MadeHandle>(MadeHandle{std::move(fd), e.path, name, id, folder});
}

// The identity the entry `e` has now, when what stands at its path is still the entry made.
std::optional<EntryId> identity_now(const MadeEntry& e, const Lookup& lookup) {
  auto folder = parent_of(e.path);
  if (!folder) return std::nullopt;
  const std::string name = e.path.filename().string();
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(folder->fd(), name.c_str(), 0, id, mode) ||
      !is_made(e, id, mode, -1, folder->fd(), name.c_str(), lookup))
    return std::nullopt;
  return id;
}

}  // namespace

Result<std::optional<MadeHandle>> OwnedFiles::open_entry(const MadeEntry& e) const {
  auto folder = parent_of(e.path);
  if (!folder) return fail(std::move(folder.error()));
  return open_in(*folder, e.path.filename().string(), e, Lookup{store_.get(), owner_});
}

Result<std::optional<MadeHandle>> OwnedFiles::open_entry(const MadeEntry& e, const HeldFolder& folder) const {
  return open_in(folder, e.path.filename().string(), e, Lookup{store_.get(), owner_});
}

Result<std::optional<MadeEntry>> OwnedFiles::current(const MadeEntry& e) const {
  auto open = open_entry(e);
  if (!open) return fail(std::move(open.error()));
  if (!*open) return std::optional<MadeEntry>{};
  // A result is the download's only as it was sealed (see still_made).
  if (e.seal.size >= 0 && e.use == EntryUse::Result) {
    auto sealed = seal_of_fd((**open).fd.get());
    if (!sealed || !seal_holds(e.seal, *sealed)) return std::optional<MadeEntry>{};
  }
  MadeEntry now = e;
  now.id = (**open).id;
  if (now.id == e.id) return std::optional<MadeEntry>(std::move(now));
  // The download's record of it takes the number the entry has now: what compares identities
  // (the engines, a removal) knows it by that one from here on.
  auto mine = store_->entries(owner_);
  if (!mine) return fail(std::move(mine.error()));
  if (std::any_of(mine->begin(), mine->end(), [&](const MadeEntry& m) { return m.path == e.path && m.id == e.id; }))
    if (auto updated = store_->add(owner_, now, false); !updated)
      return fail(std::move(updated.error()).context(fmt::format("could not record {}", e.path.string())));
  return std::optional<MadeEntry>(std::move(now));
}

Result<std::optional<MadeHandle>> OwnedFiles::open_own(const std::string& role) const {
  return open_newest(nullptr, role);
}

Result<std::optional<MadeHandle>> OwnedFiles::open_own(const HeldFolder& dir, const std::string& role) const {
  return open_newest(&dir, role);
}

// The newest entry of the role, opened in the folder held when there is one, else in the folder
// its path leads to now.
Result<std::optional<MadeHandle>> OwnedFiles::open_newest(const HeldFolder* dir, const std::string& role) const {
  auto found = entries(role);
  if (!found) return fail(std::move(found.error()));
  if (found->empty()) return std::optional<MadeHandle>{};
  const MadeEntry& e = found->back();
  if (!dir) return open_entry(e);
  if (held_path(e.path.parent_path()) != dir->path()) return std::optional<MadeHandle>{};
  return open_in(*dir, e.path.filename().string(), e, Lookup{store_.get(), owner_});
}

bool OwnedFiles::still_made(const MadeEntry& e) const {
  auto open = open_entry(e);
  if (!open || !*open) return false;
  if (e.seal.size < 0 || e.use != EntryUse::Result) return true;
  auto now = seal_of_fd((*open)->fd.get());
  return now && seal_holds(e.seal, *now);
}

namespace {

// The entry `e` opened as `open`, when it is still sealed as it was left and its name leads to it.
Result<std::optional<MadeHandle>> finished_as_left(const MadeEntry& e, Result<std::optional<MadeHandle>> open) {
  if (!open || !*open) return open;
  auto now = seal_of_fd((**open).fd.get());
  if (!now) return fail(std::move(now.error()));
  if (!seal_holds(e.seal, *now)) return std::optional<MadeHandle>{};
  if (auto leads = leads_to_held((**open).path, (**open).folder, (**open).id); !leads)
    return fail(std::move(leads.error()).context(fmt::format("could not finish {}", e.path.string())));
  return open;
}

}  // namespace

Result<std::optional<MadeHandle>> OwnedFiles::finished(const std::string& role) const {
  auto found = entries(role);
  if (!found) return fail(std::move(found.error()));
  if (found->empty() || found->back().seal.size < 0) return std::optional<MadeHandle>{};
  return finished_as_left(found->back(), open_entry(found->back()));
}

Result<std::optional<MadeHandle>> OwnedFiles::finished(const HeldFolder& dir, const std::string& role) const {
  auto found = entries(role);
  if (!found) return fail(std::move(found.error()));
  if (found->empty() || found->back().seal.size < 0) return std::optional<MadeHandle>{};
  return finished_as_left(found->back(), open_newest(&dir, role));
}

Result<fs::path> OwnedFiles::move_own(const MadeHandle& h, const HeldFolder& dir, const NameAt& name_at,
                                      const std::string& role, EntryUse use, const std::function<Status()>& along) {
  const std::string what = fmt::format("could not move finished file {}", h.path.string());
  EntryId held;
  unsigned mode = 0;
  if (!read_identity(h.fd.get(), "", AT_EMPTY_PATH, held, mode)) return fail(last_os_error().context(what));
  // The entry keeps what its record says it is (a torrent's folder stays a folder that holds
  // others' entries, with its tag); an entry not recorded yet is a file or a work folder.
  EntryKind kind = S_ISDIR(mode) ? EntryKind::WorkFolder : EntryKind::File;
  std::string tag;
  if (auto mine = store_->entries(owner_)) {
    for (const MadeEntry& e : *mine)
      if (e.path == h.path && same_entry(e.id, held)) {
        kind = e.kind;
        tag = e.tag;
      }
  }
  HeldFolder from = h.folder;
  if (!from.valid()) {
    auto opened = parent_of(h.path);
    if (!opened) return fail(std::move(opened.error()).context(what));
    from = std::move(*opened);
  }
  // What is renamed must still be the entry held: a link or another file put at its name is left.
  auto at_name = identity_in(from.fd(), h.name);
  if (!at_name || !same_entry(held, *at_name)) return fail(fmt::format("{}: it was replaced", what));
  Seal seal;
  if (kind == EntryKind::File) {
    // A result's bytes reach the disk before its final name does: a power cut after the rename
    // must not leave a finished name over data that was still in memory (a file of zeros).
    if (use == EntryUse::Result && ::fdatasync(h.fd.get()) != 0)
      return fail(last_os_error().context(fmt::format("could not write {} to disk", h.path.string())));
    auto s = seal_of_fd(h.fd.get());
    if (!s) return fail(std::move(s.error()).context(what));
    seal = *s;
  }
  // The name the download ends with must lead to the entry in the folder held, not through a link
  // put at the folder's path meanwhile: the entry stays where it is, recorded under that name.
  auto reported = [&](const fs::path& to) -> Result<fs::path> {
    if (auto leads = leads_to_held(to, dir, held); !leads)
      return fail(std::move(leads.error()).context(fmt::format("could not finish {}", to.string())));
    return to;
  };
  for (std::uint64_t n = 0; n < kMaxNameTries; ++n) {
    auto name = usable_name(name_at, n);
    if (!name) return fail(fmt::format("no usable file name in {}", dir.path().string()));
    const fs::path to = dir.path() / *name;
    MadeEntry moved{this->role(role), to, held, kind, use, tag, seal};
    if (to == h.path) {
      // Already there: only what the entry is to the download changes.
      if (auto recorded = store_->add(owner_, moved); !recorded)
        return fail(std::move(recorded.error()).context(what));
      return reported(to);
    }
    if (identity_in(dir.fd(), *name)) continue;  // taken, a dangling link included
    // Recorded first: a run killed after the rename finds its entry under the new name (settle).
    // What the caller keeps with it goes in the same write, after the data was synced above.
    {
      MadeStore::Batch batch(*store_);
      Status recorded = store_->add_pending(owner_, moved, true);
      if (recorded && along) recorded = along();
      if (recorded) recorded = batch.commit();
      if (!recorded) {
        (void)batch.commit();
        (void)store_->drop(owner_, to);
        return fail(std::move(recorded.error()).context(what));
      }
    }
    hook("move", from.fd(), h.name);
    int err = ::renameat2(from.fd(), h.name.c_str(), dir.fd(), name->c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    fs::path aside;
    if (no_replace_refused(err)) {
      auto done = move_aside(*store_, owner_, from, h.name, dir, *name, moved, aside);
      if (!done) {
        (void)store_->drop(owner_, to);
        return fail(std::move(done.error()).context(what));
      }
      err = *done;
    }
    if (err == kNotHeld) {
      (void)store_->drop(owner_, to);
      return fail(fmt::format("{}: it was replaced", what));
    }
    if (err != 0) {
      (void)store_->drop(owner_, to);
      if (err == EEXIST) continue;
      return fail(os_error(err).context(fmt::format("{} to {}", what, to.string())));
    }
    hook("moved", dir.fd(), *name);
    // What arrived must be the entry held.
    auto arrived = identity_in(dir.fd(), *name);
    if (!arrived || !same_entry(held, *arrived)) {
      (void)store_->drop(owner_, to);
      if (took_another(h, aside)) {
        // The rename took what was swapped in at the old name: it goes back where it was.
        (void)move_no_replace_at(dir.fd(), name->c_str(), from.fd(), h.name.c_str());
        if (!aside.empty()) (void)store_->drop(owner_, aside);
        return fail(fmt::format("{}: it was replaced", what));
      }
      // The entry did arrive, and something put at the new name after it (a program saving a file
      // by rename) took the name: that stays where it was put. The entry, where it still has its
      // private name, goes back to its own.
      if (!aside.empty()) {
        const std::string hidden = aside.filename().string();
        const auto there = identity_in(from.fd(), hidden);
        if (there ? same_entry(held, *there) &&
                        move_no_replace_at(from.fd(), hidden.c_str(), from.fd(), h.name.c_str()) == 0
                  : gone_at(from.fd(), hidden))
          (void)store_->drop(owner_, aside);
      }
      return fail(arrived ? fmt::format("{}: another file took its place at {} (that file is left as it is)",
                                        what, to.string())
                          : fmt::format("{}: it was taken away from {} as it arrived", what, to.string()));
    }
    {
      // Lost to a power cut, this write is redone by settle from the pending name synced above.
      MadeStore::Batch batch(*store_, false);
      (void)store_->add(owner_, moved);
      (void)store_->drop(owner_, h.path);
      if (!aside.empty()) (void)store_->drop(owner_, aside);
      if (auto done = batch.commit(); !done) return fail(std::move(done.error()).context(what));
    }
    (void)::fsync(dir.fd());
    if (!same_entry(from.id(), dir.id())) (void)::fsync(from.fd());
    return reported(to);
  }
  return fail(fmt::format("no free file name in {}", dir.path().string()));
}

Result<fs::path> OwnedFiles::move_own(const MadeHandle& h, const fs::path& dir, const NameAt& name_at,
                                      const std::string& role, EntryUse use, const std::function<Status()>& along) {
  auto held = download_folder(dir);
  if (!held) return fail(std::move(held.error()));
  return move_own(h, *held, name_at, role, use, along);
}

Status OwnedFiles::reseal(const MadeHandle& h) {
  auto mine = store_->entries(owner_);
  if (!mine) return fail(std::move(mine.error()));
  const auto e =
      std::find_if(mine->rbegin(), mine->rend(), [&](const MadeEntry& m) { return m.path == h.path; });
  if (e == mine->rend()) return {};
  auto s = seal_of_fd(h.fd.get());
  if (!s) return fail(std::move(s.error()).context(fmt::format("could not read {}", h.path.string())));
  MadeEntry sealed = *e;
  sealed.seal = *s;
  sealed.id = h.id;
  return store_->add(owner_, sealed, false);
}

Status OwnedFiles::seal(const MadeEntry& e) {
  auto open = open_entry(e);
  if (!open) return fail(std::move(open.error()));
  if (!*open) return fail(fmt::format("{} is no longer the downloaded file", e.path.string()));
  auto s = seal_of_fd((**open).fd.get());
  if (!s) return fail(std::move(s.error()).context(fmt::format("could not read {}", e.path.string())));
  MadeEntry sealed = e;
  sealed.seal = *s;
  return store_->add(owner_, sealed);
}

Result<std::vector<std::string>> folder_names(int dir_fd) {
  const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return fail(last_os_error());
  DIR* d = ::fdopendir(dup_fd);
  if (!d) {
    Error e = last_os_error();
    ::close(dup_fd);
    return fail(std::move(e));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

int remove_entry_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() >= 0) remove_folder_content(sub.get());
    return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
  }
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
}

void remove_folder_content(int dir_fd) {
  auto names = folder_names(dir_fd);
  if (!names) return;
  for (const std::string& name : *names) (void)remove_entry_at(dir_fd, name);
}

namespace {

// Deletes what the open folder holds except the entries in `keep` (and the folders that hold
// them); true when it is empty afterwards. No link is followed.
// The identities to keep, found by inode number first (a work folder may hold a million segments).
using KeepSet = std::unordered_multimap<std::uint64_t, MadeEntry>;

// `at`: the folder's path as recorded, for telling the entries kept by their paths too.
bool remove_content_except(int dir_fd, const fs::path& at, const KeepSet& keep) {
  auto names = folder_names(dir_fd);
  if (!names) return false;
  bool empty = true;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto [first, last] = keep.equal_range(st.st_ino);
    if (first != last) {
      EntryId id;
      unsigned mode = 0;
      if (read_identity(dir_fd, name.c_str(), 0, id, mode) &&
          std::any_of(first, last, [&](const auto& k) { return recorded_at(k.second, at / name, id); })) {
        empty = false;
        continue;
      }
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0 || !remove_content_except(sub.get(), at / name, keep)) {
        empty = false;
        continue;
      }
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) empty = false;
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      empty = false;
    }
  }
  return empty;
}

}  // namespace

namespace {

// An entry on its way out: its record, the folder it lies in, and the private name it is moved to
// (recorded as such before the move, so a kill in between leaves it to the next settle).
struct Going {
  MadeEntry entry;
  HeldFolder folder;
  std::string name;    // where it stood
  std::string hidden;  // where it goes first
  Removed outcome = Removed::Deleted;
};

MadeEntry hidden_record(const Going& g) {
  MadeEntry rec = g.entry;
  rec.path = g.folder.path() / g.hidden;
  rec.role = std::string(kRemovingRole) + ":" + g.name;
  rec.use = EntryUse::Work;
  return rec;
}

// Checks the entry now at the private name and deletes it when it is the download's (sealed as
// it was left); anything else goes back to the name it stood at. What another download records
// inside a work folder stays, and the folder with it, back at its name.
Removed delete_hidden(MadeStore& store, std::int64_t owner, const MadeEntry& e, const HeldFolder& folder,
                      const std::string& name, const std::string& hidden) {
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(folder.fd(), hidden.c_str(), 0, id, mode))
    return errno == ENOENT ? Removed::Deleted : Removed::Unreachable;
  Removed outcome = Removed::Deleted;
  if (!is_made(e, id, mode, -1, folder.fd(), hidden.c_str(), Lookup{&store, owner})) {
    outcome = Removed::NotOurs;
  } else if (e.kind == EntryKind::Link) {
    if (::unlinkat(folder.fd(), hidden.c_str(), 0) != 0) outcome = Removed::Refused;
  } else if (e.kind == EntryKind::File) {
    UniqueFd fd(
        ::openat(folder.fd(), hidden.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    auto now = fd.get() >= 0 ? seal_of_fd(fd.get()) : Result<Seal>(fail(last_os_error()));
    // A result goes only as it was left; a working file changes as its download writes.
    if (!now || (e.use == EntryUse::Result && !seal_holds(e.seal, *now)))
      outcome = Removed::NotOurs;
    else if (::unlinkat(folder.fd(), hidden.c_str(), 0) != 0)
      outcome = Removed::Refused;
  } else {
    UniqueFd sub(::openat(folder.fd(), hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto held = sub.get() >= 0 ? identity_of_fd(sub.get()) : Result<EntryId>(fail(last_os_error()));
    if (!held || !same_entry(e.id, *held)) {
      outcome = Removed::NotOurs;
    } else {
      auto others = store.held_by_others(owner, held->fs);
      KeepSet keep;
      if (others)
        for (MadeEntry& k : *others) keep.emplace(k.id.ino, std::move(k));
      if (!others || !remove_content_except(sub.get(), e.path, keep) ||
          ::unlinkat(folder.fd(), hidden.c_str(), AT_REMOVEDIR) != 0)
        outcome = Removed::Shared;
    }
  }
  // A drive lost meanwhile leaves the entry at its private name, recorded there.
  if (outcome != Removed::Deleted && drive_lost(folder)) return Removed::Unreachable;
  if (outcome != Removed::Deleted)
    (void)move_no_replace_at(folder.fd(), hidden.c_str(), folder.fd(), name.c_str());
  return outcome;
}

Result<int> move_aside(MadeStore& store, std::int64_t owner, const HeldFolder& from, const std::string& name,
                       const HeldFolder& dir, const std::string& to, const MadeEntry& moving, fs::path& aside) {
  // The entry goes first to a fresh private name (recorded before, so a run killed there finds it
  // and puts it back), is checked there, and only from there takes the new name by a link and an
  // unlink (or over a reservation where links are refused): what is unlinked afterwards is a name
  // nobody else uses, so an entry renamed over the old name meanwhile is never deleted.
  const std::string hidden = private_name(kMovingPrefix);
  MadeEntry rec = moving;
  rec.path = from.path() / hidden;
  rec.role = std::string(kMovingRole) + ":" + name;
  rec.use = EntryUse::Work;
  if (auto recorded = store.add(owner, rec); !recorded) return fail(std::move(recorded.error()));
  // A plain rename, atomic on every file system; the private name is fresh and nobody else's.
  if (::renameat(from.fd(), name.c_str(), from.fd(), hidden.c_str()) != 0) {
    const int err = errno;
    (void)store.drop(owner, rec.path);
    return err;
  }
  hook("aside", from.fd(), hidden);
  auto there = identity_in(from.fd(), hidden);
  int err = (there && same_entry(moving.id, *there)) ? 0 : kNotHeld;
  if (err == 0) err = move_no_replace_at(from.fd(), hidden.c_str(), dir.fd(), to.c_str());
  if (err == 0) {
    aside = rec.path;  // dropped with the move's record
    return 0;
  }
  // Back to its name, whatever it is; when that is taken by now, the record keeps it (settle).
  if (move_no_replace_at(from.fd(), hidden.c_str(), from.fd(), name.c_str()) == 0)
    (void)store.drop(owner, rec.path);
  return err;
}

Removed delete_checked(MadeStore& store, std::int64_t owner, const MadeEntry& e, const HeldFolder& folder,
                       const std::string& name) {
  // Linux has no "unlink if this inode": the entry goes to a fresh private name (recorded before,
  // so a kill leaves it to the next settle), is checked there, and is deleted or put back.
  Going g{e, folder, name, private_name()};
  const fs::path hidden_path = folder.path() / g.hidden;
  if (auto recorded = store.add(owner, hidden_record(g)); !recorded) return Removed::Unreachable;
  hook("remove", folder.fd(), name);
  if (::renameat(folder.fd(), name.c_str(), folder.fd(), g.hidden.c_str()) != 0) {
    (void)store.drop(owner, hidden_path);
    return drive_lost(folder) ? Removed::Unreachable : Removed::NotOurs;
  }
  hook("hidden", folder.fd(), g.hidden);
  const Removed r = delete_hidden(store, owner, e, folder, name, g.hidden);
  if (r == Removed::Deleted || gone_at(folder.fd(), g.hidden)) (void)store.drop(owner, hidden_path);
  return r;
}

// The first half of a removal: what stands at the entry's path is checked, and the entry moved to
// its private name. Sets `outcome` when it ends here.
// The folders of one removal, each opened and checked once (a torrent's thousands of files lie in
// a few folders).
using FolderCache = std::map<fs::path, Result<HeldFolder>>;

bool hide(MadeStore& store, std::int64_t owner, Going& g, FolderCache& folders) {
  const MadeEntry& e = g.entry;
  auto shared = store.held_by_other(owner, e);
  if (!shared) {
    g.outcome = Removed::Unreachable;  // the record cannot be read now: nothing is touched
    return false;
  }
  const fs::path parent = e.path.has_parent_path() ? e.path.parent_path() : fs::path(".");
  auto cached = folders.find(parent);
  // A folder is looked at again once entries in it were deleted: it may be one of those.
  if (cached == folders.end() || e.kind == EntryKind::Folder)
    cached = folders.insert_or_assign(parent, parent_of(e.path)).first;
  const Result<HeldFolder>& folder = cached->second;
  if (!folder) {
    // Not there, or its drive cannot be read now: nothing is touched and the record stays.
    g.outcome = Removed::Unreachable;
    return false;
  }
  g.folder = *folder;
  g.name = e.path.filename().string();
  if (on_another_drive(e, g.folder)) {
    g.outcome = Removed::Unreachable;
    return false;
  }
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(g.folder.fd(), g.name.c_str(), 0, id, mode)) {
    // Gone already, or its drive is away and the folder is now the empty mount point (or the
    // drive was lost while the folder was held).
    g.outcome = errno == ENOENT && (e.id.fs == 0 || same_file_system(e.id.fs, g.folder.id()))
                    ? Removed::Deleted
                    : Removed::Unreachable;
    return false;
  }
  if (*shared) {
    g.outcome = Removed::Shared;
    return false;
  }
  if (!is_made(e, id, mode, -1, g.folder.fd(), g.name.c_str(), Lookup{&store, owner})) {
    g.outcome = drive_lost(g.folder) ? Removed::Unreachable : Removed::NotOurs;
    return false;
  }
  if (e.kind == EntryKind::Folder) {
    // Only an empty folder goes, and rmdir never takes anything with it.
    hook("remove", g.folder.fd(), g.name);
    const bool kept = ::unlinkat(g.folder.fd(), g.name.c_str(), AT_REMOVEDIR) != 0;
    g.outcome = kept && drive_lost(g.folder) ? Removed::Unreachable : Removed::Deleted;
    return false;
  }
  return true;
}

}  // namespace

Removed OwnedFiles::remove(const MadeEntry& e) {
  std::vector<LeftEntry> left;
  std::vector<MadeEntry> one{e};
  return remove_entries(one, left);
}

Removed OwnedFiles::remove_entries(const std::vector<MadeEntry>& chosen, std::vector<LeftEntry>& left) {
  std::vector<Going> going;
  going.reserve(chosen.size());
  for (const MadeEntry& e : chosen) going.push_back(Going{e, {}, {}, {}});
  // A folder known by what it holds (its inode number given out afresh since it was made) is
  // checked by the number it has now from here on: what it holds may go before it does.
  for (Going& g : going) {
    if ((g.entry.kind != EntryKind::WorkFolder && g.entry.kind != EntryKind::Folder) || g.entry.id.gen != 0 ||
        g.entry.id.born != 0)
      continue;
    if (auto now = identity_now(g.entry, Lookup{store_.get(), owner_}); now && !same_entry(g.entry.id, *now))
      g.entry.id = *now;
  }
  // Checked at their names, and the private names recorded in one write before any entry moves.
  std::vector<bool> hidden(going.size(), false);
  FolderCache folders;
  for (std::size_t i = 0; i < going.size(); ++i) {
    // Folders go last, after what they held: their check waits until then.
    if (going[i].entry.kind == EntryKind::Folder) continue;
    hidden[i] = hide(*store_, owner_, going[i], folders);
    if (hidden[i]) going[i].hidden = private_name();
  }
  {
    MadeStore::Batch batch(*store_);
    for (std::size_t i = 0; i < going.size(); ++i)
      if (hidden[i]) (void)store_->add(owner_, hidden_record(going[i]));
    if (!batch.commit()) {
      // Nothing may move to a name the record does not know: every entry stays where it is, with
      // its record, and the results are named for the user (the removal is taken up again later).
      for (const Going& g : going)
        if (g.entry.use == EntryUse::Result) left.push_back(LeftEntry{g.entry.path, Removed::Unrecorded});
      return Removed::Unrecorded;
    }
  }
  for (std::size_t i = 0; i < going.size(); ++i) {
    Going& g = going[i];
    if (g.entry.kind == EntryKind::Folder) {
      (void)hide(*store_, owner_, g, folders);
      continue;
    }
    if (!hidden[i]) continue;
    hook("remove", g.folder.fd(), g.name);
    // A plain rename, atomic on every file system: the private name is fresh and nobody else's, and
    // whatever the name leads to at this instant goes there to be checked (a link and an unlink,
    // where the no-replace rename is refused, would let a rename over the name in between delete
    // what was put there).
    if (::renameat(g.folder.fd(), g.name.c_str(), g.folder.fd(), g.hidden.c_str()) != 0) {
      // Gone from its name since the check: not ours to say where it went. Anything else is the
      // drive lost, or the disk refusing (read-only, or too full for the new name): the entry is
      // still the download's.
      const int err = errno;
      g.outcome = drive_lost(g.folder) ? Removed::Unreachable
                  : err == ENOENT      ? Removed::NotOurs
                                       : Removed::Refused;
      continue;
    }
    hook("hidden", g.folder.fd(), g.hidden);
    g.outcome = delete_hidden(*store_, owner_, g.entry, g.folder, g.name, g.hidden);
  }
  {
    // One write for every record dropped; an entry whose drive is away, or that its disk would
    // not let go, keeps its record.
    MadeStore::Batch batch(*store_, false);
    for (std::size_t i = 0; i < going.size(); ++i) {
      const Going& g = going[i];
      // An entry that could not be put back from its private name keeps that name's record.
      if (hidden[i] && gone_at(g.folder.fd(), g.hidden)) (void)store_->drop(owner_, g.folder.path() / g.hidden);
      if (g.outcome != Removed::Unreachable && g.outcome != Removed::Refused)
        (void)store_->drop(owner_, g.entry.path);
      // What the download recorded inside a work folder that went, went with it.
      if (g.outcome == Removed::Deleted && g.entry.kind == EntryKind::WorkFolder)
        if (auto inside = store_->below(owner_, g.entry.path))
          for (const MadeEntry& e : *inside) (void)store_->drop(owner_, e.path);
      if (g.outcome != Removed::Deleted && g.entry.use == EntryUse::Result)
        left.push_back(LeftEntry{g.entry.path, g.outcome});
    }
    (void)batch.commit();
  }
  return going.empty() ? Removed::Deleted : going.back().outcome;
}

Status OwnedFiles::clear_at(const HeldFolder& folder, const std::string& name) {
  const fs::path path = folder.path() / name;
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(folder.fd(), name.c_str(), 0, id, mode)) {
    if (errno == ENOENT) return {};
    return fail(last_os_error().context(fmt::format("could not delete {}", path.string())));
  }
  // No download makes anything else (a FIFO, a socket): it goes at once.
  if (!S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode)) {
    if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT)
      return fail(last_os_error().context(fmt::format("could not delete {}", path.string())));
    return {};
  }
  const EntryKind kind = S_ISDIR(mode) ? EntryKind::WorkFolder : S_ISLNK(mode) ? EntryKind::Link : EntryKind::File;
  const MadeEntry there{"", path, id, kind, EntryUse::Work, {}};
  const std::string kept = fmt::format("another download keeps its files at {}", path.string());
  auto shared = store_->held_by_other(owner_, there);
  if (!shared) return fail(std::move(shared.error()).context(fmt::format("could not delete {}", path.string())));
  if (*shared) return fail(kept);
  switch (delete_checked(*store_, owner_, there, folder, name)) {
    case Removed::Deleted:
      return {};
    case Removed::Shared:
      return fail(kept);
    case Removed::NotOurs:
      return fail(fmt::format("could not delete {}: it was replaced meanwhile", path.string()));
    default:
      return fail(fmt::format("could not delete {}", path.string()));
  }
}

std::vector<LeftEntry> OwnedFiles::remove_all(bool results) {
  std::vector<LeftEntry> left;
  settle();
  auto all = entries();
  if (!all) return left;
  std::vector<MadeEntry> chosen;
  for (auto& e : *all)
    if (results || e.use == EntryUse::Work) chosen.push_back(std::move(e));
  // Files first, then folders from the innermost out, so a folder is empty when its turn comes.
  std::stable_sort(chosen.begin(), chosen.end(), [](const MadeEntry& a, const MadeEntry& b) {
    const bool af = a.kind == EntryKind::File || a.kind == EntryKind::Link,
               bf = b.kind == EntryKind::File || b.kind == EntryKind::Link;
    if (af != bf) return af;
    if (af) return false;
    return std::distance(a.path.begin(), a.path.end()) > std::distance(b.path.begin(), b.path.end());
  });
  (void)remove_entries(chosen, left);
  return left;
}

Status OwnedFiles::forget_all() {
  return store_->drop_owner(owner_);
}

void OwnedFiles::settle() {
  auto pending = store_->pending(owner_);
  auto confirmed = store_->entries(owner_);
  if (!pending || !confirmed) return;
  for (const MadeEntry& p : *pending) {
    auto folder = parent_of(p.path);
    if (!folder || on_another_drive(p, *folder)) continue;  // its drive is away: settled once it is back
    const std::string name = p.path.filename().string();
    EntryId id;
    unsigned mode = 0;
    const bool there = read_identity(folder->fd(), name.c_str(), 0, id, mode);
    if (there && p.id.ino != 0 && same_entry(p.id, id)) {
      // Killed after a move had happened: the entry is at its new name; the old one is dropped.
      for (const MadeEntry& c : *confirmed) {
        if (c.path == p.path || !same_entry(c.id, p.id) || c.kind != EntryKind::File) continue;
        // A move by link and unlink killed in between leaves the old name as a second link to the
        // very file: it goes while it still leads there, checked where nothing can take its place.
        if (auto old_folder = parent_of(c.path)) {
          const std::string old_name = c.path.filename().string();
          EntryId at_old;
          unsigned old_mode = 0;
          if (read_identity(old_folder->fd(), old_name.c_str(), 0, at_old, old_mode) && S_ISREG(old_mode) &&
              same_entry(p.id, at_old)) {
            MadeEntry link = c;
            link.use = EntryUse::Work;  // its identity is the proof, whatever its seal says
            (void)delete_checked(*store_, owner_, link, *old_folder, old_name);
          }
        }
      }
      MadeStore::Batch batch(*store_);
      (void)store_->add(owner_, p);
      for (const MadeEntry& c : *confirmed)
        if (c.path != p.path && same_entry(c.id, p.id)) (void)store_->drop(owner_, c.path);
      (void)batch.commit();
      continue;
    }
    if (there && !std::any_of(confirmed->begin(), confirmed->end(),
                              [&](const MadeEntry& c) { return same_entry(c.id, id); })) {
      // Made just before a kill (or a reservation for a move): an empty file or folder, nothing
      // else, is taken away again; whatever holds data is not provably ours and stays. The file
      // goes the safe way, checked at a private name: one put at the name meanwhile stays.
      if (S_ISREG(mode)) {
        UniqueFd fd(::openat(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        auto now = fd.get() >= 0 ? seal_of_fd(fd.get()) : Result<Seal>(fail(last_os_error()));
        auto held = fd.get() >= 0 ? identity_of_fd(fd.get()) : Result<EntryId>(fail(last_os_error()));
        if (now && held && now->size == 0) {
          fd.reset();
          const MadeEntry empty{p.role, p.path, *held, EntryKind::File, EntryUse::Result, {}, *now};
          (void)delete_checked(*store_, owner_, empty, *folder, name);
        }
      } else if (S_ISDIR(mode)) {
        (void)::unlinkat(folder->fd(), name.c_str(), AT_REMOVEDIR);
      } else if (S_ISLNK(mode) && p.kind == EntryKind::Link) {
        // A link holds no data: the one made just before the kill goes, checked at a private name.
        (void)delete_checked(*store_, owner_, MadeEntry{p.role, p.path, id, EntryKind::Link, EntryUse::Work, {}},
                             *folder, name);
      }
    }
    (void)store_->drop(owner_, p.path);
  }
  // Entries a move had put aside when it was cut short: back to their names.
  const std::string moving = std::string(kMovingRole) + ":";
  for (const MadeEntry& c : *confirmed) {
    if (!c.role.starts_with(moving)) continue;
    auto folder = parent_of(c.path);
    if (!folder || on_another_drive(c, *folder)) continue;
    const std::string hidden = c.path.filename().string();
    if (gone_at(folder->fd(), hidden) ||
        move_no_replace_at(folder->fd(), hidden.c_str(), folder->fd(), c.role.substr(moving.size()).c_str()) == 0)
      (void)store_->drop(owner_, c.path);
  }
  // Entries a removal had moved to a private name when it was cut short: deleted when they are
  // still the download's, else put back at their names.
  const std::string prefix = std::string(kRemovingRole) + ":";
  for (const MadeEntry& c : *confirmed) {
    if (!c.role.starts_with(prefix)) continue;
    auto folder = parent_of(c.path);
    if (!folder || on_another_drive(c, *folder)) continue;
    const std::string name = c.role.substr(prefix.size());
    const std::string hidden = c.path.filename().string();
    if (gone_at(folder->fd(), hidden)) {
      (void)store_->drop(owner_, c.path);
      continue;
    }
    const Removed r = delete_hidden(*store_, owner_, c, *folder, name, hidden);
    if (r == Removed::Unreachable) continue;  // its drive lost meanwhile: settled once it is back
    (void)store_->drop(owner_, c.path);
    // Hidden by a link and an unlink cut short in between, the entry still has its own name too:
    // that name keeps its record, so the removal goes on to delete it.
    const auto at_name = identity_in(folder->fd(), name);
    if (r == Removed::Deleted && !(at_name && same_entry(c.id, *at_name)))
      (void)store_->drop(owner_, folder->path() / name);
  }
}

Status OwnedFiles::put_value(const std::string& key, const std::string& value) {
  if (auto put = store_->put_value(owner_, role(key), value); !put)
    return fail(std::move(put.error()).context("could not record the download's state"));
  return {};
}

Status OwnedFiles::drop_value(const std::string& key) {
  return store_->drop_value(owner_, role(key));
}

Result<std::optional<std::string>> OwnedFiles::value(const std::string& key) const {
  return store_->value(owner_, role(key));
}

}  // namespace kolv::core
