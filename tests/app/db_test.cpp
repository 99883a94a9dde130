/*
 * Tests the download database against real SQLite files, each test in a temporary folder of its
 * own. Records go in through insert and persist_row and are compared with what load returns, often
 * after the file was closed and opened again. Damaged or foreign files are prepared through a
 * second, raw connection, and byte comparisons of the file show whether a failed open wrote to it.
 * Further tests cover a killed process, a table dropped by another program and the handover of a
 * connection by move.
 */
#include "app/db.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace kolv::app {
namespace {

namespace fs = std::filesystem;

// Runs SQL on a database file through a connection of its own, as another program would.
void exec_raw(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // ASSERT leaves only this helper, not the test that called it: after a failed open the caller
  // runs on without its SQL having been executed.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  // Runs all statements of the text in turn and stops at the first that fails, so a table and its
  // rows can be passed as one string.
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
  sqlite3_free(err);
  sqlite3_close(db);
}

// First column of the first row as text; no row and a NULL both give an empty string. EXPECT is
// used because ASSERT cannot return from a function with a result. If the prepare fails, the
// statement stays null, which step rejects and finalize accepts.
std::string query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

// A file that cannot be opened reads as an empty string, so two failed reads would compare equal.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A valid record with file_name, final_path, size, error and finished_at left unset. Tests change
// single fields from here, and the options are deliberately not the defaults, so a lost options
// column shows up in a comparison.
DownloadRecord new_record(const std::string& url) {
  DownloadRecord r;
  r.url = url;
  r.dir = "/downloads";
  r.status = DownloadStatus::Queued;
  r.category = "video";
  r.added_at = 1700000000;
  r.options.connections = 4;
  r.options.headers = {{"X-A", "1"}};
  return r;
}

TEST(DatabaseStatements, ExactTexts) {
  EXPECT_EQ(std::strlen(kSchemaSql), 603u);
  EXPECT_EQ(std::strlen(kLoadSql), 145u);
  EXPECT_EQ(std::strlen(kInsertSql), 180u);
  EXPECT_EQ(std::strlen(kPersistRowSql), 149u);
  EXPECT_EQ(std::strlen(kDeleteSql), 33u);
  EXPECT_TRUE(std::string_view(kSchemaSql).starts_with("PRAGMA journal_mode=WAL;\n             CREATE TABLE"));
  EXPECT_TRUE(std::string_view(kLoadSql).ends_with("\n             FROM downloads ORDER BY id"));
}

TEST(Database, FreshFileHasSchemaWalAndNoRows) {
  test::TempDir dir;
  fs::path file = dir.path() / kDatabaseFileName;
  auto db = Database::open(file);
  ASSERT_TRUE(db.has_value()) << chain_text(db.error());
  EXPECT_TRUE(fs::exists(file));
  auto rows = db->load();
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());

  EXPECT_EQ(query_text(db->handle(), "PRAGMA journal_mode"), "wal");
  std::string schema = query_text(db->handle(), "SELECT sql FROM sqlite_master WHERE name='downloads'");
  std::string expected = kSchemaSql;
  expected = expected.substr(expected.find("CREATE TABLE"));
  expected.replace(expected.find("IF NOT EXISTS "), std::strlen("IF NOT EXISTS "), "");
  expected.pop_back();  // the final ";"
  EXPECT_EQ(schema, expected);
  EXPECT_NE(schema.find("                options TEXT NOT NULL DEFAULT '{}'\n             )"), std::string::npos);
}

