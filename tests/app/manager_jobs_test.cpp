// The queue pump, a job's options, its end, restarts, per-network accounting, data caps and helper
// programs.
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "app/db.hpp"
#include "tests/app/manager_fixture.hpp"
#include "tests/support/damaged_database.hpp"

namespace kolv::test {
namespace {

using app::DownloadStatus;

// The scripted engine keeps each call waiting until the test finishes its link, so a download
// stays Downloading for as long as the test needs. That makes the number of running jobs exact at
// every step below.
TEST_F(ManagerTest, QueueRunsOldestFirstUpToTheLimit) {
  write_settings_file([](app::Settings& s) { s.max_concurrent = 2; });
  open();
  std::vector<std::int64_t> ids;
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) {
    urls.push_back(fmt::format("http://127.0.0.1/q{}.bin", i));
    ids.push_back(add(urls.back()));
  }
  // Waiting on the second download is enough for both: slots go to the smallest id first, so once
  // it runs the first one runs too and can be read without waiting. With a limit of 2 the third
  // and fourth must still be queued.
  ASSERT_TRUE(becomes(ids[1], DownloadStatus::Downloading));
  EXPECT_EQ(status(ids[0]), DownloadStatus::Downloading);
  EXPECT_EQ(status(ids[2]), DownloadStatus::Queued);
  EXPECT_EQ(status(ids[3]), DownloadStatus::Queued);

  // A freed slot goes to the smallest queued id.
  engine.finish(urls[0]);
  ASSERT_TRUE(becomes(ids[2], DownloadStatus::Downloading));
  EXPECT_EQ(status(ids[3]), DownloadStatus::Queued);

  // A lower limit stops nothing and starts nothing.
  app::Settings s = manager->settings_snapshot();
  // Two jobs run here, ids[1] and ids[2]. With the limit at 1, ending ids[1] leaves one running
  // job, which already fills the limit, so ids[3] has to stay queued although a job has just
  // ended.
  s.max_concurrent = 1;
  ASSERT_TRUE(manager->save_settings(s));
  engine.finish(urls[1]);
  ASSERT_TRUE(becomes(ids[1], DownloadStatus::Completed));
  EXPECT_EQ(status(ids[2]), DownloadStatus::Downloading);
  EXPECT_EQ(status(ids[3]), DownloadStatus::Queued);

