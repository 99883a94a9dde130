// Adding, deduplicating, pausing, resuming and removing downloads; cookies; working-file removal.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/db.hpp"
#include "common/process.hpp"
#include "core/http/resume.hpp"
#include "core/owned.hpp"
#include "core/sites/runner.hpp"
#include "core/smart.hpp"
#include "tests/app/manager_fixture.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/held_folder.hpp"

namespace kolv::test {
namespace {

using app::DownloadStatus;

struct AddCase {
  const char* name;
  std::string url;
  std::optional<std::string> dir;
  std::optional<std::string> file_name;
  bool category_folders;
  // Expected: error text, or the stored link, file name, category and folder (relative to the
  // download folder unless absolute).
  std::optional<std::string> error;
  std::string stored_url;
  std::optional<std::string> stored_name;
  std::string category;
  std::string folder;
};

TEST_F(ManagerTest, AddDownloadTable) {
  const std::string own_dir = (root.path() / "mine").string();
  const std::vector<AddCase> cases = {
      {"spaces then quotes are stripped", " \t\"\"http://127.0.0.1/ab.zip\" \n", {}, {}, false, {},
       "http://127.0.0.1/ab.zip", {}, "compressed", ""},
      {"white space inside the quotes stays", " \" magnet:?xt=urn:btih:1111111111111111111111111111111111111111 \"", {},
       {}, false, {}, " magnet:?xt=urn:btih:1111111111111111111111111111111111111111 ", {}, "torrent", ""},
      {"a scheme in capitals is http", "HTTP://127.0.0.1/UP.ZIP", {}, {}, false, {}, "HTTP://127.0.0.1/UP.ZIP", {},
       "compressed", ""},
      {"ftp is refused", "ftp://127.0.0.1/x.zip", {}, {}, false,
       "only http/https links, magnet links and .torrent files are supported", "", {}, "", ""},
      {"file links are refused", "file:///etc/passwd", {}, {}, false,
       "only http/https links, magnet links and .torrent files are supported", "", {}, "", ""},
      {"no scheme", "just some text", {}, {}, false, "invalid URL", "", {}, "", ""},
      {"a blank in the host", "http://exa mple.com/x", {}, {}, false, "invalid URL", "", {}, "", ""},
      {"a .torrent link that does not parse", "HTTP://exa mple.com/x.torrent", {}, {}, false, "invalid URL", "", {}, "",
       ""},
      {"magnet without a name", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", {}, {}, false, {},
       "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", {}, "torrent", ""},
      {"web .torrent link", "http://127.0.0.1/x/file.torrent#top", {}, {}, true, {}, "http://127.0.0.1/x/file.torrent#top",
       {}, "torrent", "Torrents"},
      {"category folder from the link", "http://127.0.0.1/v/clip.MP4?x=1", {}, {}, true, {},
       "http://127.0.0.1/v/clip.MP4?x=1", {}, "video", "Video"},
      {"blank dir means none", "http://127.0.0.1/v/clip2.mp4", "   ", {}, true, {}, "http://127.0.0.1/v/clip2.mp4", {},
       "video", "Video"},
      {"own dir used exactly", "http://127.0.0.1/v/clip3.mp4", own_dir, {}, true, {}, "http://127.0.0.1/v/clip3.mp4", {},
       "video", own_dir},
      {"file name trimmed and decides the category", "http://127.0.0.1/get?id=4", {}, "  song.flac ", false, {},
       "http://127.0.0.1/get?id=4", "song.flac", "music", ""},
      {"blank file name is none", "http://127.0.0.1/doc/report.pdf", {}, "  ", false, {}, "http://127.0.0.1/doc/report.pdf",
       {}, "documents", ""},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::Settings s = manager->settings_snapshot();
    s.category_folders = c.category_folders;
    ASSERT_TRUE(manager->save_settings(s));
    // Not started: these cases are about what is stored.
    auto id = manager->add_download(c.url, c.dir, c.file_name, {}, false);
    if (c.error) {
      ASSERT_FALSE(id);
      EXPECT_EQ(outer_text(id.error()), *c.error);
      continue;
    }
    ASSERT_TRUE(id) << chain_text(id.error());
    auto r = manager->find_download(*id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, c.stored_url);
    EXPECT_EQ(r->file_name, c.stored_name);
    EXPECT_EQ(r->category, c.category);
    EXPECT_EQ(r->status, DownloadStatus::Paused);
    const fs::path expected_dir = fs::path(c.folder).is_absolute() ? fs::path(c.folder)
                                  : c.folder.empty()                ? download_dir
                                                                    : download_dir / c.folder;
    EXPECT_EQ(fs::path(r->dir), expected_dir);
  }
  // Refused links leave nothing behind.
  EXPECT_EQ(manager->list_downloads().size(), 10u);
}

TEST_F(ManagerTest, AddingTheSameLinkAgain) {
  open();
  const std::string url = "http://127.0.0.1/same.bin";
  const auto first = add(url, false);
  ASSERT_EQ(status(first), DownloadStatus::Paused);

  // Not asked to start: the listed one stays as it is.
  EXPECT_EQ(add(url, false), first);
  EXPECT_EQ(status(first), DownloadStatus::Paused);

  // Asked to start: the listed one is resumed (and, with a free slot, runs).
  EXPECT_EQ(manager->add_download(url, "/elsewhere", "other.bin", {}, true).value(), first);
  ASSERT_TRUE(becomes(first, DownloadStatus::Downloading));
  EXPECT_EQ(record(first)->dir, download_dir.string());
  EXPECT_EQ(manager->list_downloads().size(), 1u);

  // Once Completed, the same link makes a new download.
  engine.finish(url);
  ASSERT_TRUE(becomes(first, DownloadStatus::Completed));
  const auto second = add(url, false);
  EXPECT_NE(second, first);
  EXPECT_EQ(manager->list_downloads().size(), 2u);
}

TEST_F(ManagerTest, PauseResumeAndRemoveWhileRunning) {
  write_settings_file([](app::Settings& s) { s.max_concurrent = 1; });
  open();
  const std::string a = "http://127.0.0.1/a.bin", b = "http://127.0.0.1/b.bin";
  const auto ida = add(a), idb = add(b);
  ASSERT_TRUE(eventually([&] { return engine.running(a) == 1; }));
  EXPECT_EQ(status(idb), DownloadStatus::Queued);

  // A Queued download pauses at once; a running one only once its engine has stopped.
  manager->pause_downloads({idb, ida, 999});
  EXPECT_EQ(status(idb), DownloadStatus::Paused);
  ASSERT_TRUE(becomes(ida, DownloadStatus::Paused));
  EXPECT_EQ(engine.running(a), 0);
  EXPECT_FALSE(record(ida)->error);

  // Resuming makes both Queued; the older one gets the single slot.
  manager->resume_downloads({ida, idb});
  ASSERT_TRUE(becomes(ida, DownloadStatus::Downloading));
  EXPECT_EQ(status(idb), DownloadStatus::Queued);

  // Removing the running one waits for its engine, then takes the row and its files away.
  fs::create_directories(download_dir);
  {
    // The engine would have named its part file after the name it learned.
    core::JobStatus st;
    st.file_name = "a.bin";
    manager->account_progress(ida, st);
  }
  {
    // Made the way the engine makes it: recorded for the download.
    auto store = core::MadeStore::open(app_dir / app::kDatabaseFileName);
    ASSERT_TRUE(store);
    core::OwnedFiles owned(*store, ida);
    ASSERT_TRUE(test::make_file_at(owned, download_dir, core::numbered_names("a.bin", ".kolvpart"), "part"));
  }
  manager->remove_downloads({ida}, false);
  ASSERT_TRUE(eventually([&] { return !manager->find_download(ida); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(download_dir / "a.bin.kolvpart"); }));
  // The freed slot goes to the next one.
  ASSERT_TRUE(becomes(idb, DownloadStatus::Downloading));

  // pause_all and resume_all cover the whole list.
  manager->pause_all();
  ASSERT_TRUE(becomes(idb, DownloadStatus::Paused));
  manager->resume_all();
  ASSERT_TRUE(becomes(idb, DownloadStatus::Downloading));
}

TEST_F(ManagerTest, ResumeClearsTheErrorOfAFailedDownload) {
  open();
  const std::string url = "http://127.0.0.1/fails.bin";
  engine.on(url, [](const EngineCall&, const CancellationToken&, core::JobStatusSender*) -> Result<fs::path> {
    return std::unexpected(Error("connection reset").context("segment 2 failed").context("download failed"));
  });
  const auto id = add(url);
  ASSERT_TRUE(becomes(id, DownloadStatus::Failed));
  EXPECT_EQ(record(id)->error, "download failed: segment 2 failed: connection reset");

  engine.on(url, nullptr);
  manager->resume_downloads({id});
  ASSERT_TRUE(becomes(id, DownloadStatus::Downloading));
  EXPECT_FALSE(record(id)->error);
}

TEST_F(ManagerTest, CookiesAreKeptInMemoryAndWrittenPrivately) {
  open();
  manager->store_cookies(42, "   ");
  EXPECT_FALSE(manager->write_cookie_file(42));

  manager->store_cookies(42, "first");
  manager->store_cookies(42, " session=abc ");
  auto file = manager->write_cookie_file(42);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, app_dir / "tmp" / "ck-42.txt");
  EXPECT_EQ(read_file(*file).value(), " session=abc ");
  struct stat st{};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((app_dir / "tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Still in memory: a second call rewrites the same file.
  fs::remove(*file);
  EXPECT_EQ(manager->write_cookie_file(42), file);
}

TEST_F(ManagerTest, JobGetsACookieFileThatIsGoneAfterwards) {
  open();
  const std::string url = "http://127.0.0.1/with-cookies.bin";
  std::optional<std::string> seen;
  engine.on(url, [&](const EngineCall& call, const CancellationToken&, core::JobStatusSender*) -> Result<fs::path> {
    if (call.options.cookies_file) seen = read_file(*call.options.cookies_file).value_or("");
    return std::unexpected(Error("stop here"));
  });
  const auto id = manager->add_download(url, std::nullopt, std::nullopt, {}, false).value();
  manager->store_cookies(id, "k=v");
  manager->resume_downloads({id});
  ASSERT_TRUE(becomes(id, DownloadStatus::Failed));
  EXPECT_EQ(seen, "k=v");
  EXPECT_FALSE(fs::exists(app_dir / "tmp" / fmt::format("ck-{}.txt", id)));
}

// Cookie files left by a crash are secrets: opening removes them, and nothing else of the folder.
TEST_F(ManagerTest, OpeningRemovesLeftoverCookieFiles) {
  fs::create_directories(app_dir / "tmp");
  for (const char* name : {"ck-1.txt", "ck-123456.txt", "ck-.txt", "ck-1.txt.bak", "other.txt", "ck-x.txt"})
    ASSERT_TRUE(write_file_atomic(app_dir / "tmp" / name, "k=v"));
  open();
  EXPECT_FALSE(fs::exists(app_dir / "tmp" / "ck-1.txt"));
  EXPECT_FALSE(fs::exists(app_dir / "tmp" / "ck-123456.txt"));
  for (const char* kept : {"ck-.txt", "ck-1.txt.bak", "other.txt", "ck-x.txt"})
    EXPECT_TRUE(fs::exists(app_dir / "tmp" / kept)) << kept;
}

// A run that makes its working file "same.bin.kolvpart" and keeps going until it is cancelled.
Result<fs::path> run_holding_working_file(const EngineCall& call, const CancellationToken& cancel,
                                          core::JobStatusSender*) {
  fs::create_directories(call.dir);
  auto made = test::make_file_at(*call.options.owned, call.dir, core::numbered_names("same.bin", ".kolvpart"), "part");
  if (!made) return std::unexpected(made.error());
  while (!cancel.wait_for(20ms)) {
  }
  return std::unexpected(core::Cancelled());
}

// Working files are named from the folder and the cleaned name: removing one download never
// deletes those of another listed download that has the same ones (here one that is running).
TEST_F(ManagerTest, RemovingLeavesTheWorkingFilesOfADownloadWithTheSameName) {
  open();
  const std::string running_url = "http://127.0.0.1/b/same.bin";
  engine.on(running_url, run_holding_working_file);
  const auto paused = manager->add_download("http://127.0.0.1/a/same.bin", std::nullopt, "same.bin", {}, false).value();
  const auto running = manager->add_download(running_url, std::nullopt, "same.bin", {}, true).value();
  const fs::path part = download_dir / "same.bin.kolvpart";
  ASSERT_TRUE(eventually([&] { return fs::exists(part); }));

  manager->remove_downloads({paused}, true);
  EXPECT_FALSE(record(paused));
  EXPECT_TRUE(fs::exists(part));
  EXPECT_EQ(status(running), DownloadStatus::Downloading);

  // Alone again, its own removal takes them.
  manager->remove_downloads({running}, false);
  EXPECT_TRUE(eventually([&] { return !record(running) && !fs::exists(part); }));
}

// A download folder chosen inside another download's working folder (a stream's, a .ts link's, a
// video site's), written any way, is refused when the download is added, and when it starts after
// such a folder was made there meanwhile; one beside them is taken.
TEST_F(ManagerTest, AFolderInsideAnotherDownloadsWorkingFolderIsRefused) {
  open();
  const auto stream = add("http://127.0.0.1/s/index.m3u8", false);
  auto store = core::MadeStore::open(app_dir / app::kDatabaseFileName);
  ASSERT_TRUE(store);
  core::OwnedFiles owned(*store, stream);
  auto dl = core::HeldFolder::make(download_dir);
  ASSERT_TRUE(dl);
  std::vector<fs::path> works;
  for (const char* name : {"index.mp4.kolvwork", "clip.mp4.kolvwork", ".kolvsite-0123456789abcdef"}) {
    auto made = owned.work_folder(*dl, core::numbered_names(name), name);
    ASSERT_TRUE(made) << chain_text(made.error());
    works.push_back(made->path);
  }
  fs::create_directories(works[0] / "v");
  fs::create_symlink(works[2], root.path() / "link to the site's folder");
  struct Case {
    std::string what;
    fs::path dir;
    bool refused;
  };
  const std::vector<Case> cases = {{"a stream's working folder", works[0], true},
                                   {"its segments' folder", works[0] / "v", true},
                                   {"a folder not made yet inside", works[0] / "v" / "new", true},
                                   {"written another way", download_dir / "." / "clip.mp4.kolvwork" / "", true},
                                   {"a .ts link's working folder", works[1], true},
                                   {"a site's working folder through a link", root.path() / "link to the site's folder", true},
                                   {"the download folder itself", download_dir, false},
                                   {"a folder of a name beginning alike", download_dir / "index.mp4.kolvwork2", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = manager->add_download(fmt::format("http://127.0.0.1/b/{}.bin", n++), c.dir.string(), "theirs.bin", {},
                                    false);
    if (c.refused) {
      ASSERT_FALSE(id);
      EXPECT_NE(chain_text(id.error()).find("is inside the working folder of another download"), std::string::npos)
          << chain_text(id.error());
    } else {
      EXPECT_TRUE(id) << chain_text(id.error());
    }
  }
  // Added while nothing was there; the stream's working folder was made there before it started.
  const fs::path later = download_dir / "later.mp4.kolvwork";
  const auto id = manager->add_download("http://127.0.0.1/b/later.bin", later.string(), "theirs.bin", {}, false);
  ASSERT_TRUE(id) << chain_text(id.error());
  auto made = owned.work_folder(*dl, core::numbered_names("later.mp4.kolvwork"), "later");
  ASSERT_TRUE(made) << chain_text(made.error());
  ASSERT_EQ(made->path, later);
  manager->resume_downloads({*id});
  ASSERT_TRUE(becomes(*id, DownloadStatus::Failed));
  EXPECT_NE(record(*id)->error.value_or("").find("is inside the working folder of another download"),
            std::string::npos)
      << record(*id)->error.value_or("");
  EXPECT_FALSE(fs::exists(later / "theirs.bin"));
}

// The same folder written another way ("dl/", "dl/./") is still the same folder: a removal there
// leaves a running download's working files alone.
TEST_F(ManagerTest, RemovalKnowsAFolderWrittenAnotherWay) {
  open();
  const std::string running_url = "http://127.0.0.1/b/same.bin";
  engine.on(running_url, run_holding_working_file);
  const fs::path part = download_dir / "same.bin.kolvpart";
  const auto running = manager->add_download(running_url, std::nullopt, "same.bin", {}, true).value();
  ASSERT_TRUE(eventually([&] { return fs::exists(part); }));
  for (const std::string& spelling : {download_dir.string() + "/", download_dir.string() + "/./"}) {
    SCOPED_TRACE(spelling);
    const auto other = manager->add_download("http://127.0.0.1/a/same.bin", spelling, "same.bin", {}, false).value();
    manager->remove_downloads({other}, true);
    EXPECT_FALSE(record(other));
    EXPECT_TRUE(fs::exists(part));
  }
  EXPECT_EQ(status(running), DownloadStatus::Downloading);
  manager->remove_downloads({running}, false);
  EXPECT_TRUE(eventually([&] { return !record(running) && !fs::exists(part); }));
}

// A write the database refuses leaves the list in memory as it should be and the reason in the log.
TEST_F(ManagerTest, RefusedDatabaseWritesAreLogged) {
  open();
  const auto id = manager->add_download("http://127.0.0.1/refused.bin", std::nullopt, std::nullopt, {}, false).value();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((app_dir / app::kDatabaseFileName).c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "CREATE TRIGGER no_update BEFORE UPDATE ON downloads BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                         "CREATE TRIGGER no_delete BEFORE DELETE ON downloads BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);

  manager->pause_downloads({id});
  manager->resume_downloads({id});
  ASSERT_TRUE(becomes(id, DownloadStatus::Downloading));
  manager->remove_downloads({id}, false);
  EXPECT_TRUE(eventually([&] { return !record(id); }));
  const std::string log = read_file(app_dir / "kolv.log").value_or("");
  EXPECT_NE(log.find(fmt::format("could not save download {}: refused", id)), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("could not delete download {}: refused", id)), std::string::npos) << log;
}

// The row of each download as the file holds it: status and downloaded bytes, "gone" for none.
std::string stored_row(const fs::path& file, std::int64_t id) {
  sqlite3* db = nullptr;
  std::string out = "?";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT status, downloaded FROM downloads WHERE id=?1", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_int64(st, 1, id);
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW)
        out = fmt::format("{} {}", reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                          sqlite3_column_int64(st, 1));
      else if (rc == SQLITE_DONE)
        out = "gone";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// With the data folder's disk full, a download that finishes changes the list on screen but not
// its file. The page hears that the list cannot be saved; the writes are tried again until the disk
// has room, and a restart then shows what the page showed. A removal, which cannot record itself
// then (a crash in it would leave files nothing tracks), leaves the download listed and says so.
TEST_F(ManagerTest, ListChangesRefusedByAFullDiskAreSavedOnceThereIsRoom) {
  // Outlives the fixture: the jobs' records (held by the scripted engine) close their connection
  // only when the fixture goes.
  static FullDisk disk;
  open();
  const fs::path file = app_dir / app::kDatabaseFileName;
  const std::string url = "http://127.0.0.1/full/done.bin";
  const auto finished = add(url);
  const auto removed = add("http://127.0.0.1/full/gone.bin", false);
  ASSERT_TRUE(becomes(finished, DownloadStatus::Downloading));
  // Its file is made and recorded before the disk fills, as a real engine's before its first byte.
  ASSERT_TRUE(eventually([&] {
    for (const auto& call : engine.calls()) {
      if (call.url != url || !call.options.owned) continue;
      auto made = call.options.owned->entries();
      if (made && !made->empty()) return true;
    }
    return false;
  }));

  disk.set_full(true);
  engine.finish(url);
  ASSERT_TRUE(becomes(finished, DownloadStatus::Completed));
  manager->remove_downloads({removed}, false);
  EXPECT_TRUE(eventually([&] {
    const auto notices = events->notices();
    return std::find(notices.begin(), notices.end(), "not_removed:gone.bin") != notices.end() &&
           std::find(notices.begin(), notices.end(), "list_unsaved") != notices.end();
  })) << fmt::format("{}", events->notices());
  EXPECT_TRUE(manager->find_download(removed)) << "the removal went on unrecorded";
  EXPECT_EQ(stored_row(file, finished), "Downloading 0");
  EXPECT_EQ(stored_row(file, removed), "Paused 0");
  const std::string log = read_file(app_dir / "kolv.log").value_or("");
  EXPECT_NE(log.find(fmt::format("could not save download {}: database or disk is full", finished)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("could not remove download {}: database or disk is full", removed)),
            std::string::npos)
      << log;

  disk.set_full(false);
  EXPECT_TRUE(eventually([&] {
    const auto notices = events->notices();
    return notices.size() == 3u && notices.back() == "list_saved";
  })) << fmt::format("{}", events->notices());
  EXPECT_EQ(stored_row(file, finished), "Completed 10");
  EXPECT_EQ(stored_row(file, removed), "Paused 0");
  // With room again, the removal goes through.
  manager->remove_downloads({removed}, false);
  EXPECT_EQ(stored_row(file, removed), "gone");

  close_manager();
  open();
  ASSERT_EQ(manager->list_downloads().size(), 1u);
  EXPECT_EQ(status(finished), DownloadStatus::Completed);
  // Before the disk goes away: the manager, and the records the engine's calls still hold, whose
  // connections were opened on it and are closed through it.
  close_manager();
  engine.clear_calls();
}

// A settings file the program cannot read would come back as the defaults (DHT on again) and be
// overwritten by the next save. It is kept aside instead, under a name no earlier damaged file has,
// logged, and the user hears of it once, with the name it is kept under.
TEST_F(ManagerTest, ADamagedSettingsFileIsKeptAsideAndReportedOnce) {
  struct SettingsCase {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    bool damaged;
  };
  const std::vector<SettingsCase> cases = {
      {"a readable file", R"({"torrent_dht": false, "max_concurrent": 5})", false},
      {"no file", std::nullopt, false},
      {"a value of the wrong type", R"({"torrent_dht": false, "max_concurrent": "5"})", true},
      {"cut short", R"({"torrent_dht": false, "max_conc)", true},
      {"empty", "", true},
      {"text after the value", R"({"torrent_dht": false} x)", true},
  };
  const fs::path file = app_dir / app::kSettingsFileName;
  const fs::path kept = app_dir / app::kDamagedSettingsFileName;
  fs::create_directories(app_dir);
  // What earlier starts kept aside: the user's own settings among them.
  const std::vector<std::string> earlier = {"first damaged settings", "second damaged settings"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    close_manager();
    events->clear();
    for (const auto& entry : fs::directory_iterator(app_dir))
      if (entry.path().filename().string().starts_with("settings.json") ||
          entry.path().filename() == "kolv.log")
        fs::remove(entry.path());
    ASSERT_TRUE(write_file_atomic(kept, earlier[0]));
    ASSERT_TRUE(write_file_atomic(app_dir / "settings.json (1).damaged", earlier[1]));
    if (c.bytes) {
      ASSERT_TRUE(write_file_atomic(file, *c.bytes));
    }
    auto m = app::open_manager(app_dir, options());
    ASSERT_TRUE(m) << chain_text(m.error());
    manager = *m;

    const fs::path newly = app_dir / "settings.json (2).damaged";
    const std::string log = read_file(app_dir / "kolv.log").value_or("");
    EXPECT_EQ(read_file(kept).value_or("?"), earlier[0]);
    EXPECT_EQ(read_file(app_dir / "settings.json (1).damaged").value_or("?"), earlier[1]);
    if (c.damaged) {
      EXPECT_FALSE(fs::exists(file));
      EXPECT_EQ(read_file(newly).value_or("?"), *c.bytes);
      EXPECT_NE(log.find("settings.json could not be read ("), std::string::npos) << log;
      EXPECT_NE(log.find("): kept as settings.json (2).damaged, the defaults apply"), std::string::npos)
          << log;
      EXPECT_TRUE(manager->settings_snapshot().torrent_dht);
    } else {
      EXPECT_FALSE(fs::exists(newly));
      if (c.bytes) {
        EXPECT_EQ(read_file(file).value_or("?"), *c.bytes);
      }
      EXPECT_EQ(log.find("settings.json"), std::string::npos) << log;
    }

    // Nobody listens while the manager opens: the notice waits for the page's first look at the
    // list, and goes out once.
    EXPECT_TRUE(events->notices().empty());
    manager->send_held_notices();
    manager->send_held_notices();
    EXPECT_EQ(events->notices(), c.damaged
                                     ? std::vector<std::string>{"settings_damaged:settings.json (2).damaged"}
                                     : std::vector<std::string>{});

    // The next save writes a new file and leaves the kept ones alone.
    ASSERT_TRUE(manager->save_settings(manager->settings_snapshot()));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(read_file(kept).value_or("?"), earlier[0]);
    EXPECT_EQ(read_file(app_dir / "settings.json (1).damaged").value_or("?"), earlier[1]);
    if (c.damaged) {
      EXPECT_EQ(read_file(newly).value_or("?"), *c.bytes);
    }
  }
}

// A row without a record of what it made (stored before the record was kept) made nothing the
// removal may trust: whatever its names and its stored final path say, with its files or without,
// everything at those names stays.
struct SideFileCase {
  const char* name;
  std::optional<std::string> file_name;
  std::optional<std::string> final_path;  // relative to the download folder's parent, "" = none
  bool delete_file;
  std::vector<std::string> kept;  // relative to the parent of the download folder
};

TEST(RemoveSideFiles, ARowWithoutARecordDeletesNothing) {
  const std::vector<SideFileCase> cases = {
      {"working files by name", "a.bin", {}, false,
       {"dl/a.bin", "dl/other.kolvpart", "dl/a.bin.kolvwork", "dl/a.bin.kolvpart", "dl/a.bin.kolvpart.json",
        "dl/a.bin.kolvpart.json.tmp"}},
      {"its finished file by the stored path", "a.bin", "dl/a.bin", true, {"dl/a.bin", "dl/a.bin.kolvpart"}},
      {"no name, its finished file", {}, "dl/a.bin", true, {"dl/a.bin", "dl/a.bin.kolvpart"}},
      {"raw name is sanitised like the engine does", "a:b?.bin", {}, false, {"dl/a_b_.bin.kolvpart", "dl/a.bin.kolvpart"}},
      {"a name that cleans to nothing uses the fallback", "..", {}, false,
       {"dl/a.bin", "dl/a.bin.kolvpart", "dl/download.kolvpart", "dl/download.kolvwork"}},
      {"a name climbing out", "../up", {}, false, {"up.kolvpart", "dl/a.bin", "dl/.._up.kolvpart", "dl/up.kolvpart"}},
      {"final path naming the folder itself", "a.bin", "dl", true, {"dl", "dl/a.bin", "dl/a.bin.kolvpart"}},
      {"final path above the folder", {}, ".", true, {"dl", "dl/a.bin", "up.kolvpart"}},
      {"final path reaching the folder through ..", {}, "dl/sub/..", true, {"dl", "dl/a.bin"}},
      {"a folder inside by the stored path", "T", "dl/T", true, {"dl/T/inner/x", "dl/a.bin"}},
      {"a work folder by name", "talk.ts", {}, false, {"dl/talk.mp4.kolvwork/v", "dl/a.bin.kolvwork/seg", "dl/a.bin"}},
  };
  for (const auto& c : cases) {
    for (const bool with_store : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_store ? ", an empty record" : ", no record to ask"));
      TempDir base("kolv-side");
      const fs::path dl = base.path() / "dl";
      fs::create_directories(dl / "sub");
      fs::create_directories(dl / "T" / "inner");
      for (const char* f : {"a.bin", "a.bin.kolvpart", "a.bin.kolvpart.json", "a.bin.kolvpart.json.tmp",
                            "other.kolvpart", "a_b_.bin.kolvpart", "download.kolvpart", ".._up.kolvpart",
                            "up.kolvpart", "T/inner/x"})
        ASSERT_TRUE(write_file_atomic(dl / f, "x"));
      ASSERT_TRUE(write_file_atomic(base.path() / "up.kolvpart", "x"));
      fs::create_directories(dl / "a.bin.kolvwork" / "seg");
      fs::create_directories(dl / "download.kolvwork");
      fs::create_directories(dl / "talk.mp4.kolvwork" / "v");

      app::DownloadRecord r;
      r.id = 7;
      r.dir = dl.string();
      r.file_name = c.file_name;
      if (c.final_path) r.final_path = (base.path() / *c.final_path).string();
      const auto store = core::MadeStore::in_memory();
      core::OwnedFiles owned(store, 7);
      std::vector<fs::path> left;
      for (const auto& l : app::remove_side_files(r, c.delete_file, with_store ? &owned : nullptr)) {
        EXPECT_EQ(l.why, core::Removed::NotOurs);
        left.push_back(l.path);
      }
      for (const auto& kept : c.kept) EXPECT_TRUE(fs::exists(base.path() / kept)) << kept;
      // What the user asked to delete and finds still there is reported.
      std::vector<fs::path> told;
      if (c.delete_file && c.final_path) told.push_back(base.path() / *c.final_path);
      EXPECT_EQ(left, told);
    }
  }
}

// A video-site download's work folder goes by the download's record: the folder it made goes
// with it, finished or not; a folder at that name that it did not make (the user's, another
// download's of the same link) stays, also for a row that records nothing.
TEST(RemoveSideFiles, AVideoSiteDownloadRemovesOnlyTheWorkFolderItMade) {
  for (const auto status : {app::DownloadStatus::Paused, app::DownloadStatus::Failed, app::DownloadStatus::Completed}) {
    SCOPED_TRACE(app::status_name(status));
    TempDir base("kolv-side");
    const fs::path dl = base.path() / "dl";
    const std::string url = "https://127.0.0.1/watch?v=1";
    const std::string name = core::sites::site_work_name(url);
    fs::create_directories(dl / name);
    ASSERT_TRUE(write_file_atomic(dl / name / "notes.txt", "the user's notes"));
    const auto store = core::MadeStore::in_memory();
    core::OwnedFiles other(store, 2), own(store, 1), none(store, 3);
    auto theirs = test::make_folder_at(other, dl, core::numbered_names(name), "work");
    auto mine = test::make_folder_at(own, dl, core::numbered_names(name), "work");
    ASSERT_TRUE(theirs && mine);
    ASSERT_TRUE(write_file_atomic(theirs->path / "clip.mp4.part", "theirs"));
    ASSERT_TRUE(write_file_atomic(mine->path / "clip.mp4.part", "mine"));
    app::DownloadRecord r;
    r.id = 1;
    r.url = url;
    r.dir = dl.string();
    r.status = status;
    app::remove_side_files(r, false, &own);
    EXPECT_FALSE(fs::exists(mine->path));
    // A download of the same link that recorded nothing, with and without a record to ask.
    r.id = 3;
    app::remove_side_files(r, true, &none);
    app::remove_side_files(r, true);
    EXPECT_EQ(read_file(dl / name / "notes.txt").value_or("<missing>"), "the user's notes");
    EXPECT_EQ(read_file(theirs->path / "clip.mp4.part").value_or("<missing>"), "theirs");
  }
}

// The data folder's disk fills between the removal's mark and the names its deletes go through: the
// finished file stays, and the removal says so, for the page to tell the user (the row is gone by
// then, so silence would read as done).
TEST(RemoveSideFiles, AFinishedFileLeftBecauseTheRecordCannotBeWrittenIsReported) {
  static FullDisk disk;  // outlives the record's connection
  TempDir base("kolv-side");
  const fs::path dl = base.path() / "dl";
  fs::create_directories(dl);
  auto store = core::MadeStore::open(base.path() / "record.db");
  ASSERT_TRUE(store);
  core::OwnedFiles owned(*store, 7);
  auto made = test::make_file_at(owned, dl, core::numbered_names("done.bin"), "final", core::EntryUse::Result);
  ASSERT_TRUE(made);
  made->fd.reset();
  app::DownloadRecord r;
  r.id = 7;
  r.dir = dl.string();
  r.file_name = "done.bin";
  r.final_path = made->path.string();
  r.status = app::DownloadStatus::Completed;

  disk.set_full(true);
  const auto left = app::remove_side_files(r, true, &owned);
  disk.set_full(false);
  EXPECT_TRUE(fs::exists(made->path));
  std::vector<fs::path> told;
  for (const auto& l : left) told.push_back(l.path);
  EXPECT_EQ(told, std::vector<fs::path>{made->path}) << "a finished file left on disk without a word";
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].why, core::Removed::Unrecorded);
  // Still recorded: the removal is taken up again once there is room, and then it goes.
  EXPECT_TRUE(app::remove_side_files(r, true, &owned).empty());
  EXPECT_FALSE(fs::exists(made->path));
}