TEST(Database, RoundTripAndReopen) {
  test::TempDir dir;
  fs::path file = dir.path() / kDatabaseFileName;
  DownloadRecord a = new_record("https://example.test/a.mp4");
  DownloadRecord b = new_record("magnet:?xt=urn:btih:abc");
  b.category = "torrent";
  b.status = DownloadStatus::Paused;
  b.file_name = "b";
  // Throws away the connections and headers set by new_record, so this row tests a file selection
  // and a flag on top of plain defaults.
  b.options = DownloadOptions{};
  b.options.files = std::vector<std::uint64_t>{1, 3};
  b.options.force_site = true;
  {
    // The inner block ends the life of this connection before the file is opened again, so the
    // rows compared below come from the file and not from a connection still open.
    auto db = Database::open(file);
    ASSERT_TRUE(db.has_value());
    auto id_a = db->insert(a);
    auto id_b = db->insert(b);
    ASSERT_TRUE(id_a.has_value() && id_b.has_value());
    EXPECT_EQ(*id_a, 1);
    EXPECT_EQ(*id_b, 2);
    // The id is known only from the result of insert; it is copied into the records because the
    // comparison after the reopen covers the whole record.
    a.id = *id_a;
    b.id = *id_b;
  }
  auto db = Database::open(file);
  ASSERT_TRUE(db.has_value());
  auto rows = db->load();
  ASSERT_TRUE(rows.has_value()) << chain_text(rows.error());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], a);
  EXPECT_EQ((*rows)[1], b);
}

// A change of the list is kept once it returns, though its log is not synced at once: a kill of
// the program right after it loses nothing.
TEST(Database, ChangesOutliveAKillOfTheProgram) {
  test::TempDir dir;
  fs::path file = dir.path() / kDatabaseFileName;
  DownloadRecord a = new_record("https://example.test/a.mp4");
  a.status = DownloadStatus::Completed;
  a.final_path = "/home/me/a.mp4";
  // The fork comes before any database is opened here, because an SQLite connection must not be
  // carried into a child process. The child opens its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = Database::open(file);
    // _exit skips destructors and exit handlers, so the child neither removes the temporary folder
    // nor runs the test program's shutdown. The codes 2, 3 and 4 tell which step failed.
    if (!db) ::_exit(2);
    auto id = db->insert(new_record("https://example.test/a.mp4"));
    if (!id) ::_exit(3);
    a.id = *id;
    if (!db->persist_row(a)) ::_exit(4);
    ::kill(::getpid(), SIGKILL);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  // Death by SIGKILL proves that the child got through all its steps and that its connection was
  // never closed in order. On Linux an early exit with code 3 would be printed here as 768, the
  // code shifted left by eight bits.
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << "the child ended with " << wstatus;
  auto db = Database::open(file);
  ASSERT_TRUE(db.has_value()) << chain_text(db.error());
  auto rows = db->load();
  ASSERT_TRUE(rows.has_value()) << chain_text(rows.error());
  ASSERT_EQ(rows->size(), 1u);
  // The insert wrote Queued, so Completed shows that the second change, made by persist_row,
  // survived as well.
  EXPECT_EQ((*rows)[0].status, DownloadStatus::Completed);
  EXPECT_EQ((*rows)[0].final_path, a.final_path);
}

TEST(Database, PersistRowKeepsUrlAddedAtAndOptions) {
  test::TempDir dir;
  auto db = Database::open(dir.path() / kDatabaseFileName);
  ASSERT_TRUE(db.has_value());
  DownloadRecord r = new_record("https://example.test/a.mp4");
  auto id = db->insert(r);
  ASSERT_TRUE(id.has_value());
  DownloadRecord changed = r;
  changed.id = *id;
  // This field and the next two are changed on purpose although the update must not store them;
  // the expected record below takes them from the original.
  changed.url = "https://elsewhere.test/";
  changed.added_at = 1;
  changed.options = DownloadOptions{};
  changed.dir = "/other";
  changed.file_name = "a.mp4";
  changed.final_path = "/other/a.mp4";
  changed.size = std::numeric_limits<std::uint64_t>::max();  // every bit survives the signed column
  // Only the top bit is set, which as a signed 64-bit number is the smallest value there is, while
  // the size above, all bits set, is -1. Both would go wrong if the conversion clamped or refused
  // values above the signed range.
  changed.downloaded = std::uint64_t{1} << 63;
  changed.status = DownloadStatus::Completed;
  changed.error = "kept";
  changed.category = "music";
  changed.finished_at = 1700000100;
  ASSERT_TRUE(db->persist_row(changed).has_value());
  auto rows = db->load();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  // Starts from the changed record and puts back only the three fields that persist_row leaves
  // alone, so a field missing from the update fails the comparison, and so does one too many.
  DownloadRecord want = changed;
  want.url = r.url;
  want.added_at = r.added_at;
  want.options = r.options;
  EXPECT_EQ((*rows)[0], want);

  // Back to none: NULLs are written, not left as they were.
  changed.file_name.reset();
  changed.final_path.reset();
  changed.size.reset();
  changed.error.reset();
  changed.finished_at.reset();
  ASSERT_TRUE(db->persist_row(changed).has_value());
  rows = db->load();
  ASSERT_TRUE(rows.has_value());
  // Each optional is tested for presence, not for its value: a size stored as 0 instead of NULL
  // would fail here.
  EXPECT_FALSE((*rows)[0].file_name || (*rows)[0].final_path || (*rows)[0].size || (*rows)[0].error ||
               (*rows)[0].finished_at);

  // A row that no longer exists is simply not there to update.
  changed.id = 99;
  EXPECT_TRUE(db->persist_row(changed).has_value());
}