  // A higher one starts the waiting download at once.
  s.max_concurrent = 3;
  // No job ends at this point, so saving the settings must itself set the queue going. The count
  // of 4 at the end shows that each download reached the engine once and none was started twice;
  // it is polled because the status alone does not prove the engine was entered.
  ASSERT_TRUE(manager->save_settings(s));
  ASSERT_TRUE(becomes(ids[3], DownloadStatus::Downloading));
  EXPECT_TRUE(eventually([&] { return engine.calls().size() == 4u; }));
}

// Settings give the defaults and a download's own options override them. The first block pins what
// untouched defaults turn into, and the table then changes one thing at a time against that
// baseline.
TEST(EngineOptions, FromSettingsAndDownloadOptions) {
  app::Settings s = app::default_settings();
  app::DownloadOptions o;
  auto e = app::build_engine_options(s, o);
  EXPECT_EQ(e.connections, 8u);
  EXPECT_FALSE(e.speed_limit);
  EXPECT_EQ(e.user_agent, core::kDefaultUserAgent);
  EXPECT_TRUE(e.headers.empty());
  EXPECT_EQ(e.quality, core::QualityChoice::best());
  EXPECT_FALSE(e.audio_only);
  EXPECT_TRUE(e.convert_to_mp4);
  EXPECT_FALSE(e.thumb_file);
  EXPECT_TRUE(e.thumb_embed);
  EXPECT_FALSE(e.subtitle_langs);
  EXPECT_TRUE(e.local_addresses.empty());

  struct Case {
    const char* name;
    std::function<void(app::Settings&, app::DownloadOptions&)> given;
    std::function<void(const core::EngineOptions&)> check;
  };
  // The speed limit is multiplied by 1024, so 100 becomes 102400. Half of the 64-bit maximum times
  // 1024 does not fit; a wrapped product would be 2^64 - 1024, still huge but wrong, so the case
  // demands exactly the maximum. Connections are held within 1 to 64 when they come from the
  // download's options.
  const std::vector<Case> cases = {
      {"connections 0 gives 1", [](auto&, auto& o) { o.connections = 0; }, [](auto& e) { EXPECT_EQ(e.connections, 1u); }},
      {"connections 200 gives 64", [](auto&, auto& o) { o.connections = 200; },
       [](auto& e) { EXPECT_EQ(e.connections, 64u); }},
      {"no option takes the setting", [](auto& s, auto&) { s.connections = 5; },
       [](auto& e) { EXPECT_EQ(e.connections, 5u); }},
      {"speed limit in KiB/s", [](auto& s, auto&) { s.speed_limit_kbps = 100; },
       [](auto& e) { EXPECT_EQ(e.speed_limit, 102400u); }},
      {"a huge speed limit saturates", [](auto& s, auto&) { s.speed_limit_kbps = std::numeric_limits<std::uint64_t>::max() / 2; },
       [](auto& e) { EXPECT_EQ(e.speed_limit, std::numeric_limits<std::uint64_t>::max()); }},
      {"headers first, then referer and cookie trimmed",
       [](auto&, auto& o) {
         // The download's own headers keep their order and come first, then Referer, then Cookie.
         // The comparison is on a vector, so a changed order fails as well as a changed value.
         o.headers = {{"X-A", "1"}, {"X-B", "2"}};
         o.referer = "  http://127.0.0.1/page ";
         o.cookie = " k=v ";
       },
       [](auto& e) {
         using H = std::vector<std::pair<std::string, std::string>>;
         EXPECT_EQ(e.headers, (H{{"X-A", "1"}, {"X-B", "2"}, {"Referer", "http://127.0.0.1/page"}, {"Cookie", "k=v"}}));
       }},
      {"blank referer, cookie and agent add nothing",
       [](auto&, auto& o) {
         // Three kinds of blank are tried: several spaces, an empty string and one space. Each
         // counts as not given, so no empty Referer or Cookie header is sent and the user agent
         // falls back to the default instead of becoming blank.
         o.referer = "   ";
         o.cookie = "";
         o.user_agent = " ";
       },
       [](auto& e) {
         EXPECT_TRUE(e.headers.empty());
         EXPECT_EQ(e.user_agent, core::kDefaultUserAgent);
       }},
      {"own user agent trimmed", [](auto&, auto& o) { o.user_agent = " agent/1 "; },
       [](auto& e) { EXPECT_EQ(e.user_agent, "agent/1"); }},
      {"MP3 means audio only, best", [](auto&, auto& o) { o.quality = "MP3"; },
       [](auto& e) {
         // The audio-only check ignores case but not surrounding blanks, as the next case shows
         // with " mp3". Quality becomes best because the word names no height.
         EXPECT_TRUE(e.audio_only);
         EXPECT_EQ(e.quality, core::QualityChoice::best());
       }},
      {"mp3 with blanks is not audio only", [](auto&, auto& o) { o.quality = " mp3"; },
       [](auto& e) { EXPECT_FALSE(e.audio_only); }},
      {"thumbnail options override the settings",
       [](auto& s, auto& o) {
         // Both directions are covered: the file option turns on what the setting has off, and the
         // embed option turns off what is on by default. A merge that joined the two with a plain
         // "or" would pass the first and fail the second.
         s.thumb_file = false;
         o.thumb_file = true;
         o.thumb_embed = false;
       },
       [](auto& e) {
         EXPECT_TRUE(e.thumb_file);
         EXPECT_FALSE(e.thumb_embed);
       }},
      {"subtitles kept whole, blank dropped", [](auto&, auto& o) { o.subtitles = " bn,en"; },
       [](auto& e) { EXPECT_EQ(e.subtitle_langs, " bn,en"); }},
      {"blank subtitles are none", [](auto&, auto& o) { o.subtitles = "  "; },
       [](auto& e) { EXPECT_FALSE(e.subtitle_langs); }},
      {"torrent files and forced site pass through",
       [](auto&, auto& o) {
         // Index 0 is a real choice of file here, so it must not be mistaken for "nothing chosen"
         // on the way to the engine.
         o.files = std::vector<std::uint64_t>{0, 2};
         o.force_site = true;
       },
       [](auto& e) {
         EXPECT_EQ(e.files, (std::vector<std::uint64_t>{0, 2}));
         EXPECT_TRUE(e.force_site);
       }},
      {"conversion settings", [](auto& s, auto&) { s.convert_to_mp4 = false; s.keep_ts = true; },
       [](auto& e) {
         EXPECT_FALSE(e.convert_to_mp4);
         EXPECT_TRUE(e.keep_ts);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings and options are made afresh for each case, so a change made by one row cannot leak
    // into the next.
    app::Settings cs = app::default_settings();
    app::DownloadOptions co;
    c.given(cs, co);
    c.check(app::build_engine_options(cs, co));
  }
}

TEST(EngineOptions, QualityText) {
  using Q = core::QualityChoice;
  // Blanks around the text are ignored and lower-case p's at its end are dropped, so " 1080p "
  // gives 1080 and "WORSTppp" gives worst, while "720P" is no number and gives best. One leading
  // plus is accepted, two are not. 4294967295 is the largest 32-bit value; one more does not fit
  // and falls back to best, as does any other text that cannot be read.
  const std::vector<std::pair<std::optional<std::string>, Q>> cases = {
      {std::nullopt, Q::best()},   {"720p", Q::at_most(720)},      {"720", Q::at_most(720)},
      {"+720", Q::at_most(720)},   {" 1080p ", Q::at_most(1080)},  {"720P", Q::best()},
      {"0", Q::at_most(0)},        {"4294967295", Q::at_most(4294967295u)}, {"4294967296", Q::best()},
      {"worst", Q::worst()},       {"WORSTppp", Q::worst()},       {"best", Q::best()},
      {"mp3", Q::best()},          {"", Q::best()},                {"pp", Q::best()},
      {"-5", Q::best()},           {"++5", Q::best()},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.value_or("(none)"));
    EXPECT_EQ(app::parse_quality(text), expected);
  }
}

// Each case scripts one way an engine can end and checks the row that results. The steps return at
// once instead of waiting, so a case runs from add to final state without further help from the
// test.
TEST_F(ManagerTest, AJobsEndIsRecorded) {
  open();
  struct Case {
    const char* name;
    std::string url;
    ScriptedEngine::Step step;
    std::function<void(const app::DownloadRecord&)> check;
  };
  const fs::path folder = download_dir / "Some Torrent";
  const std::vector<Case> cases = {
      {"a file: name, category and size from it", "http://127.0.0.1/x/get?id=1",
       [&](const EngineCall& call, const CancellationToken&, core::JobStatusSender* tx) -> Result<fs::path> {
         // The engine first reports a name and a size of 99 that differ from the file it returns.
         // The finished file must win on both: the row takes the name Movie.MKV and the 5 bytes
         // found on disk.
         core::publish_http_start(*tx, "engine-name.bin", 99);
         fs::create_directories(call.dir);
         EXPECT_TRUE(write_file_atomic(call.dir / "Movie.MKV", "12345"));
         return call.dir / "Movie.MKV";
       },
       [&](const app::DownloadRecord& r) {
         EXPECT_EQ(r.status, DownloadStatus::Completed);
         EXPECT_EQ(r.file_name, "Movie.MKV");
         // The category follows the finished file's extension whatever its case; the link itself
         // ends in "get?id=1" and gives no hint.
         EXPECT_EQ(r.category, "video");
         EXPECT_EQ(r.size, 5u);
         EXPECT_EQ(r.downloaded, 5u);
         EXPECT_EQ(r.final_path, (download_dir / "Movie.MKV").string());
         EXPECT_TRUE(r.finished_at);
         EXPECT_EQ(r.stage, core::JobStage::Done);
       }},
      {"a folder keeps the last reported size", "http://127.0.0.1/folder.zip",
       [&](const EngineCall&, const CancellationToken&, core::JobStatusSender* tx) -> Result<fs::path> {
         // A folder has no single file size to read, so the last reported numbers stay, even with
         // 650 downloaded of 700 on a Completed row. The category comes from the folder's name and
         // not from the link, which ends in .zip but still gives "other".
         tx->update([](core::JobStatus& s) {
           s.size = 700;
           s.downloaded = 650;
         });
         fs::create_directories(folder);
         return folder;
       },
       [&](const app::DownloadRecord& r) {
         EXPECT_EQ(r.status, DownloadStatus::Completed);
         EXPECT_EQ(r.size, 700u);
         EXPECT_EQ(r.downloaded, 650u);
         EXPECT_EQ(r.file_name, "Some Torrent");
         EXPECT_EQ(r.category, "other");
       }},
      {"a folder path with a closing separator names the folder", "http://127.0.0.1/album",
       [&](const EngineCall& call, const CancellationToken&, core::JobStatusSender*) -> Result<fs::path> {
         fs::create_directories(call.dir / "Album.zip");
         // Appending an empty part adds a closing separator, and filename() of such a path is
         // empty. The row must still be named after the last real part, Album.zip, and be given
         // its category from that.
         return call.dir / "Album.zip" / "";
       },
       [&](const app::DownloadRecord& r) {
         EXPECT_EQ(r.status, DownloadStatus::Completed);
         EXPECT_EQ(r.file_name, "Album.zip");
         EXPECT_EQ(r.category, "compressed");
         // The engine reported no size and the result is a folder, so the size stays unset instead
         // of being shown as 0.
         EXPECT_FALSE(r.size);
       }},
      {"a torrent keeps its name and category", "magnet:?xt=urn:btih:aaaa&dn=x",
       [&](const EngineCall&, const CancellationToken&, core::JobStatusSender* tx) -> Result<fs::path> {
         // The name reported at the start differs from the returned folder, "Some Torrent". For a
         // torrent the reported name and the torrent category are kept, and just the final path
         // comes from the result.
         core::publish_torrent_start(*tx, "Ubuntu ISO", 10, 1);
         fs::create_directories(folder);
         return folder;
       },
       [&](const app::DownloadRecord& r) {
         EXPECT_EQ(r.status, DownloadStatus::Completed);
         EXPECT_EQ(r.file_name, "Ubuntu ISO");
         EXPECT_EQ(r.category, "torrent");
         EXPECT_EQ(r.final_path, folder.string());
       }},
      {"an error chain becomes one text", "http://127.0.0.1/broken.bin",
       [&](const EngineCall&, const CancellationToken&, core::JobStatusSender*) -> Result<fs::path> {
         // The context added last comes first in the text, with ": " between the parts. The row
         // also gets no finish time, since that is for completed downloads.
         return std::unexpected(Error("server did not honour the range request (200)").context("could not download"));
       },
       [&](const app::DownloadRecord& r) {
         EXPECT_EQ(r.status, DownloadStatus::Failed);
         EXPECT_EQ(r.error, "could not download: server did not honour the range request (200)");
         EXPECT_FALSE(r.finished_at);
       }},
      {"a Cancelled beneath context is a pause, not a failure", "http://127.0.0.1/ctx.bin",
       [&](const EngineCall&, const CancellationToken&, core::JobStatusSender*) -> Result<fs::path> {
         // The cancellation sits under two layers of context, so looking at the outermost message
         // alone would take it for a failure. It has to be recognised by its kind through the
         // whole chain.
         return std::unexpected(core::Cancelled().context("segment 1").context("download"));
       },
       [&](const app::DownloadRecord& r) {
         EXPECT_EQ(r.status, DownloadStatus::Paused);
         EXPECT_FALSE(r.error);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.on(c.url, c.step);
    const auto id = add(c.url);
    // Queued has to be ruled out along with Downloading, or the wait could end before the job has
    // started. Note that status() gives Paused for an id that is not in the list, which is why the
    // record itself is read and checked next.
    ASSERT_TRUE(eventually([&] {
      auto s = status(id);
      return s != DownloadStatus::Downloading && s != DownloadStatus::Queued;
    }));
    c.check(*record(id));
    // What the list shows is what the database holds.
    EXPECT_EQ(app::stored_fields_only(*record(id)).status, manager->find_download(id)->status);
  }
}

TEST_F(ManagerTest, InterruptedDownloadsComeBackPaused) {
  fs::create_directories(app_dir);
  {
    // The rows are written straight into the database, as a run that ended without tidying up
    // would leave them. The inner block closes this connection before the manager opens the same
    // file.
    auto db = app::Database::open(app_dir / app::kDatabaseFileName);
    ASSERT_TRUE(db);
    for (auto [status, error] : {std::pair{DownloadStatus::Queued, "q"}, std::pair{DownloadStatus::Downloading, "d"},
                                 std::pair{DownloadStatus::Failed, "f"}, std::pair{DownloadStatus::Completed, "c"}}) {
      app::DownloadRecord r;
      r.url = fmt::format("http://127.0.0.1/{}.bin", error);
      r.dir = download_dir.string();
      r.status = status;
      r.error = error;
      ASSERT_TRUE(db->insert(r));
    }
  }
  open();
  const auto list = manager->list_downloads();
  ASSERT_EQ(list.size(), 4u);
  // The two states that mean unfinished work, Queued and Downloading, come back as Paused; Failed
  // and Completed stay as they were. The error texts survive in all four rows, including those
  // whose status was changed.
  const std::vector<DownloadStatus> expected = {DownloadStatus::Paused, DownloadStatus::Paused, DownloadStatus::Failed,
                                                DownloadStatus::Completed};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].status, expected[i]) << i;
    EXPECT_TRUE(list[i].error) << i;
  }
  EXPECT_EQ(list[0].error, "q");
  EXPECT_EQ(list[1].error, "d");
  // Nothing starts on its own.
  EXPECT_TRUE(engine.calls().empty());
  // The manager is closed before the file is read again, so the check is on what was stored and
  // not on what the list in memory showed. A change made in memory alone would pass the checks
  // above and fail here.
  close_manager();

  auto db = app::Database::open(app_dir / app::kDatabaseFileName);
  ASSERT_TRUE(db);
  auto rows = db->load();
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].status, DownloadStatus::Paused);
  EXPECT_EQ((*rows)[1].status, DownloadStatus::Paused);
}