// A row without a record of what it made (stored before the record existed) made nothing the removal
// may trust: the files at the names its engine would use stay, however the name is written.
TEST(RemoveSideFiles, LeavesThePartFileNamesOfARowWithoutARecord) {
  const std::vector<std::string> raw_names = {std::string(199, 'x') + " y", "name\xC2\xA0.",
                                              std::string(240, 'a') + ".iso", "\xC3\xA9" + std::string(300, 'e')};
  for (const auto& raw : raw_names) {
    for (bool reported : {false, true}) {
      SCOPED_TRACE(raw.substr(0, 20));
      TempDir base("kolv-side");
      const fs::path dl = base.path() / "dl";
      fs::create_directories(dl);
      const std::string written = core::download_file_name(raw, "probe.bin");
      for (const char* suffix : {".kolvpart", ".kolvpart.json", ".kolvpart.json.tmp"})
        ASSERT_TRUE(write_file_atomic(dl / (written + suffix), "x"));
      app::DownloadRecord r;
      r.dir = dl.string();
      r.file_name = reported ? written : raw;
      app::remove_side_files(r, false);
      for (const char* suffix : {".kolvpart", ".kolvpart.json", ".kolvpart.json.tmp"})
        EXPECT_TRUE(fs::exists(dl / (written + suffix))) << suffix;
    }
  }
}