// Depends on AUTOINCREMENT in the schema. The table is empty again after the delete, and a plain
// INTEGER PRIMARY KEY would then hand out 1 a second time; with it the next id is 2. A stale id
// therefore cannot come to mean another download.
TEST(Database, DeletedIdsAreNeverReused) {
  test::TempDir dir;
  auto db = Database::open(dir.path() / kDatabaseFileName);
  ASSERT_TRUE(db.has_value());
  auto first = db->insert(new_record("https://example.test/1"));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(db->delete_row(*first).has_value());
  auto second = db->insert(new_record("https://example.test/2"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 2);
  auto rows = db->load();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, 2);
}

TEST(Database, OddRowsLoadLeniently) {
  test::TempDir dir;
  fs::path file = dir.path() / kDatabaseFileName;
  // Creates the file with the real schema and closes it at once, as the temporary result dies at
  // the end of the statement.
  ASSERT_TRUE(Database::open(file).has_value());
  // Each case is one row. "paused" in lower case and "Running" both load as Paused. Options that
  // are not JSON, have text after the object, hold a string where a number belongs, or come as an
  // array are replaced by the defaults as a whole, while the row itself stays in the list.
  struct Case {
    const char* status;
    const char* options;
    DownloadStatus want_status;
    bool default_options;
  } cases[] = {
      {"paused", R"({"connections":2})", DownloadStatus::Paused, false},
      {"Running", "{}", DownloadStatus::Paused, true},
      {"Queued", "not json", DownloadStatus::Queued, true},
      {"Failed", R"({"connections":"2"})", DownloadStatus::Failed, true},
      {"Completed", R"({"connections":2} trailing)", DownloadStatus::Completed, true},
      {"Downloading", R"([2,null,null,null,null,[],null,null,null,null,false,7])", DownloadStatus::Downloading, true},
  };
  for (const auto& c : cases)
    exec_raw(file, std::string("INSERT INTO downloads (url,dir,status,category,added_at,options) VALUES "
                               "('u','d','") +
                       c.status + "','other',5,'" + c.options + "')");
  auto db = Database::open(file);
  ASSERT_TRUE(db.has_value());
  auto rows = db->load();
  ASSERT_TRUE(rows.has_value()) << chain_text(rows.error());
  ASSERT_EQ(rows->size(), std::size(cases));
  // Rows come back ordered by id, which is the order of insertion, so row i belongs to case i.
  for (std::size_t i = 0; i < rows->size(); ++i) {
    SCOPED_TRACE(cases[i].options);
    EXPECT_EQ((*rows)[i].status, cases[i].want_status);
    EXPECT_EQ((*rows)[i].downloaded, 0u);  // the column default
    if (cases[i].default_options)
      EXPECT_EQ((*rows)[i].options, DownloadOptions{});
    else
      EXPECT_EQ((*rows)[i].options.connections, 2u);
  }
}