// A database the program cannot use ends the opening with an error start-up recognises (it shows
// it to the user), names the file, and leaves it exactly as it was: no row rewritten, not even in
// the write-ahead log. A 0-byte file is an empty database and opens.
TEST_F(ManagerTest, AnUnusableDatabaseIsLeftUntouched) {
  struct DatabaseCase {
    const char* name;
    std::function<bool(const fs::path&)> make;
    bool opens;
  };
  // Returns a function that writes the given content, so that every row of the table can be made
  // in the same way. The content is captured by value because the argument is gone by the time the
  // row is used.
  const auto bytes = [](std::string content) {
    return [content](const fs::path& f) { return static_cast<bool>(write_file_atomic(f, content)); };
  };
  // Runs statements on the file as another program would.
  const auto sql = [](std::string statements) {
    return [statements](const fs::path& f) {
      sqlite3* db = nullptr;
      // sqlite3_open can hand back a handle even when it fails, so the handle is closed on every
      // path; closing a null one does nothing. The second call runs only if the first succeeded.
      bool ok = sqlite3_open(f.c_str(), &db) == SQLITE_OK &&
                sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_close(db);
      return ok;
    };
  };
  // A list of this program's with no download in it, written back into the file itself.
  const auto write_list = [](const fs::path& f) {
    {
      // The inner block ends the program's own connection before the plain one is opened below.
      // Changing the journal mode away from the write-ahead log needs the file to itself and would
      // fail while another connection is open.
      auto db = app::Database::open(f);
      if (!db) return false;
    }
    sqlite3* db = nullptr;
    // Leaving write-ahead mode moves what the log holds into the main file and deletes the log.
    // Without it the tables could still be in the log, and the comparison of the main file's bytes
    // would not cover them.
    bool ok = sqlite3_open(f.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  };
  // The outcome turns on what the file holds, not just on whether SQLite can read it. A sound
  // database with someone else's table is refused, even when the program's own list is in it too,
  // while the tables made and made_values beside the list are accepted.
  const std::vector<DatabaseCase> cases = {
      {"not a database", bytes(std::string(4096, 'x')), false},
      {"cut in half",
       [](const fs::path& f) {
         if (!write_database_with_bad_free_list(f)) return false;
         fs::resize_file(f, fs::file_size(f) / 2);
         return true;
       },
       false},
      {"free pages pointing into the table", write_database_with_bad_free_list, false},
      {"0 bytes", bytes(""), true},
      {"another program's database",
       sql("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
           "INSERT INTO notes (text) VALUES ('keep me')"),
       false},
      {"the list beside another program's table",
       [&](const fs::path& f) { return write_list(f) && sql("CREATE TABLE notes (text TEXT)")(f); }, false},
      {"the list with the tables kept beside it",
       [&](const fs::path& f) {
         return write_list(f) && sql("CREATE TABLE made (id INTEGER PRIMARY KEY, download INTEGER);"
                                     "CREATE TABLE made_values (made INTEGER, value TEXT)")(f);
       },
       true},
  };
  const fs::path file = app_dir / app::kDatabaseFileName;
  fs::create_directories(app_dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The side files go with the main one. A log left from the previous case could be applied to
    // the new database or be counted in the size check at the end of this one.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    ASSERT_TRUE(c.make(file));
    const std::string before = read_file(file).value();

    auto m = app::open_manager(app_dir, options());
    if (c.opens) {
      ASSERT_TRUE(m) << chain_text(m.error());
      EXPECT_TRUE((*m)->list_downloads().empty());
      // A background loop may hold the manager for the rest of its tick.
      std::weak_ptr<app::DownloadManager> gone = *m;
      // This resets the shared pointer inside the result and not the result itself. The weak
      // pointer expires once no background loop holds the manager either; only then may the next
      // case delete and rewrite the files.
      m->reset();
      EXPECT_TRUE(eventually([&] { return gone.expired(); }));
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), ErrorKind::DatabaseUnusable);
    // Only the outermost message is compared, so the cause beneath it may differ from case to case
    // while the text naming the file stays the same.
    EXPECT_EQ(outer_text(m.error()), "could not open the download database " + file.string());
    EXPECT_EQ(read_file(file).value_or(""), before);
    std::error_code ec;
    const auto wal = fs::file_size(file.string() + "-wal", ec);
    // A missing log sets the error code and passes, and so does an empty one. Only a log with
    // bytes in it means that something was written while the file was being refused.
    EXPECT_TRUE(ec || wal == 0) << "the write-ahead log holds " << wal << " bytes";
  }
}

