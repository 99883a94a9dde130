#pragma once
// The download list on disk: one row of the table `downloads` in `downloads.db` per download.
// One connection per process, opened without SQLite's own mutex: the caller serialises every use
// (the manager's state lock).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/records.hpp"
#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kolv::app {

inline constexpr const char* kDatabaseFileName = "downloads.db";

// Tables that other parts of the program keep beside `downloads` in the same file.
inline constexpr const char* kCompanionTables[] = {"made", "made_values"};

// The five statements, exactly as sent.
extern const char* const kSchemaSql;
extern const char* const kLoadSql;
extern const char* const kInsertSql;
extern const char* const kPersistRowSql;
extern const char* const kDeleteSql;

class Database {
 public:
  // Opens (creating when missing) read-write with URI names, no mutex, extended result codes, a
  // 5000 ms busy timeout, checks that every page reads back, that the file holds no table of
  // another program and that an existing list loads (a damaged file, another program's file or a
  // list of another shape fails here, unwritten), then runs the schema batch (write-ahead log,
  // table when missing).
  [[nodiscard]] static Result<Database> open(const std::filesystem::path& file);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Every row in ascending id order. A row with a column of the wrong kind fails the whole load; an
  // unreadable `options` text gives the default options and an unknown status text Paused.
  [[nodiscard]] Result<std::vector<DownloadRecord>> load();

  // Inserts the record's url, dir, file name, final path, size, downloaded, status, error, category,
  // added_at, finished_at and options; returns the new id (never reused).
  [[nodiscard]] Result<std::int64_t> insert(const DownloadRecord& r);

  // Rewrites the row `r.id` with dir, file name, final path, size, downloaded, status, error,
  // category and finished_at; url, added_at and options keep what the insert wrote.
  [[nodiscard]] Status persist_row(const DownloadRecord& r);

  // Deletes the row with this id.
  [[nodiscard]] Status delete_row(std::int64_t id);

  // The underlying connection, for tests and diagnostics.
  sqlite3* handle() const { return db_.get(); }

 private:
  struct CloseConnection {
    void operator()(sqlite3* db) const;
  };
  struct FinalizeStatement {
    void operator()(sqlite3_stmt* st) const;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

  explicit Database(sqlite3* db) : db_(db) {}
  [[nodiscard]] Result<Statement> prepare(const char* sql);
  // The cached statement for `sql`, prepared at its first use.
  [[nodiscard]] Result<sqlite3_stmt*> cached(Statement& slot, const char* sql);
  Error last_error() const;
  // SQLite's quick check of every page; fails with its first finding.
  [[nodiscard]] Status check_whole();
  // Whether the file already holds the download list; fails when it holds any table that is
  // neither the list nor one of kCompanionTables.
  [[nodiscard]] Result<bool> holds_only_the_list();

  // Declared first, so it is closed after its statements are finalised.
  std::unique_ptr<sqlite3, CloseConnection> db_;
  Statement insert_;
  Statement persist_;
  Statement delete_;
};

}  // namespace kolv::app