// A finished file the user has since replaced with their own is no longer the download's: removed
// with its files, the download leaves it, and the page hears which file was left.
TEST_F(ManagerTest, RemovingWithFilesLeavesAFileReplacedSinceAndSaysSo) {
  open();
  const std::string url = "http://127.0.0.1/mine.bin";
  const auto id = manager->add_download(url, std::nullopt, "mine.bin", {}, true).value();
  ASSERT_TRUE(eventually([&] { return engine.running(url) == 1; }));
  engine.finish(url);
  ASSERT_TRUE(becomes(id, DownloadStatus::Completed));
  const fs::path result = download_dir / "mine.bin";
  fs::remove(result);
  ASSERT_TRUE(write_file_atomic(result, "the user's own file"));

  manager->remove_downloads({id}, true);
  EXPECT_FALSE(manager->find_download(id));
  EXPECT_EQ(read_file(result).value_or("<missing>"), "the user's own file");
  EXPECT_TRUE(eventually([&] { return events->notices() == std::vector<std::string>{"files_kept:mine.bin"}; }))
      << fmt::format("{}", events->notices());
}

// A removal cut short by a kill after its row went (the files not yet deleted) goes on at the next
// start as it was asked; a record whose row is gone for any other reason is forgotten, its files
// kept.
TEST_F(ManagerTest, ARemovalCutShortByACrashIsFinishedAtTheNextStart) {
  open();
  std::vector<std::int64_t> ids;
  for (const char* name : {"cut.bin", "orphan.bin"}) {
    const std::string url = std::string("http://127.0.0.1/") + name;
    ids.push_back(manager->add_download(url, std::nullopt, name, {}, true).value());
    ASSERT_TRUE(eventually([&] { return engine.running(url) == 1; }));
    engine.finish(url);
    ASSERT_TRUE(becomes(ids.back(), DownloadStatus::Completed));
  }
  close_manager();
  engine.clear_calls();
  {
    // As the program leaves it when killed inside "Remove with files": the removal recorded, the
    // row gone, the file still there. The other row went without a removal being recorded.
    auto db = app::Database::open(app_dir / app::kDatabaseFileName);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->delete_row(ids[0]));
    ASSERT_TRUE(db->delete_row(ids[1]));
    auto made = core::MadeStore::open(app_dir / app::kDatabaseFileName);
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->put_value(ids[0], app::kRemovalKey, "files"));
  }
  ASSERT_TRUE(fs::exists(download_dir / "cut.bin"));
  open();
  EXPECT_FALSE(fs::exists(download_dir / "cut.bin"));
  EXPECT_TRUE(fs::exists(download_dir / "orphan.bin"));
  close_manager();
  auto made = core::MadeStore::open(app_dir / app::kDatabaseFileName);
  ASSERT_TRUE(made);
  auto owners = (*made)->owners();
  ASSERT_TRUE(owners);
  EXPECT_TRUE(owners->empty()) << "the record of downloads no longer listed stays";
}