TEST_F(ManagerTest, OpenFailsWhenTheFolderCannotBeMade) {
  // The parent of the requested folder is a regular file, so creating the folder must fail
  // whatever rights the test runs with. Changed permissions would not stop a privileged user.
  ASSERT_TRUE(write_file_atomic(root.path() / "blocker", "x"));
  auto m = app::open_manager(root.path() / "blocker" / "app", options());
  EXPECT_FALSE(m);
}

// A manager whose jobs run on the named default network (or on the given adapters).
class CapTest : public ManagerTest {
 protected:
  // Replaces the two questions the manager asks about the machine's networks, so the tests do not
  // depend on real adapters. The selection reads the adapters member when it is called, so a test
  // must fill that in before its job starts.
  app::ManagerOptions cap_options() {
    app::ManagerOptions o = options();
    o.networks.default_network_name = [] { return std::optional<std::string>("Wi-Fi"); };
    o.networks.select_networks = [this](const std::vector<std::string>&, const std::vector<std::string>& capped) {
      std::vector<std::pair<std::string, std::string>> out;
      for (auto& [ip, name] : adapters)
        if (std::find(capped.begin(), capped.end(), name) == capped.end()) out.emplace_back(ip, name);
      // Spreading needs at least two networks. With one left after the capped ones are taken out,
      // the answer is empty, which means no spreading at all.
      if (out.size() < 2) out.clear();
      return out;
    };
    return o;
  }
  // Starts a download whose engine reports its stage once and then waits to be stopped, so the
  // test's own reports are the only ones after that.
  std::int64_t start_quiet_job(const std::string& url) {
    engine.on(url, [](const EngineCall&, const CancellationToken& cancel, core::JobStatusSender* tx) -> Result<fs::path> {
      core::publish_stage_only(*tx, core::JobStage::Downloading);
      // The wait ends as soon as the token fires; the 20 seconds only bound a run in which nothing
      // stops the job.
      cancel.wait_for(20s);
      return std::unexpected(core::Cancelled());
    });
    const auto id = add(url);
    EXPECT_TRUE(eventually([&] { return record(id)->stage == core::JobStage::Downloading; }));
    return id;
  }

