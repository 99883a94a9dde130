/*
 * Keeps the download list in one SQLite table and turns its rows into records and back. Opening
 * goes through reading steps first (page check, table names, a trial load) and runs the schema
 * batch after they pass. Loading prepares its own statement and converts each row with column
 * readers that check the stored kind, while insert, update and delete each keep one prepared
 * statement that is bound, stepped once and reset per call. Failures travel back as results
 * carrying SQLite's message, which belongs to the connection, so it has to be read before another
 * call on that connection replaces it.
 */
#include "app/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kolv::app {

// AUTOINCREMENT keeps SQLite from giving a deleted row's id to a later row. IF NOT EXISTS leaves
// an existing table as it is, so a column added here does not appear in files that already have
// the table.
const char* const kSchemaSql =
    "PRAGMA journal_mode=WAL;\n"
    "             CREATE TABLE IF NOT EXISTS downloads (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                url TEXT NOT NULL,\n"
    "                dir TEXT NOT NULL,\n"
    "                file_name TEXT,\n"
    "                final_path TEXT,\n"
    "                size INTEGER,\n"
    "                downloaded INTEGER NOT NULL DEFAULT 0,\n"
    "                status TEXT NOT NULL,\n"
    "                error TEXT,\n"
    "                category TEXT NOT NULL,\n"
    "                added_at INTEGER NOT NULL,\n"
    "                finished_at INTEGER,\n"
    "                options TEXT NOT NULL DEFAULT '{}'\n"
    "             );";

// The order of the columns is a contract: row_to_record reads them by index and kColumnNames names
// them by the same index, so size is 5 and options is 12 in all three places.
const char* const kLoadSql =
    "SELECT id,url,dir,file_name,final_path,size,downloaded,status,error,category,added_at,finished_at,options\n"
    "             FROM downloads ORDER BY id";

// The placeholder numbers match the bind calls in insert(). The id is left out so that SQLite
// assigns it.
const char* const kInsertSql =
    "INSERT INTO downloads (url,dir,file_name,final_path,size,downloaded,status,error,category,added_at,finished_at,"
    "options)\n"
    "             VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)";

// The placeholders are numbered, so the id can be ?1 although it stands last in the text;
// persist_row binds by these numbers.
const char* const kPersistRowSql =
    "UPDATE downloads SET dir=?2,file_name=?3,final_path=?4,size=?5,downloaded=?6,status=?7,error=?8,\n"
    "             category=?9,finished_at=?10 WHERE id=?1";

const char* const kDeleteSql = "DELETE FROM downloads WHERE id=?1";

namespace {

// Indexed by the result column of kLoadSql and used for error texts.
constexpr const char* kColumnNames[] = {"id",       "url",    "dir",   "file_name", "final_path",
                                        "size",     "downloaded", "status", "error", "category",
                                        "added_at", "finished_at", "options"};

const char* kind_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// A text found in the size column reads "invalid column type Text at index: 5, name: size". `col`
// must be one of the thirteen columns of kLoadSql, because it also indexes kColumnNames.
Error column_kind_error(sqlite3_stmt* st, int col) {
  return Error(fmt::format("invalid column type {} at index: {}, name: {}", kind_name(sqlite3_column_type(st, col)),
                           col, kColumnNames[col]));
}

// A text stored in an INTEGER column stays text and would read as 0: check the kind first.
Result<std::int64_t> column_int(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return fail(column_kind_error(st, col));
  return static_cast<std::int64_t>(sqlite3_column_int64(st, col));
}

// NULL is a valid value here and gives an empty optional inside a successful result; a text, real
// or blob still fails through column_int.
Result<std::optional<std::int64_t>> column_opt_int(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto v = column_int(st, col);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

Result<std::string> column_text(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) != SQLITE_TEXT) return fail(column_kind_error(st, col));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  // The byte count is asked for after the text pointer, so it describes the UTF-8 form just
  // returned. Using it instead of a terminator keeps text with embedded zero bytes whole.
  int n = sqlite3_column_bytes(st, col);
  return std::string(p ? p : "", p ? static_cast<std::size_t>(n) : 0);
}

