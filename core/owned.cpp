#include "core/owned.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <fmt/core.h>

#include "core/util.hpp"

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

constexpr const char* kEntryColumns = "path,role,kind,result,dev,ino,born,gen,tag";

// The identity and type of `path` relative to `dir_fd` (AT_EMPTY_PATH with "" for the descriptor
// itself); a link is never followed.
bool read_identity(int dir_fd, const char* path, int flags, EntryId& id, unsigned& mode) {
  struct statx sx{};
  if (::statx(dir_fd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) return false;
  id.dev = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  id.ino = sx.stx_ino;
  id.born = (sx.stx_mask & STATX_BTIME)
                ? static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec
                : 0;
  mode = sx.stx_mode;
  id.gen = 0;
  if (!S_ISREG(mode) && !S_ISDIR(mode)) return true;  // never one of ours: nothing more to read
  // The generation is read through a descriptor; opening never blocks and follows no link.
  UniqueFd own;
  int fd = dir_fd;
  if (!(flags & AT_EMPTY_PATH)) {
    own.reset(::openat(dir_fd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    fd = own.get();
  }
  unsigned int gen = 0;
  struct stat st{};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_ino == id.ino && ::ioctl(fd, FS_IOC_GETVERSION, &gen) == 0)
    id.gen = gen;
  return true;
}

bool kind_matches(EntryKind kind, unsigned mode) { return kind == EntryKind::File ? S_ISREG(mode) : S_ISDIR(mode); }

// Whether what was read now is the entry recorded: a birth time missing on either side proves
// nothing against it.
bool same_entry(const EntryId& recorded, const EntryId& now) {
  return recorded.dev == now.dev && recorded.ino == now.ino &&
         (recorded.born == 0 || now.born == 0 || recorded.born == now.born) &&
         (recorded.gen == 0 || now.gen == 0 || recorded.gen == now.gen);
}

// The folder an entry lies in, open; the download folder itself may be reached through a link the
// user made, so only the last component is held to O_NOFOLLOW.
UniqueFd open_parent(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Where the n-th name leads; a name that is empty, "." or ".." or holds a separator never does.
std::optional<std::string> usable_name(const NameAt& name_at, std::uint64_t n) {
  std::string name = name_at(n);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  return name;
}

constexpr std::uint64_t kMaxNameTries = 100000;

}  // namespace

// --- the store ---

struct MadeStore::Impl {
  std::mutex m;
  sqlite3* db = nullptr;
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
  e.kind = kind == 1 ? EntryKind::WorkFolder : kind == 2 ? EntryKind::Folder : EntryKind::File;
  e.use = sqlite3_column_int(st, first + 3) != 0 ? EntryUse::Result : EntryUse::Work;
  e.id.dev = static_cast<std::uint64_t>(sqlite3_column_int64(st, first + 4));
  e.id.ino = static_cast<std::uint64_t>(sqlite3_column_int64(st, first + 5));
  e.id.born = sqlite3_column_int64(st, first + 6);
  e.id.gen = static_cast<std::uint64_t>(sqlite3_column_int64(st, first + 7));
  e.tag = column_string(st, first + 8);
  return e;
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
  // Each recorded entry must be on disk before its first byte: a full sync at every commit.
  if (sqlite3_exec(impl->db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(impl->db, kMadeSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(impl->error().context("could not open the record of downloaded files"));
  return std::shared_ptr<MadeStore>(new MadeStore(std::move(impl)));
}

std::shared_ptr<MadeStore> MadeStore::in_memory() {
  auto impl = std::make_unique<Impl>();
  if (sqlite3_open_v2(":memory:", &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK ||
      sqlite3_exec(impl->db, kMadeSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error("could not make an in-memory record");
  return std::shared_ptr<MadeStore>(new MadeStore(std::move(impl)));
}

Status MadeStore::add(std::int64_t owner, const MadeEntry& e) {
  std::lock_guard g(impl_->m);
  auto s = impl_->prepare(
      "INSERT OR REPLACE INTO made (download,path,role,kind,result,dev,ino,born,gen,tag) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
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
  if (rc != SQLITE_OK) return fail(impl_->error());
  return impl_->run(**s);
}

Status MadeStore::drop(std::int64_t owner, const fs::path& path) {
  std::lock_guard g(impl_->m);
  auto s = impl_->prepare("DELETE FROM made WHERE download=?1 AND path=?2");
  if (!s) return fail(std::move(s.error()));
  if (sqlite3_bind_int64((*s)->st, 1, owner) != SQLITE_OK || bind_path((*s)->st, 2, path) != SQLITE_OK)
    return fail(impl_->error());
  return impl_->run(**s);
}

Status MadeStore::drop_owner(std::int64_t owner) {
  std::lock_guard g(impl_->m);
  for (const char* sql : {"DELETE FROM made WHERE download=?1", "DELETE FROM made_values WHERE download=?1"}) {
    auto s = impl_->prepare(sql);
    if (!s) return fail(std::move(s.error()));
    if (sqlite3_bind_int64((*s)->st, 1, owner) != SQLITE_OK) return fail(impl_->error());
    if (auto ran = impl_->run(**s); !ran) return ran;
  }
  return {};
}

Result<std::vector<MadeEntry>> MadeStore::entries(std::int64_t owner) {
  std::lock_guard g(impl_->m);
  auto s = impl_->prepare(fmt::format("SELECT {} FROM made WHERE download=?1 ORDER BY rowid", kEntryColumns).c_str());
  if (!s) return fail(std::move(s.error()));
  sqlite3_stmt* st = (*s)->st;
  if (sqlite3_bind_int64(st, 1, owner) != SQLITE_OK) return fail(impl_->error());
  std::vector<MadeEntry> out;
  for (int rc; (rc = sqlite3_step(st)) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return fail(impl_->error());
    out.push_back(entry_from_row(st, 0));
  }
  return out;
}

Result<std::vector<std::pair<std::int64_t, MadeEntry>>> MadeStore::tagged(const std::string& tag) {
  std::lock_guard g(impl_->m);
  auto s = impl_->prepare(
      fmt::format("SELECT download,{} FROM made WHERE tag=?1 ORDER BY rowid", kEntryColumns).c_str());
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

Result<bool> MadeStore::held_by_other(std::int64_t owner, const EntryId& id) {
  std::lock_guard g(impl_->m);
  auto s = impl_->prepare("SELECT 1 FROM made WHERE dev=?1 AND ino=?2 AND download<>?3 AND (born=?4 OR born=0 OR ?4=0) "
      "AND (gen=?5 OR gen=0 OR ?5=0) LIMIT 1");
  if (!s) return fail(std::move(s.error()));
  sqlite3_stmt* st = (*s)->st;
  if (sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(id.dev)) != SQLITE_OK ||
      sqlite3_bind_int64(st, 2, static_cast<std::int64_t>(id.ino)) != SQLITE_OK ||
      sqlite3_bind_int64(st, 3, owner) != SQLITE_OK || sqlite3_bind_int64(st, 4, id.born) != SQLITE_OK ||
      sqlite3_bind_int64(st, 5, static_cast<std::int64_t>(id.gen)) != SQLITE_OK)
    return fail(impl_->error());
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(impl_->error());
  return rc == SQLITE_ROW;
}

Status MadeStore::put_value(std::int64_t owner, const std::string& key, const std::string& value) {
  std::lock_guard g(impl_->m);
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

// --- one download's entries ---

NameAt numbered_names(std::string name, std::string suffix) {
  return [name = std::move(name), suffix = std::move(suffix)](std::uint64_t n) {
    return (n == 0 ? name : numbered_file_name(name, n)) + suffix;
  };
}

std::optional<EntryId> identity_at(const fs::path& path) {
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(AT_FDCWD, path.c_str(), 0, id, mode)) return std::nullopt;
  return id;
}

Result<EntryId> identity_of_fd(int fd) {
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(fd, "", AT_EMPTY_PATH, id, mode)) return fail(last_os_error());
  return id;
}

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

Result<MadeHandle> OwnedFiles::make_file(const fs::path& dir, const NameAt& name_at, const std::string& role,
                                         EntryUse use, const std::string& tag) {
  const fs::path folder = fs::absolute(dir);
  for (std::uint64_t n = 0; n < kMaxNameTries; ++n) {
    auto name = usable_name(name_at, n);
    if (!name) return fail(fmt::format("no usable file name in {}", folder.string()));
    const fs::path path = folder / *name;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return fail(last_os_error().context(fmt::format("could not create {}", path.string())));
    }
    auto id = identity_of_fd(fd.get());
    if (!id) {
      (void)::unlink(path.c_str());
      return fail(std::move(id.error()).context(fmt::format("could not create {}", path.string())));
    }
    MadeEntry e{role, path, *id, EntryKind::File, use, tag};
    if (auto recorded = record(e); !recorded) {
      (void)::unlink(path.c_str());
      return fail(std::move(recorded.error()));
    }
    return MadeHandle{std::move(fd), path, *name, e.id};
  }
  return fail(fmt::format("no free file name in {}", folder.string()));
}

Result<MadeHandle> OwnedFiles::make_folder(const fs::path& dir, const NameAt& name_at, const std::string& role,
                                           EntryKind kind, EntryUse use, const std::string& tag) {
  const fs::path folder = fs::absolute(dir);
  for (std::uint64_t n = 0; n < kMaxNameTries; ++n) {
    auto name = usable_name(name_at, n);
    if (!name) return fail(fmt::format("no usable folder name in {}", folder.string()));
    const fs::path path = folder / *name;
    if (::mkdir(path.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return fail(last_os_error().context(fmt::format("could not create the folder {}", path.string())));
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto id = fd.get() >= 0 ? identity_of_fd(fd.get()) : Result<EntryId>(fail(last_os_error()));
    if (!id) {
      (void)::rmdir(path.c_str());
      return fail(std::move(id.error()).context(fmt::format("could not create the folder {}", path.string())));
    }
    MadeEntry e{role, path, *id, kind == EntryKind::File ? EntryKind::WorkFolder : kind, use, tag};
    if (auto recorded = record(e); !recorded) {
      (void)::rmdir(path.c_str());
      return fail(std::move(recorded.error()));
    }
    return MadeHandle{std::move(fd), path, *name, e.id};
  }
  return fail(fmt::format("no free folder name in {}", folder.string()));
}

Status OwnedFiles::record(const MadeEntry& entry) {
  MadeEntry e = entry;
  e.role = role(entry.role);
  if (auto added = store_->add(owner_, e); !added)
    return fail(std::move(added.error()).context(fmt::format("could not record {}", e.path.string())));
  return {};
}

Status OwnedFiles::forget(const fs::path& path) { return store_->drop(owner_, path); }

Result<std::vector<MadeEntry>> OwnedFiles::entries() const { return store_->entries(owner_); }

Result<std::vector<MadeEntry>> OwnedFiles::entries(const std::string& role) const {
  auto all = store_->entries(owner_);
  if (!all) return all;
  std::erase_if(*all, [&](const MadeEntry& e) { return e.role != this->role(role); });
  return all;
}

Result<std::optional<MadeHandle>> OwnedFiles::open_entry(const MadeEntry& e) {
  const int flags = e.kind == EntryKind::File ? O_RDWR | O_NONBLOCK : O_RDONLY | O_DIRECTORY;
  UniqueFd fd(::open(e.path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // Nothing there, a link, a folder where a file was, or the reverse: not the entry made.
    if (errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == ENOTDIR || errno == ENXIO ||
        errno == EWOULDBLOCK)
      return std::optional<MadeHandle>{};
    return fail(last_os_error().context(fmt::format("could not open {}", e.path.string())));
  }
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(fd.get(), "", AT_EMPTY_PATH, id, mode))
    return fail(last_os_error().context(fmt::format("could not open {}", e.path.string())));
  if (!kind_matches(e.kind, mode) || !same_entry(e.id, id)) return std::optional<MadeHandle>{};
  if (e.kind == EntryKind::File) {
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
      return fail(last_os_error().context(fmt::format("could not open {}", e.path.string())));
  }
  return std::optional<MadeHandle>(MadeHandle{std::move(fd), e.path, e.path.filename().string(), e.id});
}

Result<std::optional<MadeHandle>> OwnedFiles::open_own(const std::string& role) const {
  auto found = entries(role);
  if (!found) return fail(std::move(found.error()));
  if (found->empty()) return std::optional<MadeHandle>{};
  return open_entry(found->back());
}

bool OwnedFiles::still_made(const MadeEntry& e) {
  EntryId id;
  unsigned mode = 0;
  return read_identity(AT_FDCWD, e.path.c_str(), 0, id, mode) && kind_matches(e.kind, mode) && same_entry(e.id, id);
}

Result<fs::path> OwnedFiles::move_own(const MadeHandle& h, const fs::path& dir, const NameAt& name_at,
                                     const std::string& role, EntryUse use) {
  const fs::path folder = fs::absolute(dir);
  EntryId held;
  unsigned mode = 0;
  if (!read_identity(h.fd.get(), "", AT_EMPTY_PATH, held, mode)) return fail(last_os_error());
  const EntryKind kind = S_ISDIR(mode) ? EntryKind::WorkFolder : EntryKind::File;
  // What is renamed must still be the entry held: a link or another file put at its path is left alone.
  auto at_path = identity_at(h.path);
  if (!at_path || !same_entry(held, *at_path))
    return fail(fmt::format("could not move finished file {}: it was replaced", h.path.string()));
  for (std::uint64_t n = 0; n < kMaxNameTries; ++n) {
    auto name = usable_name(name_at, n);
    if (!name) return fail(fmt::format("no usable file name in {}", folder.string()));
    const fs::path to = folder / *name;
    if (to == h.path) return to;
    if (identity_at(to)) continue;  // taken, a dangling link included
    // Recorded first: a run killed between the two finds its entry under either name.
    if (auto recorded = record(MadeEntry{role, to, h.id, kind, use, {}}); !recorded)
      return fail(std::move(recorded.error()));
    if (::renameat2(AT_FDCWD, h.path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      Error e = last_os_error();
      (void)forget(to);
      if (errno == EEXIST) continue;
      return fail(std::move(e).context(fmt::format("could not move finished file {} to {}", h.path.string(), to.string())));
    }
    (void)forget(h.path);
    (void)sync_folder(folder);
    return to;
  }
  return fail(fmt::format("no free file name in {}", folder.string()));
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
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

int remove_entry_at(int dir_fd, const std::string& name) {
  struct stat st{};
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

bool OwnedFiles::remove(const MadeEntry& e) {
  bool ours = true;
  auto shared = store_->held_by_other(owner_, e.id);
  if (shared && !*shared) {
    UniqueFd parent = open_parent(e.path);
    const std::string name = e.path.filename().string();
    EntryId id;
    unsigned mode = 0;
    const bool there = parent.get() >= 0 && read_identity(parent.get(), name.c_str(), 0, id, mode);
    if (there && !(kind_matches(e.kind, mode) && same_entry(e.id, id))) ours = false;
    if (there && ours) {
      if (e.kind == EntryKind::File) {
        (void)::unlinkat(parent.get(), name.c_str(), 0);
      } else {
        UniqueFd folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        EntryId held;
        if (folder.get() >= 0 && read_identity(folder.get(), "", AT_EMPTY_PATH, held, mode) && same_entry(e.id, held)) {
          if (e.kind == EntryKind::WorkFolder) remove_folder_content(folder.get());
          (void)::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);  // a Folder goes only when empty
        }
      }
    }
  }
  (void)forget(e.path);
  return ours;
}

std::vector<std::filesystem::path> OwnedFiles::remove_all(bool results) {
  std::vector<std::filesystem::path> left;
  auto all = entries();
  if (!all) return left;
  std::vector<MadeEntry> chosen;
  for (auto& e : *all)
    if (results || e.use == EntryUse::Work) chosen.push_back(std::move(e));
  // Files first, then folders from the innermost out, so a folder is empty when its turn comes.
  std::stable_sort(chosen.begin(), chosen.end(), [](const MadeEntry& a, const MadeEntry& b) {
    const bool af = a.kind == EntryKind::File, bf = b.kind == EntryKind::File;
    if (af != bf) return af;
    if (af) return false;
    return std::distance(a.path.begin(), a.path.end()) > std::distance(b.path.begin(), b.path.end());
  });
  for (const MadeEntry& e : chosen)
    if (!remove(e) && e.use == EntryUse::Result) left.push_back(e.path);
  return left;
}

Status OwnedFiles::forget_all() { return store_->drop_owner(owner_); }

Status OwnedFiles::put_value(const std::string& key, const std::string& value) {
  if (auto put = store_->put_value(owner_, role(key), value); !put)
    return fail(std::move(put.error()).context("could not record the download's state"));
  return {};
}

Status OwnedFiles::drop_value(const std::string& key) { return store_->drop_value(owner_, role(key)); }

Result<std::optional<std::string>> OwnedFiles::value(const std::string& key) const {
  return store_->value(owner_, role(key));
}

}  // namespace kolv::core
