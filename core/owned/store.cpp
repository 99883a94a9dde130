// The record store: the "made" and "made_values" tables in SQLite.
#include "core/owned.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "core/owned/internal.hpp"

namespace kolv::core {

namespace fs = std::filesystem;
using namespace owned_detail;

namespace {

// The key (download, path) lets a path have one row per download, pending or confirmed, so writing
// it again replaces it. Paths are blobs because a file name may hold any bytes; blobs also compare
// byte by byte, which the range in below() relies on. IF NOT EXISTS lets this run at every
// opening.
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

// made_by_inode serves held_by_other(). made_by_tag leaves out untagged rows, and SQLite can use
// such a partial index only when a query's own terms rule those rows out: hence the tag<>'' in
// tagged().
constexpr const char* kMadeIndexes =
    "CREATE INDEX IF NOT EXISTS made_by_inode ON made (ino);\n"
    "CREATE INDEX IF NOT EXISTS made_by_tag ON made (tag) WHERE tag <> '';";

// entry_from_row() reads these by position, so the order here and the offsets there must change
// together. The pending column is not among them: a reader that cares filters on it in its WHERE
// clause.
constexpr const char* kEntryColumns = "path,role,kind,result,dev,ino,born,gen,tag,fs,size,mtime";

}  // namespace

// The connection is opened without SQLite's own mutex, so m must be held around its use once the
// store is shared. The mutex is recursive because a Batch keeps it locked while the same thread
// calls add(), drop() and the like, which lock it again.
struct MadeStore::Impl {
  std::recursive_mutex m;
  sqlite3* db = nullptr;
  // How many Batch objects are alive, nested ones included; guarded by m. Only the step from 0 to
  // 1 begins a transaction.
  int batch_depth = 0;
  ~Impl() {
    // A failed sqlite3_open_v2 may still hand back a handle, which has to be closed too; it is
    // null only when SQLite could not allocate one.
    if (db) sqlite3_close_v2(db);
  }
  // SQLite keeps the message of the latest call only, so this has to be read before anything else
  // runs on the connection, a ROLLBACK included.
  Error error() const { return Error(sqlite3_errmsg(db)); }

  // One statement, prepared for one use and finalised after it.
  struct Stmt {
    sqlite3_stmt* st = nullptr;
    // Finalising null does nothing, so a statement whose preparation failed needs no special case.
    ~Stmt() { sqlite3_finalize(st); }
  };
  // The statement is held by pointer, so its handle has one owner and is finalised once. SQLite
  // keeps its own copy of the text, so callers may pass the c_str() of a temporary string.
  Result<std::unique_ptr<Stmt>> prepare(const char* sql) {
    auto s = std::make_unique<Stmt>();
    if (sqlite3_prepare_v2(db, sql, -1, &s->st, nullptr) != SQLITE_OK) return fail(error());
    return s;
  }
  // One step carries an INSERT or DELETE through to its end. A row coming back counts as success
  // too and is not read.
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
    // Under a SyncOnce this thread's request for a full sync is only noted in owed, and the write
    // goes on as an ordinary one. Other threads' requests are still met at once.
    if (full && deferring == std::this_thread::get_id()) {
      owed = true;
      full = false;
    }
    if (batch_depth == 0 && full != synced) {
      (void)exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
      synced = full;
    }
  }
  // The level last asked for. It starts as true because open() sets synchronous=FULL.
  bool synced = true;
  // The thread whose synced writes wait for one sync (SyncOnce), and whether it wrote one since.
  std::thread::id deferring{};
  bool owed = false;
};