Result<std::optional<std::string>> column_opt_text(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::optional<std::string>{};
  auto v = column_text(st, col);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

// Sizes are unsigned in memory and signed in the file: the bits round-trip unchanged.
std::optional<std::uint64_t> as_unsigned(const std::optional<std::int64_t>& v) {
  // An absent value stays absent rather than becoming 0. A stored -1 comes back as
  // 18446744073709551615, the value that bind_opt_u64 writes as -1.
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// Column indices follow kLoadSql. The options column must at least be text; the fallback to
// default options at the end covers text that does not parse, not a column of the wrong kind.
Result<DownloadRecord> row_to_record(sqlite3_stmt* st) {
  DownloadRecord r;
  std::string options_text;
  KOLV_JSON_READ(options_text, column_text(st, 12));
  KOLV_JSON_READ(r.id, column_int(st, 0));
  KOLV_JSON_READ(r.url, column_text(st, 1));
  KOLV_JSON_READ(r.dir, column_text(st, 2));
  KOLV_JSON_READ(r.file_name, column_opt_text(st, 3));
  KOLV_JSON_READ(r.final_path, column_opt_text(st, 4));
  std::optional<std::int64_t> size;
  KOLV_JSON_READ(size, column_opt_int(st, 5));
  r.size = as_unsigned(size);
  std::int64_t downloaded = 0;
  KOLV_JSON_READ(downloaded, column_int(st, 6));
  r.downloaded = static_cast<std::uint64_t>(downloaded);
  std::string status;
  KOLV_JSON_READ(status, column_text(st, 7));
  r.status = parse_status(status);
  KOLV_JSON_READ(r.error, column_opt_text(st, 8));
  KOLV_JSON_READ(r.category, column_text(st, 9));
  KOLV_JSON_READ(r.added_at, column_int(st, 10));
  KOLV_JSON_READ(r.finished_at, column_opt_int(st, 11));
  // Options the program cannot read any more must not cost the user the download itself.
  auto options = read_options_text(options_text);
  r.options = options ? std::move(*options) : DownloadOptions{};
  return r;
}

int bind_text(sqlite3_stmt* st, int i, const std::string& s) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the string may be a temporary
  // that is gone before the statement is stepped.
  return sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int bind_opt_text(sqlite3_stmt* st, int i, const std::optional<std::string>& s) {
  return s ? bind_text(st, i, *s) : sqlite3_bind_null(st, i);
}

int bind_opt_int(sqlite3_stmt* st, int i, const std::optional<std::int64_t>& v) {
  return v ? sqlite3_bind_int64(st, i, *v) : sqlite3_bind_null(st, i);
}

// Values from 2^63 upwards are stored as negative integers; as_unsigned turns them back when the
// row is loaded.
int bind_opt_u64(sqlite3_stmt* st, int i, const std::optional<std::uint64_t>& v) {
  return v ? sqlite3_bind_int64(st, i, static_cast<std::int64_t>(*v)) : sqlite3_bind_null(st, i);
}

// Leaves a cached statement ready for its next use whatever happened.
struct StatementReset {
  // Borrowed: the statement belongs to one of the Database's cache slots, which must outlive this
  // guard.
  sqlite3_stmt* st;
  ~StatementReset() {
    // The reset ends the statement's run, also after a failed step, so it can be bound again and
    // holds no lock. Clearing the bindings drops the copied texts, so no value of one record can
    // reach the next call.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

}  // namespace

Result<Database> Database::open(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves all locking to the caller. With SQLITE_OPEN_URI a name that starts
  // with "file:" is read as a URI instead of a plain path.
  int rc = sqlite3_open_v2(file.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still hands out a connection that holds the message and has to be
    // closed. It is null when SQLite could not allocate one, and then the text comes from the code
    // alone. The message is taken before the close frees it.
    Error e(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_close_v2(raw);
    return fail(std::move(e));
  }
  // From here `db` owns the connection, so each early return below closes it; `raw` is just a
  // borrowed pointer.
  Database db(raw);
  sqlite3_extended_result_codes(raw, 1);
  // A lock held by another connection is waited for up to five seconds before a call fails as
  // busy.
  sqlite3_busy_timeout(raw, 5000);
  // Nothing is written to a file before it has read back whole: a damaged database stays exactly
  // as it was, and a damaged page is never handed out again as free space.
  if (auto whole = db.check_whole(); !whole) return fail(std::move(whole.error()));
  // The same for a file that is not this program's list, or a list the program cannot read
  // (columns missing, a value of the wrong kind): the schema batch below already writes (the
  // write-ahead log rewrites the header).
  auto table = db.holds_only_the_list();
  if (!table) return fail(std::move(table.error()));
  // A new file has no `downloads` table and kLoadSql would not even prepare, so the trial load
  // runs just for an existing list. Its rows are thrown away; whether it succeeds is what counts.
  if (*table) {
    if (auto rows = db.load(); !rows) return fail(std::move(rows.error()));
  }
  // sqlite3_exec runs both statements of the batch, whereas prepare() would compile just the
  // first.
  if (sqlite3_exec(raw, kSchemaSql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db.last_error());
  // A commit of the list is in the write-ahead log once it returns, which a kill of the program
  // cannot take back; syncing the log at each one would cost a small download several syncs. The
  // record of downloaded files shares the log and syncs it at its own commits, the list's with it.
  if (sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(db.last_error());
  return db;
}

Status Database::check_whole() {
  auto st = prepare("PRAGMA quick_check");
  if (!st) return std::unexpected(std::move(st.error()));
  const int rc = sqlite3_step(st->get());
  if (rc != SQLITE_ROW) return fail(last_error());
  // The text belongs to the statement, and the views below point into it. They stay valid because
  // the statement is not stepped again and the error gets its own string copy.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st->get(), 0));
  const std::string_view first = text ? text : "";
  if (first == "ok") return {};
  // The report starts with a heading line ("*** in database main ***"); the first finding follows.
  std::string_view finding = first;
  // A report of "*** in database main ***\nPage 3: x\nPage 4: y" is cut to "Page 3: x". If nothing
  // follows the heading, the whole first row becomes the error text.
  if (finding.starts_with("***")) {
    const auto line_end = finding.find('\n');
    finding = line_end == std::string_view::npos ? std::string_view() : finding.substr(line_end + 1);
  }
  finding = finding.substr(0, finding.find('\n'));
  Error e(std::string(finding.empty() ? first : finding));
  return fail(std::move(e).context("database disk image is malformed"));
}

// False means a file without the list, such as a newly created one. The loop goes on after finding
// `downloads`, because a foreign table may sort behind it.
Result<bool> Database::holds_only_the_list() {
  auto st = prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  if (!st) return std::unexpected(std::move(st.error()));
  bool list = false;
  for (;;) {
    const int rc = sqlite3_step(st->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(last_error());
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st->get(), 0));
    const std::string_view name = text ? text : "";
    // SQLite's own tables (the AUTOINCREMENT counter among them) come with any file.
    if (name.starts_with("sqlite_")) continue;
    if (name == "downloads") {
      list = true;
      continue;
    }
    if (std::find(std::begin(kCompanionTables), std::end(kCompanionTables), name) !=
        std::end(kCompanionTables))
      continue;
    // Another program's file: creating the list in it would change what that program keeps.
    return fail(Error(fmt::format("the file holds a table that is not part of the download list: {}", name)));
  }
  return list;
}

// The v2 close tolerates statements that are still open and delays the real close until they are
// finalised.
void Database::CloseConnection::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void Database::FinalizeStatement::operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }

// Statements belong to the connection, not to this object, so the cached ones stay usable after
// moving along with it.
Database::Database(Database&& o) noexcept = default;

// Written out because a memberwise move would replace db_ first and close the old connection while
// its cached statements still exist.
Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    // Statements go before the connection they belong to.
    insert_.reset();
    persist_.reset();
    delete_.reset();
    db_ = std::move(o.db_);
    insert_ = std::move(o.insert_);
    persist_ = std::move(o.persist_);
    delete_ = std::move(o.delete_);
  }
  return *this;
}

Database::~Database() = default;

Error Database::last_error() const { return Error(sqlite3_errmsg(db_.get())); }

// The persistent flag tells SQLite that the statement may be kept and reused for long. Only the
// first statement in `sql` is compiled.
Result<Database::Statement> Database::prepare(const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return fail(last_error());
  }
  return Statement(st);
}

// The text is looked at just when the slot is empty, so a slot must always be used with the same
// SQL. A failed prepare leaves the slot empty and the next call tries again. The returned pointer
// is borrowed from the slot.
Result<sqlite3_stmt*> Database::cached(Statement& slot, const char* sql) {
  if (!slot) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    slot = std::move(*st);
  }
  return slot.get();
}