// "Remove with files" of a download whose drive is away takes it off the list, leaves its file on
// the drive, and says the file could not be reached.
TEST_F(ManagerTest, RemovingWithFilesWhileTheDriveIsAwaySaysSo) {
  if (auto why = test::Disk::unavailable(test::DiskKind::Ext4)) GTEST_SKIP() << *why;
  test::Disk disk(test::DiskKind::Ext4);
  ASSERT_TRUE(disk.ok());
  download_dir = disk.root() / "Downloads";
  open();
  const std::string url = "http://127.0.0.1/away.bin";
  const auto id = manager->add_download(url, std::nullopt, "away.bin", {}, true).value();
  ASSERT_TRUE(eventually([&] { return engine.running(url) == 1; }));
  engine.finish(url);
  ASSERT_TRUE(becomes(id, DownloadStatus::Completed));
  engine.clear_calls();  // the fake engine's handles would keep the drive busy
  ASSERT_TRUE(disk.unplug());

  manager->remove_downloads({id}, true);
  EXPECT_FALSE(manager->find_download(id));
  EXPECT_TRUE(eventually([&] { return events->notices() == std::vector<std::string>{"files_unreachable:away.bin"}; }))
      << fmt::format("{}", events->notices());
  close_manager();
  ASSERT_TRUE(disk.plug_in_again());
  EXPECT_TRUE(fs::exists(disk.root() / "Downloads" / "away.bin"));
}

