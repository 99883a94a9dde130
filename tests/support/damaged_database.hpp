#pragma once
// A downloads.db with a damage SQLite does not notice while reading rows: its list of free pages
// starts at page 2, which holds the table. Opening it, reading every row and updating them all
// work; the first page SQLite then hands out as free overwrites downloads, and the next writes
// spread the damage. Only a check of the whole file finds it.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app/db.hpp"

namespace kolv::test {

// Writes such a file (300 downloads, every other one Queued); false when that did not work.
inline bool write_database_with_bad_free_list(const std::filesystem::path& file) {
  {
    auto db = app::Database::open(file);
    if (!db) return false;
    if (sqlite3_exec(db->handle(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    for (int i = 0; i < 600; ++i) {
      app::DownloadRecord r;
      r.url = fmt::format("http://127.0.0.1/{}/{}", i, std::string(200, 'p'));
      r.dir = "/downloads";
      r.status = i % 2 ? app::DownloadStatus::Queued : app::DownloadStatus::Completed;
      r.added_at = 1700000000 + i;
      if (!db->insert(r)) return false;
    }
    // Freed pages make the list of free pages that the damage then points elsewhere.
    if (sqlite3_exec(db->handle(), "COMMIT; DELETE FROM downloads WHERE id > 300", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
      return false;
  }  // closing writes everything into the file itself
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(32);  // the header's first free-list page, big-endian
  const char page_two[4] = {0, 0, 0, 2};
  f.write(page_two, 4);
  return static_cast<bool>(f);
}

}  // namespace kolv::test