Result<std::vector<DownloadRecord>> Database::load() {
  auto st = prepare(kLoadSql);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<DownloadRecord> rows;
  for (;;) {
    // Each step invalidates the previous row's column memory; row_to_record has copied the values
    // out by then.
    int rc = sqlite3_step(st->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(last_error());
    auto r = row_to_record(st->get());
    if (!r) return std::unexpected(std::move(r.error()));
    rows.push_back(std::move(*r));
  }
  return rows;
}

Result<std::int64_t> Database::insert(const DownloadRecord& r) {
  auto cached_st = cached(insert_, kInsertSql);
  if (!cached_st) return std::unexpected(std::move(cached_st.error()));
  sqlite3_stmt* st = *cached_st;
  StatementReset reset{st};
  std::string options = options_json_text(r.options);
  int rc = SQLITE_OK;
  // Keeps the first failing code, so a later successful bind cannot hide it and one check after
  // the list is enough.
  auto bind = [&](int code) {
    if (rc == SQLITE_OK) rc = code;
  };
  bind(bind_text(st, 1, r.url));
  bind(bind_text(st, 2, r.dir));
  bind(bind_opt_text(st, 3, r.file_name));
  bind(bind_opt_text(st, 4, r.final_path));
  bind(bind_opt_u64(st, 5, r.size));
  bind(sqlite3_bind_int64(st, 6, static_cast<std::int64_t>(r.downloaded)));
  bind(bind_text(st, 7, status_name(r.status)));
  bind(bind_opt_text(st, 8, r.error));
  bind(bind_text(st, 9, r.category));
  bind(sqlite3_bind_int64(st, 10, r.added_at));
  bind(bind_opt_int(st, 11, r.finished_at));
  bind(bind_text(st, 12, options));
  if (rc != SQLITE_OK) return fail(last_error());
  if (sqlite3_step(st) != SQLITE_DONE) return fail(last_error());
  // The rowid is the connection's latest insert, so no other insert may run on this connection
  // between the step and this read.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_.get()));
}

// An id without a row is not an error: the update matches nothing and the step still reports done.
Status Database::persist_row(const DownloadRecord& r) {
  auto cached_st = cached(persist_, kPersistRowSql);
  if (!cached_st) return std::unexpected(std::move(cached_st.error()));
  sqlite3_stmt* st = *cached_st;
  StatementReset reset{st};
  int rc = SQLITE_OK;
  auto bind = [&](int code) {
    if (rc == SQLITE_OK) rc = code;
  };
  bind(sqlite3_bind_int64(st, 1, r.id));
  bind(bind_text(st, 2, r.dir));
  bind(bind_opt_text(st, 3, r.file_name));
  bind(bind_opt_text(st, 4, r.final_path));
  bind(bind_opt_u64(st, 5, r.size));
  bind(sqlite3_bind_int64(st, 6, static_cast<std::int64_t>(r.downloaded)));
  bind(bind_text(st, 7, status_name(r.status)));
  bind(bind_opt_text(st, 8, r.error));
  bind(bind_text(st, 9, r.category));
  bind(bind_opt_int(st, 10, r.finished_at));
  if (rc != SQLITE_OK) return fail(last_error());
  if (sqlite3_step(st) != SQLITE_DONE) return fail(last_error());
  return {};
}

// Like persist_row, succeeds when no row has this id.
Status Database::delete_row(std::int64_t id) {
  auto cached_st = cached(delete_, kDeleteSql);
  if (!cached_st) return std::unexpected(std::move(cached_st.error()));
  sqlite3_stmt* st = *cached_st;
  StatementReset reset{st};
  if (sqlite3_bind_int64(st, 1, id) != SQLITE_OK) return fail(last_error());
  if (sqlite3_step(st) != SQLITE_DONE) return fail(last_error());
  return {};
}

}  // namespace kolv::app
