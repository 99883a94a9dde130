#include "app/db.hpp"

#include <sqlite3.h>

namespace kolv::app {

const char* const kSchemaSql = "";
const char* const kLoadSql = "";
const char* const kInsertSql = "";
const char* const kPersistRowSql = "";
const char* const kDeleteSql = "";

Result<Database> Database::open(const std::filesystem::path&) { return fail("not ready"); }
Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      insert_(std::exchange(o.insert_, nullptr)),
      persist_(std::exchange(o.persist_, nullptr)),
      delete_(std::exchange(o.delete_, nullptr)) {}
Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    this->~Database();
    db_ = std::exchange(o.db_, nullptr);
    insert_ = std::exchange(o.insert_, nullptr);
    persist_ = std::exchange(o.persist_, nullptr);
    delete_ = std::exchange(o.delete_, nullptr);
  }
  return *this;
}
Database::~Database() {
  sqlite3_finalize(insert_);
  sqlite3_finalize(persist_);
  sqlite3_finalize(delete_);
  if (db_) sqlite3_close_v2(db_);
}
Result<std::vector<DownloadRecord>> Database::load() { return fail("not ready"); }
Result<std::int64_t> Database::insert(const DownloadRecord&) { return fail("not ready"); }
Status Database::persist_row(const DownloadRecord&) { return fail("not ready"); }
Status Database::delete_row(std::int64_t) { return fail("not ready"); }
Result<sqlite3_stmt*> Database::prepare(const char*) { return fail("not ready"); }
Error Database::last_error() const { return Error("not ready"); }

}  // namespace kolv::app