// "Remove with files" on a drive that takes no writes now (mounted read-only, or full) leaves the
// file and says why: the drive cannot be written, not that the file may be someone else's. The
// removal stays recorded, and the next start with the drive writable deletes the file.
TEST_F(ManagerTest, RemovingWithFilesOnADriveThatTakesNoWritesSaysSoAndFinishesLater) {
  if (auto why = test::Disk::unavailable(test::DiskKind::Ext4)) GTEST_SKIP() << *why;
  test::Disk disk(test::DiskKind::Ext4);
  ASSERT_TRUE(disk.ok());
  download_dir = disk.root() / "Downloads";
  open();
  const std::string url = "http://127.0.0.1/done.bin";
  const auto id = manager->add_download(url, std::nullopt, "done.bin", {}, true).value();
  ASSERT_TRUE(eventually([&] { return engine.running(url) == 1; }));
  engine.finish(url);
  ASSERT_TRUE(becomes(id, DownloadStatus::Completed));
  engine.clear_calls();  // the fake engine's handles would keep the drive busy
  ::sync();
  ASSERT_TRUE(test::run_quiet("mount -o remount,ro " + test::quoted(disk.root())));

  manager->remove_downloads({id}, true);
  EXPECT_FALSE(manager->find_download(id));
  EXPECT_TRUE(eventually([&] { return events->notices() == std::vector<std::string>{"files_unwritable:done.bin"}; }))
      << fmt::format("{}", events->notices());
  close_manager();
  EXPECT_TRUE(fs::exists(download_dir / "done.bin"));
  ASSERT_TRUE(test::run_quiet("mount -o remount,rw " + test::quoted(disk.root())));
  open();
  EXPECT_FALSE(fs::exists(download_dir / "done.bin")) << "the removal was forgotten";
}