  // Pairs of local address and network name, in the order in which they are offered to a job. Caps
  // go by the name, while the engine is given the address.
  std::vector<std::pair<std::string, std::string>> adapters;
};

TEST_F(CapTest, BytesAreCountedOncePerLabel) {
  write_settings_file([](app::Settings&) {});
  open(cap_options());
  const auto id = start_quiet_job("http://127.0.0.1/counted.bin");

  // Hands the manager a status directly, as if the engine had sent it. The figures are running
  // totals for the job, not amounts since the last report: 1000 and then 1500 add 1000 and then
  // 500 to the usage, 1500 in all.
  auto report = [&](std::vector<std::pair<std::string, std::uint64_t>> networks) {
    core::JobStatus st;
    st.networks = std::move(networks);
    manager->account_progress(id, st);
  };
  report({{"default", 1000}});
  EXPECT_EQ(manager->usage().usage_bytes("Wi-Fi"), 1000u);
  report({{"default", 1500}});
  EXPECT_EQ(manager->usage().usage_bytes("Wi-Fi"), 1500u);
  report({{"default", 1200}, {"10.9.9.9", 5000}});  // a smaller count and an unknown label add nothing
  EXPECT_EQ(manager->usage().usage_bytes("Wi-Fi"), 1500u);
  EXPECT_EQ(manager->usage().usage_bytes("10.9.9.9"), 0u);

  // The list names the network instead of the label, and keeps unknown labels as they are.
  auto r = record(id);
  using N = std::vector<std::pair<std::string, std::uint64_t>>;
  // The row shows the latest report, 1200, while the usage counter stays at 1500. The two are kept
  // apart, so a total that goes back neither lowers the month's usage nor is counted again.
  EXPECT_EQ(r->networks, (N{{"Wi-Fi", 1200}, {"10.9.9.9", 5000}}));
  EXPECT_EQ(status(id), DownloadStatus::Downloading);
}

TEST_F(CapTest, ACappedNetworkStopsTheJobWithAnError) {
  // A cap is given in MiB, so 1 stands for 1,048,576 bytes. The test reports one byte less, which
  // leaves the job running, and then exactly that number, which stops it: reaching the cap is
  // enough, it need not be passed.
  write_settings_file([](app::Settings& s) { s.data_caps = {{"Wi-Fi", 1}, {"Ethernet", 0}}; });
  open(cap_options());
  const auto id = start_quiet_job("http://127.0.0.1/capped.bin");
  core::JobStatus st;
  st.networks = {{"default", 1'048'575}};
  manager->account_progress(id, st);
  EXPECT_EQ(status(id), DownloadStatus::Downloading);
  st.networks = {{"default", 1'048'576}};
  manager->account_progress(id, st);
  ASSERT_TRUE(becomes(id, DownloadStatus::Paused));
  EXPECT_EQ(record(id)->error, "monthly data limit reached: Wi-Fi");
  EXPECT_EQ(events->notices(), std::vector<std::string>{"data_limit:Wi-Fi"});

  // Resumed while the cap is still spent, it stops again at once with the same error and the
  // engine is not called; with room on the network again, the resume clears the error.
  manager->resume_downloads({id});
  EXPECT_EQ(status(id), DownloadStatus::Paused);
  EXPECT_EQ(record(id)->error, "monthly data limit reached: Wi-Fi");
  EXPECT_EQ(engine.calls().size(), 1u);
  // Clearing the counter makes room without touching the cap itself. The error must be gone as
  // soon as the resume returns, so it is read without waiting.
  manager->usage().reset_network_usage("Wi-Fi");
  manager->resume_downloads({id});
  EXPECT_FALSE(manager->find_download(id)->error);
}