namespace {

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the path need not outlive the call. An empty
// path still has a non-null data(), so it is bound as an empty blob and not as NULL, which the
// column refuses.
int bind_path(sqlite3_stmt* st, int i, const fs::path& p) {
  const std::string& s = p.native();
  return sqlite3_bind_blob64(st, i, s.data(), s.size(), SQLITE_TRANSIENT);
}

int bind_text(sqlite3_stmt* st, int i, const std::string& s) {
  return sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// SQLite returns a null pointer for an empty blob as well as for NULL; both become an empty
// string. The length is asked for after the pointer, and taking it from SQLite keeps any zero
// bytes inside the value.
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
  // insert_entry() stores the enum's number, so these numbers must stay those of EntryKind, and
  // work_folder_around() has the 1 in its SQL. A number not listed reads as a plain file.
  e.kind = kind == 1   ? EntryKind::WorkFolder
           : kind == 2 ? EntryKind::Folder
           : kind == 3 ? EntryKind::Link
                       : EntryKind::File;
  e.use = sqlite3_column_int(st, first + 3) != 0 ? EntryUse::Result : EntryUse::Work;
  // SQLite has signed 64-bit integers only, so the unsigned fields are stored by their bits: a
  // value with all 64 bits set is kept as -1 and comes back unchanged through the cast.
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

// Brings the table up to the present columns by name, so it can run at every opening: a table just
// made from kMadeSchema gets all four, one already brought up gets none. A failed ALTER rolls back
// those added before it.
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
    // Column 1 of table_info is the column's name. The block around the statement finalises it
    // before the table is altered.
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
// Defined here because destroying the store needs the full type Impl, which only this file has.
MadeStore::~MadeStore() = default;

// The order matters: the journal mode and the base table come first, then add_columns(), which
// expects the table to exist. An early return destroys impl, which closes the connection.
Result<std::shared_ptr<MadeStore>> MadeStore::open(const fs::path& db_file) {
  auto impl = std::make_unique<Impl>();
  const int rc = sqlite3_open_v2(db_file.c_str(), &impl->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // With no handle there is no connection to ask for a message, so the text then comes from the
  // code alone.
  if (rc != SQLITE_OK) {
    Error e(impl->db ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc));
    return fail(std::move(e).context("could not open the record of downloaded files"));
  }
  sqlite3_extended_result_codes(impl->db, 1);
  // Waits up to 5000 ms for a lock held by another connection before a call fails as busy; this is
  // what makes BEGIN IMMEDIATE wait.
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

// Each call makes a database of its own, gone once the last pointer to the store is. It has the
// same tables and columns as a file, but a failure throws where open() returns an error.
std::shared_ptr<MadeStore> MadeStore::in_memory() {
  auto impl = std::make_unique<Impl>();
  if (sqlite3_open_v2(":memory:", &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK ||
      sqlite3_exec(impl->db, kMadeSchema, nullptr, nullptr, nullptr) != SQLITE_OK || !add_columns(*impl))
    throw std::runtime_error("could not make an in-memory record");
  return std::shared_ptr<MadeStore>(new MadeStore(std::move(impl)));
}

// Keeps the store locked until the batch is destroyed, so other threads wait and the batch must
// end on the thread that began it. A nested batch only raises the count: its writes join the outer
// transaction and its durable argument has no effect. The sync level is set before BEGIN, as it
// cannot change afterwards.
MadeStore::Batch::Batch(MadeStore& store, bool durable) : store_(store) {
  store_.impl_->m.lock();
  if (store_.impl_->batch_depth == 0) {
    store_.impl_->durability(durable);
    open_ = static_cast<bool>(store_.impl_->exec("BEGIN IMMEDIATE"));
  }
  ++store_.impl_->batch_depth;
}

// Leaving the scope commits: an early return keeps the writes made so far and does not undo them.
// The commit comes before the count goes down, as commit() acts only at a depth of 1.
MadeStore::Batch::~Batch() {
  (void)commit();
  --store_.impl_->batch_depth;
  store_.impl_->m.unlock();
}

Status MadeStore::Batch::commit() {
  // For a nested batch success means only that there was nothing to do here: its writes are
  // settled by the outermost commit. The outer batch cannot commit either while an inner one is
  // alive.
  if (!open_ || store_.impl_->batch_depth != 1) return {};
  // Cleared before the attempt, so the destructor does not try a second time, whether the commit
  // works or fails.
  open_ = false;
  // A failed COMMIT can leave the transaction open, and the next BEGIN would then be refused; the
  // rollback ends it. The error was taken before that, so the caller gets the commit's own
  // message.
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

// Ends the deferral and pays for it with one sync, if a synced write was put off at all. A second
// call, such as the destructor's after an explicit one, does nothing.
Status MadeStore::SyncOnce::commit() {
  if (!open_) return {};
  open_ = false;
  Impl& impl = *store_.impl_;
  std::lock_guard g(impl.m);
  // Must come before the Batch below: while this thread is still marked as deferring, durability()
  // would put off that batch's sync as well.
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

// Shared by add() and add_pending(). REPLACE removes the old row of the same download and path, so
// a pending entry becomes confirmed by being written again with pending 0, and the other way
// round. The new row normally gets a new rowid and so moves to the end of the lists ordered by
// rowid.
Status insert_entry(MadeStore::Impl& impl, std::int64_t owner, const MadeEntry& e, bool pending) {
  auto s = impl.prepare(
      "INSERT OR REPLACE INTO made "
      "(download,path,role,kind,result,dev,ino,born,gen,tag,fs,size,mtime,pending) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
  if (!s) return fail(std::move(s.error()));
  sqlite3_stmt* st = (*s)->st;
  int rc = sqlite3_bind_int64(st, 1, owner);
  // Each bind runs only if those before it worked, so the message read at the end still belongs to
  // the one that failed.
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

// Entries come in the order they were written, and none at all is an empty list, not an error. A
// failure midway gives up the whole list, so a caller cannot take part of it for all.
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

// entries(), tagged(), below() and work_folder_around() leave pending rows out, while
// held_by_other(), held_by_others(), has_owner() and owners() count them. settle() goes through
// those still pending and confirms or drops them.
Status MadeStore::add_pending(std::int64_t owner, const MadeEntry& e, bool durable) {
  std::lock_guard g(impl_->m);
  impl_->durability(durable);
  return insert_entry(*impl_, owner, e, true);
}

// The row has the same key as the pending one and takes its place, so all fields come from e and
// nothing of the pending row is kept.
Status MadeStore::confirm(std::int64_t owner, const MadeEntry& e) {
  return add(owner, e);
}

Result<std::vector<MadeEntry>> MadeStore::pending(std::int64_t owner) {
  std::lock_guard g(impl_->m);
  return select_entries(*impl_, owner, true);
}

// Removes the row only, pending or confirmed, and leaves the disk alone. The path must match byte
// for byte; if no row does, that is still a success.
Status MadeStore::drop(std::int64_t owner, const fs::path& path) {
  std::lock_guard g(impl_->m);
  impl_->durability(false);
  auto s = impl_->prepare("DELETE FROM made WHERE download=?1 AND path=?2");
  if (!s) return fail(std::move(s.error()));
  if (sqlite3_bind_int64((*s)->st, 1, owner) != SQLITE_OK || bind_path((*s)->st, 2, path) != SQLITE_OK)
    return fail(impl_->error());
  return impl_->run(**s);
}

// Both tables are cleared in one transaction, so a kill in between cannot leave a download's
// values without its entries.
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

// An empty tag finds nothing, so untagged entries are not taken for one group. Column 0 is the
// download, hence the entry starts at column 1.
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
  // For "/d/a" the range runs from "/d/a/" to "/d/a0": "/d/a/x" is inside, while "/d/a.txt" sorts
  // before it and "/d/ab" after it. The folder itself is not included. It must come without a
  // slash at its end, or the range would start at "/d/a//".
  const fs::path from(base + "/"), to(base + "0");
  std::vector<MadeEntry> out;
  // First the owner's entries, then those of any download with the tag. An entry that is both is
  // listed twice.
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

// The query only narrows the rows by inode number, which different file systems can share;
// recorded_at() then decides for each row. Rows of the owner itself do not count.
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

// Gives candidates, not proof: besides rows of this file system it returns those with fs 0, whose
// file system was not known when they were written.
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
  // Parameter 3 differs from parameter 2 only for a FUSE drive known by its volume; otherwise it
  // repeats it and adds no rows. Parameter 4 turns on the fs>0 term for other file systems known
  // by volume. That term compares the signed number, so values with the top bit set, stored as
  // negative, do not match it.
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
  // SELECT EXISTS gives exactly one row even over empty tables, so anything but a row is an error.
  if (sqlite3_step((*s)->st) != SQLITE_ROW) return fail(impl_->error());
  return sqlite3_column_int((*s)->st, 0) != 0;
}

Result<std::vector<std::int64_t>> MadeStore::owners() {
  std::lock_guard g(impl_->m);
  // UNION removes duplicates: a download with entries and values is listed once. The result is in
  // ascending order.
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
  // No row means the key was never put or was dropped. A value stored as an empty string comes
  // back as an optional holding "", so the two can be told apart.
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

// Looks for another download's confirmed work folder that is dir or lies above it, by path first
// and then by identity. The rows are copied under the lock, which is let go before the disk is
// looked at, so a slow drive does not hold up other users of the store.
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
    // Compares whole path components: "/d/a" is found around "/d/a/x" and around itself, but not
    // around "/d/ab".
    const auto [end, rest] = std::mismatch(e.path.begin(), e.path.end(), abs.begin(), abs.end());
    if (end == e.path.end()) return std::optional<fs::path>(e.path);
  }
  // The same folders reached another way (a link, another mount of the disk): known by identity
  // where inode numbers last.
  for (fs::path at = abs;; at = at.parent_path()) {
    // The answer is the path in the record, which may differ from the one the climb came by.
    if (const auto id = identity_led_to(at))
      for (const MadeEntry& e : folders)
        if (numbers_last(e.id) && same_entry(e.id, *id)) return std::optional<fs::path>(e.path);
    // Tested after the look, so the root is checked too: "/d/a" tries "/d/a", "/d" and "/". The
    // parent of the root is the root, so without this the loop would not end.
    if (!at.has_relative_path()) break;
  }
  return std::optional<fs::path>{};
}

}  // namespace kolv::core