TEST_F(ManagerTest, RemovingACompletedDownloadWithItsFile) {
  open();
  const std::string url = "http://127.0.0.1/done.bin";
  const auto id = manager->add_download(url, std::nullopt, "done.bin", {}, true).value();
  ASSERT_TRUE(eventually([&] { return engine.running(url) == 1; }));
  engine.finish(url);
  ASSERT_TRUE(becomes(id, DownloadStatus::Completed));
  const fs::path result = download_dir / "done.bin";
  ASSERT_TRUE(fs::exists(result));

  manager->remove_downloads({id}, true);
  EXPECT_FALSE(manager->find_download(id));
  EXPECT_FALSE(fs::exists(result));
  EXPECT_TRUE(fs::exists(download_dir));
  EXPECT_TRUE(events->notices().empty()) << fmt::format("{}", events->notices());

  // The id is never handed out again, even after a restart.
  close_manager();
  open();
  EXPECT_GT(add("http://127.0.0.1/next.bin", false), id);
}

// Under a file-size limit (ulimit -f) a download past it fails on its own, with the system's reason;
// the program and the other downloads go on. Run in a process of
// its own, as the limit and the signal it raises are the whole process's.
TEST_F(ManagerTest, AFileSizeLimitFailsOnlyTheDownloadPastIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [&] {
    ignore_write_signals();
    FaultServer server;
    server.route("/big.bin", generated_route(8 * 1024 * 1024));
    server.route("/small.bin", generated_route(1024 * 1024));
    const rlimit limit{4 * 1024 * 1024, 4 * 1024 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
    write_settings_file([](app::Settings& s) {
      s.max_concurrent = 2;
      s.connections = 2;
    });
    app::ManagerOptions o = options();
    o.download = core::smart_download;
    open(std::move(o));
    const auto big = add(server.url("/big.bin"));
    const auto small = add(server.url("/small.bin"));
    const bool ended = eventually(
        [&] { return status(big) == DownloadStatus::Failed && status(small) == DownloadStatus::Completed; },
        60s);
    std::fprintf(stderr, "big: %s\nsmall: %s\n", record(big)->error.value_or("no error").c_str(),
                 app::status_name(status(small)));
    std::_Exit(ended ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              "big: .*File too large \\(os error 27\\)\nsmall: Completed");
}

// Real downloads through the dispatcher and the HTTP engine against a loopback server.
class RealDownloadRemovalTest : public ManagerTest {
 protected:
  void open_real() {
    write_settings_file([](app::Settings& s) {
      s.max_concurrent = 4;
      s.connections = 2;
    });
    app::ManagerOptions o = options();
    o.download = core::smart_download;
    o.timing.downloads_interval = 50ms;
    open(std::move(o));
  }

  // A whole download over loopback may take a while on a loaded machine.
  static bool soon(const std::function<bool()>& cond) { return eventually(cond, 60s); }

  // A file that takes long over two connections: it is still running when the test acts on it.
  static FaultRoute slow_route(std::uint64_t size, std::uint64_t pace = 64 * 1024) {
    FaultRoute r = generated_route(size);
    r.pace = pace;
    return r;
  }

  bool has_bytes(std::int64_t id) const {
    auto r = record(id);
    return r && r->downloaded > 0;
  }

  // The working files left in a folder.
  static std::vector<std::string> working_files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().filename().string().find(".kolvpart") != std::string::npos)
        out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  FaultServer server;
};

// A link's user name and password never reach an error text (the list's tooltip, the details
// panel): each names the link without them.
TEST_F(RealDownloadRemovalTest, ErrorTextsNameLinksWithoutTheirPassword) {
  FaultRoute broken = generated_route(1000);
  broken.ranges = false;
  broken.status_for = [](std::size_t request) { return request == 0 ? 0 : 500; };
  server.route("/broken.bin", broken);
  server.route("/away.bin", status_route(302, "ftp://user:s3cret@127.0.0.1/x.bin"));
  // Links libcurl reads user info in, though they are not written "scheme://".
  server.route("/away1.bin", status_route(302, "ftp:/alice:s3cret@127.0.0.1/x"));
  server.route("/away3.bin", status_route(302, "ftp:///alice:s3cret@127.0.0.1/x"));
  server.route("/awaysip.bin", status_route(302, "sip:alice:s3cret@127.0.0.1"));
  FaultServer closed;
  const std::uint16_t closed_port = closed.port();
  closed.stop();
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  struct SecretCase {
    const char* name;
    std::string url;
    std::string text;  // what the error holds instead of the link with its password
  };
  const std::vector<SecretCase> cases = {
      {"refused", fmt::format("http://user:s3cret@127.0.0.1:{}/gone.bin", closed_port),
       fmt::format("could not connect to http://127.0.0.1:{}/gone.bin", closed_port)},
      {"an error status", fmt::format("http://user:s3cret@{}/broken.bin", host),
       fmt::format("HTTP status 500 Internal Server Error for url (http://{}/broken.bin)", host)},
      {"a redirect to a refused address", fmt::format("http://user:s3cret@{}/away.bin", host),
       fmt::format("could not fetch http://{}/away.bin: redirect to a refused address: ftp://127.0.0.1/x.bin",
                   host)},
      {"a redirect to ftp:/", fmt::format("http://{}/away1.bin", host),
       fmt::format("could not fetch http://{}/away1.bin: redirect to a refused address: ftp:/127.0.0.1/x", host)},
      {"a redirect to ftp:///", fmt::format("http://{}/away3.bin", host),
       fmt::format("could not fetch http://{}/away3.bin: redirect to a refused address: ftp:///127.0.0.1/x", host)},
      {"a redirect to sip:", fmt::format("http://{}/awaysip.bin", host),
       fmt::format("could not fetch http://{}/awaysip.bin: redirect to a refused address: sip:127.0.0.1", host)},
  };
  open_real();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = add(c.url);
    ASSERT_TRUE(soon([&] { return status(id) == DownloadStatus::Failed; }));
    const std::string error = record(id)->error.value_or("");
    EXPECT_NE(error.find(c.text), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    EXPECT_EQ(error.find("user"), std::string::npos) << error;
    EXPECT_EQ(error.find("alice"), std::string::npos) << error;
  }
}

// A download that had every byte but could not record its end, because the disk of the program's
// data folder was full, did not fail for its own disk: it waits, saying the data folder cannot be
// written, and goes on as the list's own writes do once the folder has room.
TEST_F(RealDownloadRemovalTest, ADownloadWhoseRecordCannotBeWrittenWaitsForTheDataFolder) {
  // Outlives the fixture, as the connections opened through it do.
  static FullDisk disk;
  constexpr std::uint64_t kSize = 512 * 1024;
  server.route("/full/a.bin", slow_route(kSize, 256 * 1024));
  open_real();
  const auto id = add(server.url("/full/a.bin"));
  ASSERT_TRUE(soon([&] { return has_bytes(id); }));
  disk.set_full(true);
  ASSERT_TRUE(soon([&] {
    auto r = record(id);
    return r && r->status != DownloadStatus::Downloading;
  }));
  auto waiting = record(id);
  EXPECT_EQ(waiting->status, DownloadStatus::Queued);
  const std::string error = waiting->error.value_or("");
  EXPECT_EQ(error, fmt::format("the program's data folder {} cannot be written (database or disk is full) - trying again",
                               app_dir.string()));
  EXPECT_TRUE(eventually([&] {
    const auto notices = events->notices();
    return std::find(notices.begin(), notices.end(), "list_unsaved") != notices.end();
  }));
  // It stays waiting while the folder takes no writes.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status(id), DownloadStatus::Queued);

  disk.set_full(false);
  ASSERT_TRUE(soon([&] { return status(id) == DownloadStatus::Completed; })) << record(id)->error.value_or("");
  EXPECT_FALSE(record(id)->error);
  EXPECT_EQ(read_file(download_dir / "a.bin").value_or(""), generated_body(kSize));
  close_manager();
}

// A download whose asked name another one holds writes under the next free name; its record names
// that file, and removing a finished download of that name leaves it alone.
TEST_F(RealDownloadRemovalTest, RemovingAFinishedDownloadLeavesTheFileAnotherOneWrites) {
  constexpr std::uint64_t kSizeA = 2 * 1024 * 1024, kSizeB = 1024 * 1024, kSizeC = 3 * 1024 * 1024;
  server.route("/a/f.bin", slow_route(kSizeA));
  FaultRoute b = generated_route(kSizeB);
  b.replaced_after = 0;  // other bytes than A's and C's
  server.route("/b/f.bin", b);
  server.route("/c/f.bin", slow_route(kSizeC, 256 * 1024));
  open_real();

  const auto a = manager->add_download(server.url("/a/f.bin"), std::nullopt, "f.bin", {}, true).value();
  ASSERT_TRUE(soon([&] { return has_bytes(a); }));
  manager->pause_downloads({a});
  ASSERT_TRUE(soon([&] { return status(a) == DownloadStatus::Paused; }));
  auto a_state_now = [&] {
    auto store = core::MadeStore::open(app_dir / app::kDatabaseFileName);
    if (!store) return std::string();
    auto v = (*store)->value(a, core::kResumeStateKey);
    return v && *v ? **v : std::string();
  };
  const std::string a_state = a_state_now();
  ASSERT_FALSE(a_state.empty());

  const auto b_id = manager->add_download(server.url("/b/f.bin"), std::nullopt, "f.bin", {}, true).value();
  ASSERT_TRUE(soon([&] { return status(b_id) == DownloadStatus::Completed; }))
      << record(b_id)->error.value_or("");
  EXPECT_EQ(record(b_id)->final_path, (download_dir / "f (1).bin").string());

  const auto c = manager->add_download(server.url("/c/f.bin"), std::nullopt, "f.bin", {}, true).value();
  // "f.bin.kolvpart" is A's and "f (1).bin" is B's finished file: C takes the next name free for both.
  const fs::path c_part = download_dir / "f (2).bin.kolvpart";
  ASSERT_TRUE(soon([&] { return has_bytes(c) && fs::exists(c_part); }));
  // The record names the file the download writes, in memory and in the database.
  EXPECT_EQ(record(c)->file_name, "f (2).bin");
  EXPECT_EQ(manager->find_download(c)->file_name, "f (2).bin");

  manager->remove_downloads({b_id}, false);
  EXPECT_FALSE(record(b_id));
  EXPECT_TRUE(fs::exists(c_part)) << "another download's part file was deleted";
  EXPECT_TRUE(fs::exists(download_dir / "f (1).bin")) << "removed without its file";

  ASSERT_TRUE(soon([&] { return status(c) == DownloadStatus::Completed; })) << record(c)->error.value_or("");
  const auto done = record(c);
  ASSERT_TRUE(done->final_path);
  EXPECT_TRUE(read_file(*done->final_path).value_or("") == generated_body(kSizeC));
  EXPECT_EQ(a_state_now(), a_state);
}

// Two downloads of one asked name write two part files (the second under "f (1).bin"), both
// preallocated: removing both, in either order, paused or running, with or without their files,
// leaves none of their working files.
TEST_F(RealDownloadRemovalTest, RemovingTwoDownloadsOfOneNameLeavesNoWorkingFile) {
  constexpr std::uint64_t kSize = 4 * 1024 * 1024;
  struct Case {
    const char* name;
    bool second_first;  // the download under "f (1).bin" is removed first
    bool delete_file;
    bool running;  // removed while running (else paused first)
  };
  const std::vector<Case> cases = {
      {"first, then second, paused", false, false, false},
      {"second, then first, paused", true, false, false},
      {"first, then second, paused, with files", false, true, false},
      {"second, then first, paused, with files", true, true, false},
      {"first, then second, running", false, false, true},
      {"second, then first, running", true, false, true},
      {"first, then second, running, with files", false, true, true},
      {"second, then first, running, with files", true, true, true},
  };
  open_real();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = fmt::format("/case{}", n++);
    const fs::path dir = download_dir / prefix.substr(1);
    server.route(prefix + "/x/f.bin", slow_route(kSize, 16 * 1024));
    server.route(prefix + "/y/f.bin", slow_route(kSize, 16 * 1024));
    const auto x =
        manager->add_download(server.url(prefix + "/x/f.bin"), dir.string(), "f.bin", {}, true).value();
    ASSERT_TRUE(soon([&] { return has_bytes(x); }));
    const auto y =
        manager->add_download(server.url(prefix + "/y/f.bin"), dir.string(), "f.bin", {}, true).value();
    ASSERT_TRUE(soon([&] { return has_bytes(y); }));
    ASSERT_EQ(working_files(dir).size() >= 2, true) << fmt::format("{}", fmt::join(working_files(dir), ", "));
    ASSERT_EQ(fs::file_size(dir / "f (1).bin.kolvpart"), kSize);
    if (!c.running) {
      manager->pause_downloads({x, y});
      ASSERT_TRUE(
          soon([&] { return status(x) == DownloadStatus::Paused && status(y) == DownloadStatus::Paused; }));
    }
    for (auto id : c.second_first ? std::vector{y, x} : std::vector{x, y}) {
      manager->remove_downloads({id}, c.delete_file);
      ASSERT_TRUE(soon([&] { return !record(id); }));
    }
    ASSERT_TRUE(manager->wait_for_jobs(20s));
    EXPECT_TRUE(soon([&] { return working_files(dir).empty(); }))
        << fmt::format("{}", fmt::join(working_files(dir), ", "));
  }
}