// A column of the wrong kind fails the whole load instead of reading as 0.
TEST(Database, WrongColumnKindFailsTheLoad) {
  // The index in a message counts the loaded columns from 0, with id as 0: url is 1, size 5,
  // downloaded 6 and options 12. final_path and error are not in the value list and stay NULL. The
  // fourth case holds two odd values, text in finished_at and NULL in options, and expects the
  // message about options.
  struct Case {
    const char* values;  // url,dir,file_name,size,downloaded,status,category,added_at,finished_at,options
    const char* message;
  } cases[] = {
      {"'u','d',NULL,NULL,'abc','Paused','other',5,NULL,'{}'", "invalid column type Text at index: 6, name: downloaded"},
      {"'u','d',NULL,1.5,0,'Paused','other',5,NULL,'{}'", "invalid column type Real at index: 5, name: size"},
      {"'u','d',NULL,NULL,0,'Paused','other','later',NULL,'{}'",
       "invalid column type Text at index: 10, name: added_at"},
      {"'u','d',NULL,NULL,0,'Paused','other',5,'x',NULL", "invalid column type Null at index: 12, name: options"},
      {"X'00','d',NULL,NULL,0,'Paused','other',5,NULL,'{}'", "invalid column type Blob at index: 1, name: url"},
      {"'u','d',7,NULL,0,'Paused','other',5,NULL,'{}'", "invalid column type Integer at index: 3, name: file_name"},
      {"'u','d',NULL,NULL,NULL,'Paused','other',5,NULL,'{}'", "invalid column type Null at index: 6, name: downloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    test::TempDir dir;
    fs::path file = dir.path() / kDatabaseFileName;
    // A table made by hand without the constraints, so each odd value can be stored; the schema
    // batch leaves an existing table alone.
    exec_raw(file,
             "CREATE TABLE downloads (id INTEGER PRIMARY KEY AUTOINCREMENT, url, dir, file_name, final_path, "
             "size, downloaded, status, error, category, added_at, finished_at, options)");
    exec_raw(file, std::string("INSERT INTO downloads (url,dir,file_name,size,downloaded,status,category,added_at,"
                               "finished_at,options) VALUES (") +
                       c.values + ")");
    // Taken after the raw connection has closed, so the whole table is in the main file by now.
    const std::string before = read_bytes(file);
    auto db = Database::open(file);
    // The failure already comes from open, without a call of load: a list that cannot be read
    // gives no usable database.
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(outer_text(db.error()), c.message);
    EXPECT_EQ(read_bytes(file), before) << "a list that does not load is left as it was";
  }
}

TEST(Database, TextInIntegerColumnOfTheRealSchemaFailsTheLoad) {
  test::TempDir dir;
  fs::path file = dir.path() / kDatabaseFileName;
  ASSERT_TRUE(Database::open(file).has_value());
  // The real column has INTEGER affinity, which would turn the text '12' into the number 12. '12x'
  // is not a number, so SQLite stores it as text and the kind check has something to find.
  exec_raw(file,
           "INSERT INTO downloads (url,dir,downloaded,status,category,added_at) VALUES ('u','d','12x','Paused','o',5)");
  auto db = Database::open(file);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(outer_text(db.error()), "invalid column type Text at index: 6, name: downloaded");
}

// A file whose list has another shape fails before anything is written: not a byte of it changes
// (the write-ahead-log switch alone would rewrite the header).
TEST(Database, AListOfAnotherShapeIsNotWritten) {
  // The first table lacks most columns; the second lacks only options and holds a row, so a single
  // missing column is enough to refuse the file.
  const char* const shapes[] = {
      "CREATE TABLE downloads (id INTEGER PRIMARY KEY, url TEXT, dir TEXT)",
      "CREATE TABLE downloads (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, dir TEXT NOT NULL, "
      "file_name TEXT, final_path TEXT, size INTEGER, downloaded INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL, "
      "error TEXT, category TEXT NOT NULL, added_at INTEGER NOT NULL, finished_at INTEGER); "
      "INSERT INTO downloads (url,dir,status,category,added_at) VALUES ('u','d','Paused','o',5)",
  };
  for (const char* shape : shapes) {
    SCOPED_TRACE(shape);
    test::TempDir dir;
    const fs::path file = dir.path() / kDatabaseFileName;
    exec_raw(file, shape);
    const std::string before = read_bytes(file);
    // Guards the comparison below: if the file could not be read, both sides would be empty and
    // match without proving anything.
    ASSERT_FALSE(before.empty());
    auto db = Database::open(file);
    ASSERT_FALSE(db.has_value());
    EXPECT_NE(outer_text(db.error()).find("no such column"), std::string::npos) << outer_text(db.error());
    EXPECT_EQ(read_bytes(file), before);
    // A leftover log file would show that the journal mode had been switched before the shape was
    // checked.
    EXPECT_FALSE(fs::exists(dir.path() / (std::string(kDatabaseFileName) + "-wal")));
  }
}

TEST(Database, OpenFailsWhereNoFileCanBe) {
  test::TempDir dir;
  // SQLite creates a missing file but not a missing folder.
  auto missing_folder = Database::open(dir.path() / "no-such-folder" / kDatabaseFileName);
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_FALSE(outer_text(missing_folder.error()).empty());
  auto folder = Database::open(dir.path());
  EXPECT_FALSE(folder.has_value());
  fs::path junk = dir.path() / "junk.db";
  { std::ofstream(junk) << std::string(4096, 'x'); }
  // sqlite3_open does not look at the content; the wrong header is noticed only when a statement
  // first reads the file. Expecting the failure from open means that it has to read before it
  // returns.
  auto not_a_database = Database::open(junk);
  ASSERT_FALSE(not_a_database.has_value());
  EXPECT_EQ(outer_text(not_a_database.error()), "file is not a database");
}

TEST(Database, InsertFailureIsReported) {
  test::TempDir dir;
  fs::path file = dir.path() / kDatabaseFileName;
  auto db = Database::open(file);
  ASSERT_TRUE(db.has_value());
  // Another program dropped the table: every statement fails at once and says why.
  exec_raw(file, "DROP TABLE downloads");
  auto id = db->insert(new_record("https://example.test/a"));
  ASSERT_FALSE(id.has_value());
  EXPECT_NE(outer_text(id.error()).find("no such table"), std::string::npos) << outer_text(id.error());
  EXPECT_FALSE(db->delete_row(1).has_value());
  // Unlike an update that matches no row, which succeeds, an update without its table is an error.
  EXPECT_FALSE(db->persist_row(new_record("x")).has_value());
  EXPECT_FALSE(db->load().has_value());
}

// A database moved over another closes the old connection and works on with the moved one and its
// prepared statements.
TEST(Database, MoveAssignmentHandsOverConnectionAndStatements) {
  test::TempDir dir;
  auto first = Database::open(dir.path() / "first.db");
  auto second = Database::open(dir.path() / "second.db");
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_TRUE(first->insert(new_record("https://example.test/first")).has_value());
  ASSERT_TRUE(second->insert(new_record("https://example.test/second")).has_value());
  *first = std::move(*second);
  // The source has given up its connection, so its destructor has nothing left to close and the
  // handle is not closed twice.
  EXPECT_EQ(second->handle(), nullptr);
  ASSERT_TRUE(first->insert(new_record("https://example.test/third")).has_value());
  auto rows = first->load();
  ASSERT_TRUE(rows.has_value());
  // Both rows are from second.db: the one it held before the move and the one inserted afterwards.
  // The row "first" stayed behind in first.db, so finding it here would mean that the old
  // connection was still in use.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].url, "https://example.test/second");
  EXPECT_EQ((*rows)[1].url, "https://example.test/third");
  // Move construction has to hand over the statements too; the delete below runs on the new object
  // while the emptied one still exists.
  Database moved(std::move(*first));
  EXPECT_TRUE(moved.delete_row((*rows)[0].id).has_value());
}

}  // namespace
}  // namespace kolv::app