TEST_F(CapTest, AJobSpreadOverNetworksLeavesTheCappedOne) {
  // Three adapters are needed: with A taken out, B and C still make the two that spreading
  // requires. With only two, the second run would get no addresses and the test could not tell
  // leaving A from giving up on spreading.
  adapters = {{"127.0.0.2", "A"}, {"127.0.0.3", "B"}, {"127.0.0.4", "C"}};
  write_settings_file([](app::Settings& s) {
    s.multi_network = true;
    s.data_caps = {{"A", 1}};
  });
  open(cap_options());
  const std::string url = "http://127.0.0.1/spread.bin";
  engine.on(url, [](const EngineCall& call, const CancellationToken& cancel, core::JobStatusSender* tx) -> Result<fs::path> {
    // Only the first run has three addresses, so only that run reports bytes. The 2,000,000 pass
    // A's cap of 1,048,576; the second run reports nothing and therefore stays running for the
    // checks below.
    if (call.options.local_addresses.size() == 3) core::publish_network_usage(*tx, {{"127.0.0.2", 2'000'000}});
    cancel.wait_for(20s);
    return std::unexpected(core::Cancelled());
  });
  const auto id = add(url);
  // Stopped and queued again; the next run leaves A out.
  ASSERT_TRUE(eventually([&] { return engine.calls().size() == 2; }));
  const auto calls = engine.calls();
  EXPECT_EQ(calls[0].options.local_addresses, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
  EXPECT_EQ(calls[1].options.local_addresses, (std::vector<std::string>{"127.0.0.3", "127.0.0.4"}));
  EXPECT_EQ(status(id), DownloadStatus::Downloading);
  // Because other networks remain, the job is queued again instead of being paused, so the row
  // carries no error. The user still gets one notice that A has reached its limit.
  EXPECT_FALSE(record(id)->error);
  EXPECT_EQ(events->notices(), std::vector<std::string>{"data_limit:A"});
}

// Stopping a job runs its token's callbacks on the stopping thread. A callback that needs the
// manager (here: it waits until another thread has read the list, as a tool installer that takes
// its own lock might wait on one that reads the list) must not find the manager's lock held, or
// every other caller stalls behind it.
TEST_F(CapTest, CancelCallbacksRunWithoutTheManagersLock) {
  write_settings_file([](app::Settings& s) { s.data_caps = {{"Wi-Fi", 1}}; });
  open(cap_options());
  struct StopCase {
    const char* name;
    std::function<void(std::int64_t id)> stop;
  };
  // The three ways a job can be stopped from outside. The cap comes last because it leaves the
  // Wi-Fi usage above its limit for the rest of the test, and a job under a spent cap is stopped
  // before the engine is called.
  const std::vector<StopCase> cases = {
      {"pause", [&](std::int64_t id) { manager->pause_downloads({id}); }},
      {"remove", [&](std::int64_t id) { manager->remove_downloads({id}, false); }},
      {"monthly data cap",
       [&](std::int64_t id) {
         core::JobStatus st;
         st.networks = {{"default", 2'000'000}};
         manager->account_progress(id, st);
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const StopCase& c = cases[i];
    const std::string url = fmt::format("http://127.0.0.1/callback-{}.bin", i);
    // The order to be proved is: the stop runs the callback, which signals cancelling; the reader
    // then lists the downloads and signals listed; only then does the callback return. If the
    // manager's lock were held during the stop, the reader would block, the callback would give up
    // after 10 seconds and listed_meanwhile would stay false.
    std::promise<void> cancelling;
    std::promise<void> listed;
    auto listed_done = listed.get_future().share();
    std::atomic<bool> listed_meanwhile{false};
    std::promise<void> callback_ran;
    engine.on(url,
              [&](const EngineCall&, const CancellationToken& cancel,
                  core::JobStatusSender* tx) -> Result<fs::path> {
                core::publish_stage_only(*tx, core::JobStage::Downloading);
                CancelCallbackGuard needs_manager(cancel, [&] {
                  cancelling.set_value();
                  // The deadlines only keep a faulty build from hanging.
                  listed_meanwhile = listed_done.wait_for(10s) == std::future_status::ready;
                  callback_ran.set_value();
                });
                // Ends only once the callback has run (a wake-up by the token alone could remove it first).
                callback_ran.get_future().wait_for(20s);
                return std::unexpected(core::Cancelled());
              });
    const auto id = add(url);
    ASSERT_TRUE(eventually([&] { return record(id) && record(id)->stage == core::JobStage::Downloading; }))
        << c.name;
    // The list must be read from another thread. The callback runs on the thread that called stop,
    // so a read from there would not show whether other callers are held up.
    std::thread reader([&] {
      cancelling.get_future().wait();
      (void)manager->list_downloads();
      listed.set_value();
    });
    c.stop(id);
    reader.join();
    EXPECT_TRUE(listed_meanwhile) << c.name;
    // The engine's step uses this round's promises by reference. Waiting for the job to end keeps
    // them alive until the step is done with them, so this has to come before the next round.
    ASSERT_TRUE(manager->wait_for_jobs(20s)) << c.name;
  }
}

// A listener that keeps how each "downloads" list arrived.
class ListRecorder : public app::EventSink {
 public:
  // A list that arrives as a tree is only counted, since the test expects none. Lists that arrive
  // as text are kept whole and in order, so that they can be replayed later.
  void emit(const std::string& event, const ordered_json&) override {
    std::lock_guard lock(mutex_);
    if (event == "downloads") ++as_tree_;
  }
  void emit_json_text(const std::string& event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    if (event == "downloads") texts_.push_back(std::move(payload_json));
  }
  std::size_t as_tree() const {
    std::lock_guard lock(mutex_);
    return as_tree_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t as_tree_ = 0;
  std::vector<std::string> texts_;
};

// With a long list and one download running, the list goes out every 500 ms: it is handed on as
// the text of its rows, each written only when it changed, never as a tree of every record built
// and written out again. What it says stays what the records say through every kind of change.
TEST_F(CapTest, TheListIsSentAsTextOfRowsThatFollowEveryChange) {
  write_settings_file([](app::Settings& s) { s.data_caps = {{"Wi-Fi", 1}}; });
  auto sink = std::make_shared<ListRecorder>();
  app::ManagerOptions o = cap_options();
  o.events = sink;
  open(std::move(o));
  // Compares the text kept row by row with one written from the records from scratch. It is called
  // after each kind of change, so a change that forgets to refresh its row is caught at the step
  // that caused it, which the message names.
  const auto same_as_records = [&](const char* step) {
    // A row left stale stays wrong, so waiting for agreement still catches it.
    EXPECT_TRUE(eventually([&] {
      return manager->list_json() == app::records_json_text(manager->list_downloads());
    })) << step
        << "\n"
        << manager->list_json();
  };

  const auto paused = add("http://127.0.0.1/paused.bin", false);
  same_as_records("added paused");
  const std::string done_url = "http://127.0.0.1/done.bin";
  const auto done = add(done_url);
  ASSERT_TRUE(becomes(done, DownloadStatus::Downloading));
  same_as_records("started");
  core::JobStatus st;
  st.file_name = "done.bin";
  st.size = 1000;
  st.downloaded = 400;
  st.speed = 123.5;
  st.connections = 2;
  // Both parts together hold 400 bytes, the same as the downloaded figure. The status fills many
  // fields at once so that a field missing from the kept row shows up, and its 10 network bytes
  // stay far below the 1 MiB cap.
  st.segments = {{0, 500, 400}, {500, 1000, 0}};
  st.networks = {{"default", 10}};
  manager->account_progress(done, st);
  same_as_records("progress");
  manager->pause_downloads({done});
  ASSERT_TRUE(becomes(done, DownloadStatus::Paused));
  same_as_records("paused while running");
  manager->resume_downloads({done, paused});
  ASSERT_TRUE(becomes(done, DownloadStatus::Downloading));
  same_as_records("resumed");
  engine.finish(done_url);
  ASSERT_TRUE(becomes(done, DownloadStatus::Completed));
  same_as_records("completed");
  manager->pause_downloads({paused});
  same_as_records("paused while queued");
  manager->remove_downloads({paused}, false);
  same_as_records("removed");
  engine.on("http://127.0.0.1/fails.bin",
            [](const EngineCall&, const CancellationToken&, core::JobStatusSender*) {
              return Result<fs::path>(std::unexpected(Error("server said no").context("could not download")));
            });
  const auto failed = add("http://127.0.0.1/fails.bin");
  ASSERT_TRUE(becomes(failed, DownloadStatus::Failed));
  same_as_records("failed");
  const auto capped = start_quiet_job("http://127.0.0.1/capped.bin");
  // Starts from an empty status so that nothing of the earlier download's progress is carried over
  // to this row. The 2,000,000 bytes pass the cap, which stays spent, so no further download could
  // run after this step.
  st = core::JobStatus{};
  st.networks = {{"default", 2'000'000}};
  manager->account_progress(capped, st);
  ASSERT_TRUE(becomes(capped, DownloadStatus::Paused));
  same_as_records("stopped by its cap");

  // What the page holds after the events: whole lists replace it, changed rows replace theirs.
  const auto page_holds = [&] {
    // Replays every text sent so far from an empty list. A changed row replaces the held row with
    // the same id and is dropped if there is none, so a new or removed download has to arrive as a
    // whole list. One that came only as a changed row would leave the page wrong.
    json list = json::array();
    for (const auto& text : sink->texts()) {
      auto payload = json::parse(text);
      if (payload.is_array()) {
        list = std::move(payload);
        continue;
      }
      for (const auto& row : payload.at("changed"))
        for (auto& held : list)
          if (held["id"] == row["id"]) held = row;
    }
    return list;
  };
  EXPECT_TRUE(eventually([&] {
    const auto held = page_holds();
    // Four downloads were added and one was removed, which leaves the completed, the failed and
    // the capped one. The count keeps two equally empty lists from passing as agreement.
    return held == json::parse(manager->list_json()) && held.size() == 3;
  }));
  EXPECT_EQ(sink->as_tree(), 0u);
}

TEST_F(ManagerTest, HelperProgramsAreInstalledFirst) {
  std::atomic<bool> fail_install{false};
  app::ManagerOptions o = options();
  // Both tools are needed for a link with "video" in it or a forced site. The missing-tools answer
  // below names only the first of them, so the installer must be asked for yt-dlp alone and not
  // for everything the link needs.
  o.tools.required_tools = [](const std::string& url, bool, bool force_site) {
    return force_site || url.find("video") != std::string::npos ? std::vector<std::string>{"yt-dlp", "ffmpeg"}
                                                                : std::vector<std::string>{};
  };
  o.tools.missing_tools = [](const std::vector<std::string>& names) { return std::vector<std::string>{names.front()}; };
  o.tools.ensure_tools = [&](const std::vector<std::string>& names, core::JobStatusSender& tx,
                             const CancellationToken& cancel) -> Status {
    EXPECT_EQ(names, std::vector<std::string>{"yt-dlp"});
    tx.update([](core::JobStatus& s) {
      s.downloaded = 10;
      s.size = 100;
    });
    if (fail_install) return std::unexpected(Error("checksum mismatch"));
    cancel.wait_for(20s);
    // After the pause the installer returns an ordinary error, not a Cancelled. The row must still
    // end as Paused without an error, so the fired token has to decide and not the kind of error
    // that comes back.
    return std::unexpected(Error("abandoned"));
  };
  open(std::move(o));

  const auto id = add("http://127.0.0.1/video/page");
  ASSERT_TRUE(eventually([&] { return record(id)->note == "installing_tools" && record(id)->size == 100u; }));
  // A pause does not wait for the install, and the engine never runs.
  manager->pause_downloads({id});
  ASSERT_TRUE(becomes(id, DownloadStatus::Paused));
  EXPECT_FALSE(record(id)->error);

  // Set before the resume, so the second install sees it and fails at once. It is atomic because
  // the installer reads it from the job's thread while the test writes it here.
  fail_install = true;
  manager->resume_downloads({id});
  ASSERT_TRUE(becomes(id, DownloadStatus::Failed));
  EXPECT_EQ(record(id)->error, "could not download the helper programs (ffmpeg / yt-dlp): checksum mismatch");
  // Two runs have gone through the install by now, one paused and one failed, and neither may have
  // gone on to the engine without its tools.
  EXPECT_TRUE(engine.calls().empty());

  // A link that needs nothing goes straight to the engine, with the install progress cleared.
  const std::string plain = "http://127.0.0.1/plain.bin";
  const auto other = add(plain);
  ASSERT_TRUE(eventually([&] { return engine.running(plain) == 1; }));
  EXPECT_FALSE(record(other)->note);
}

// A torrent's sizes are those of its chosen files as the torrent reported them, not what a file
// holds at the moment the job ends.
TEST_F(ManagerTest, ACompletedTorrentKeepsItsOwnSizes) {
  open();
  const std::string url = "magnet:?xt=urn:btih:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb&dn=one";
  engine.on(
      url,
      [](const EngineCall& call, const CancellationToken&, core::JobStatusSender* tx) -> Result<fs::path> {
        core::publish_torrent_start(*tx, "one.bin", 5000, 1);
        // The torrent reports all 5000 bytes while the file on disk is still empty. For a plain
        // download the size on disk wins, so applying that rule here would turn a finished torrent
        // into one of 0 bytes.
        core::publish_torrent_progress(*tx, 5000, 5000, 0.0, 0, 1, std::nullopt);
        core::publish_stage_done(*tx, 1);
        fs::create_directories(call.dir);
        EXPECT_TRUE(write_file_atomic(call.dir / "one.bin", ""));  // not grown to its size yet
        return call.dir / "one.bin";
      });
  const auto id = add(url);
  ASSERT_TRUE(becomes(id, DownloadStatus::Completed));
  EXPECT_EQ(record(id)->size, 5000u);
  EXPECT_EQ(record(id)->downloaded, 5000u);
  // The database is read through a second connection while the manager is still open, so the sizes
  // must have been stored when the job ended and not when the program closes.
  auto db = app::Database::open(app_dir / app::kDatabaseFileName);
  ASSERT_TRUE(db);
  auto rows = db->load();
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].size, 5000u);
  EXPECT_EQ((*rows)[0].downloaded, 5000u);
}

// A finished torrent's seeding that stops on an error (told from the seeding thread, which outlives
// the job) leaves the row Completed and says why, in the list, the database and the next list sent;
// told before the job's end is recorded, the end shows it; for a removed download nothing happens.
TEST_F(ManagerTest, ASeedingStoppedOnAnErrorIsSaidOnTheCompletedRow) {
  open();
  const std::string why = "seeding stopped: /x/one.bin is no longer the file this download made";
  struct Case {
    std::string url;
    bool before_the_end;
  };
  const std::vector<Case> cases = {{"magnet:?xt=urn:btih:eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee&dn=after", false},
                                   {"magnet:?xt=urn:btih:ffffffffffffffffffffffffffffffffffffffff&dn=before", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::function<void(const std::string&)> told;
    engine.on(c.url, [&](const EngineCall& call, const CancellationToken&, core::JobStatusSender*) -> Result<fs::path> {
      // The callback is copied out of the call's options so that it can be used after the job has
      // returned, as a seeding thread would. The step runs on the job's thread, so the test uses
      // the copy only once the row is Completed.
      told = call.options.seeding_stopped;
      if (c.before_the_end && told) told(why);
      fs::create_directories(call.dir);
      EXPECT_TRUE(write_file_atomic(call.dir / "one.bin", "0123456789"));
      return call.dir / "one.bin";
    });
    events->clear();
    const auto id = add(c.url);
    ASSERT_TRUE(becomes(id, DownloadStatus::Completed));
    ASSERT_TRUE(told);
    if (!c.before_the_end) {
      // Events from before the message are dropped, so a list found below that carries the error
      // must have been sent after it.
      events->clear();
      std::thread([&] { told(why); }).join();
    }
    ASSERT_TRUE(eventually([&] { return record(id)->error == why; }));
    EXPECT_EQ(status(id), DownloadStatus::Completed);
    // The row as a list sent since shows it: a whole list, or the rows that changed.
    EXPECT_TRUE(eventually([&] {
      for (const auto& [event, payload] : events->events()) {
        if (event != "downloads") continue;
        // A payload is either a whole list or an object with the changed rows, and either may
        // carry the news. The error key is tested for first because at() throws when a row has
        // none.
        const auto& rows = payload.is_array() ? payload : payload.at("changed");
        for (const auto& row : rows)
          if (row.at("id") == id && row.contains("error") && row.at("error") == why) return true;
      }
      return false;
    }));
    auto db = app::Database::open(app_dir / app::kDatabaseFileName);
    ASSERT_TRUE(db);
    auto rows = db->load();
    ASSERT_TRUE(rows);
    auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.id == id; });
    ASSERT_NE(row, rows->end());
    EXPECT_EQ(row->status, DownloadStatus::Completed);
    EXPECT_EQ(row->error, why);

    // Telling the callback about a removed download must neither bring its row back nor fail. The
    // removal is waited for first, so that the message arrives when there is no row left to
    // change.
    manager->remove_downloads({id}, false);
    ASSERT_TRUE(eventually([&] { return !record(id); }));
    told("seeding stopped: too late");
    EXPECT_FALSE(record(id));
  }
}

// A resumed torrent that fails before its engine reported anything (its files checked, the folder
// gone, an error at the add) still has what the earlier run left on disk: the row shows those bytes.
TEST_F(ManagerTest, AFailedTorrentShowsTheBytesItHas) {
  open();
  const std::string url = "magnet:?xt=urn:btih:dddddddddddddddddddddddddddddddddddddddd&dn=half";
  std::atomic<int> runs{0};
  engine.on(url,
            [&runs](const EngineCall&, const CancellationToken& cancel,
                    core::JobStatusSender* tx) -> Result<fs::path> {
              // The second run fails before it publishes anything, so the engine gives the row no
              // figures at all. The 1,550,000 bytes can only come from what the first run had
              // reported.
              if (++runs > 1) return std::unexpected(Error("torrent error: the files could not be read"));
              core::publish_torrent_start(*tx, "half", 3'000'000, 3);
              core::publish_torrent_progress(*tx, 1'550'000, 3'000'000, 100.0, 1, 1, std::nullopt);
              cancel.wait_for(20s);
              return std::unexpected(core::Cancelled());
            });
  const auto id = add(url);
  ASSERT_TRUE(eventually([&] { return record(id)->downloaded == 1'550'000u; }));
  manager->pause_downloads({id});
  ASSERT_TRUE(becomes(id, DownloadStatus::Paused));
  manager->resume_downloads({id});
  ASSERT_TRUE(becomes(id, DownloadStatus::Failed));
  // A fresh run that started its count at 0 would show 0 here. The list and the stored row are
  // both checked, since either could lose the figure on its own.
  EXPECT_EQ(record(id)->downloaded, 1'550'000u);
  auto db = app::Database::open(app_dir / app::kDatabaseFileName);
  ASSERT_TRUE(db);
  auto rows = db->load();
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].downloaded, 1'550'000u);
}