// A download added paused into a folder on a drive, and first started while the drive is away,
// makes nothing under the mount point (the empty mount point itself, or a folder made again below
// it, on the system disk): it fails saying its folder is not there, and with the drive back it
// downloads into the drive.
TEST_F(RealDownloadRemovalTest, ADownloadAddedPausedWaitsForTheDriveItsFolderIsOn) {
  if (auto why = Disk::unavailable(DiskKind::Ext4)) GTEST_SKIP() << *why;
  constexpr std::uint64_t kSize = 300'000;
  server.route("/drive/a.bin", generated_route(kSize));
  TestPeer seeder("127.0.0.2");
  auto t = make_torrent(root.path() / "seed", "", {{"t.bin", kSize}}, true);
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  struct Case {
    const char* what;
    std::string url;
    std::string name;  // the file it ends as
    std::string content;
    std::string below;  // the download folder below the mount point; empty: the mount point
  };
  const std::vector<Case> cases = {
      {"HTTP into the mount point", server.url("/drive/a.bin"), "a.bin", generated_body(kSize), ""},
      {"HTTP into a folder on the drive", server.url("/drive/a.bin"), "a.bin", generated_body(kSize),
       "Downloads"},
      {"a magnet into the mount point", t.magnet, "t.bin", swarm_file_content("t.bin", kSize), ""},
      {"a magnet into a folder on the drive", t.magnet, "t.bin", swarm_file_content("t.bin", kSize),
       "Downloads"},
  };
  write_settings_file([](app::Settings& s) {
    s.torrent_dht = false;
    s.torrent_seed_ratio = 0;
  });
  open_real();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Disk disk(DiskKind::Ext4);
    ASSERT_TRUE(disk.ok());
    const fs::path target = c.below.empty() ? disk.root() : disk.root() / c.below;
    fs::create_directories(target);
    const auto id = manager->add_download(c.url, target.string(), std::nullopt, {}, false).value();
    ASSERT_TRUE(disk.unplug());

    manager->resume_downloads({id});
    ASSERT_TRUE(soon(
        [&] { return status(id) == DownloadStatus::Failed || status(id) == DownloadStatus::Completed; }));
    EXPECT_EQ(status(id), DownloadStatus::Failed);
    const std::string error = record(id)->error.value_or("");
    EXPECT_NE(
        error.find(fmt::format("the folder {} is not there (is its drive connected?)", target.string())),
        std::string::npos)
        << error;
    EXPECT_TRUE(fs::is_empty(disk.root())) << "made on the system disk under the mount point";
    std::error_code ec;
    fs::remove_all(disk.root(), ec);  // what the run left on the system disk stays out of the next
    fs::create_directories(disk.root());

    ASSERT_TRUE(disk.plug_in_again());
    manager->resume_downloads({id});
    ASSERT_TRUE(soon([&] { return status(id) == DownloadStatus::Completed; }))
        << record(id)->error.value_or("");
    EXPECT_TRUE(read_file(target / c.name).value_or("") == c.content);
    manager->remove_downloads({id}, false);
    ASSERT_TRUE(soon([&] { return !record(id); }));
    ASSERT_TRUE(manager->wait_for_jobs(20s));
    EXPECT_TRUE(eventually([&] { return !engine_holds(t.info_hash); }));
  }
  unsetenv("KOLV_TORRENT_PEERS");
}

}  // namespace
// Downloads whose folders are spelt apart but are one folder wait for one another's deletion.
TEST(ManagerFolderKey, OneKeyForEverySpellingOfAFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "dl");
  std::filesystem::create_symlink(dir.path() / "dl", dir.path() / "link");
  const std::string key = app::folder_key((dir.path() / "dl").string());
  for (const auto& spelling : {dir.path() / "link", dir.path() / "dl" / "", dir.path() / "dl" / "." / "x" / ".."}) {
    SCOPED_TRACE(spelling.string());
    EXPECT_EQ(app::folder_key(spelling.string()), key);
  }
}

}  // namespace kolv::test