// A running torrent's bytes reach its row from time to time, so a program ended without a pause
// (killed, the power gone) shows them again when the torrent comes back Paused.
TEST_F(ManagerTest, ARunningTorrentsBytesAreKeptInItsRow) {
  open();
  const std::string url = "magnet:?xt=urn:btih:cccccccccccccccccccccccccccccccccccccccc&dn=big";
  std::promise<void> started;
  // The shared future is copied into the step, which therefore does not depend on the promise or
  // on the order in which the test's locals go away.
  std::shared_future<void> go = started.get_future().share();
  engine.on(url,
            [go](const EngineCall&, const CancellationToken& cancel,
                 core::JobStatusSender* tx) -> Result<fs::path> {
              core::publish_torrent_start(*tx, "big", 9000, 2);
              // Progress alone, after the start has been taken in.
              go.wait_for(20s);
              core::publish_torrent_progress(*tx, 4000, 9000, 100.0, 1, 0, std::nullopt);
              cancel.wait_for(20s);
              return std::unexpected(core::Cancelled());
            });
  const auto id = add(url);
  // The size reaches the row first, and only then is the engine let go on. The byte count thus
  // arrives in a report of its own, and cannot have been stored along with the size and name at
  // the start.
  ASSERT_TRUE(eventually([&] { return record(id)->size == 9000u; }));
  started.set_value();
  ASSERT_TRUE(eventually([&] { return record(id)->downloaded == 4000u; }));
  // Each call opens the database anew and gives 0 for any failure, so the polling below simply
  // tries again. The job is still running all the while: nothing but the manager's own saving
  // during the run can have put the 4000 there.
  auto stored = [&]() -> std::uint64_t {
    auto db = app::Database::open(app_dir / app::kDatabaseFileName);
    if (!db) return 0;
    auto rows = db->load();
    return rows && rows->size() == 1 ? (*rows)[0].downloaded : 0;
  };
  EXPECT_TRUE(eventually([&] { return stored() == 4000u; }));
}

}  // namespace
}  // namespace kolv::test
