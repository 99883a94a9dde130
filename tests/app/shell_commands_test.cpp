// The command table against a real manager: every command name, argument decoding, and which
// errors travel as the outer message or as the whole chain.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

#include <fmt/format.h>

#include "app/shell/commands.hpp"
#include "platform/shell_open.hpp"
#include "tests/app/shell_fixture.hpp"
#include "tests/support/held_folder.hpp"

namespace kolv::test {
namespace {

using app::Answer;

// One call and the answer it must give. Successful answers are compared as parsed JSON, so spacing
// and key order do not matter, while error texts must match character for character.
struct Case {
  std::string name;
  std::string args;
  bool ok;
  std::string expect;  // the answer's JSON text (ok) or the error text; "*" accepts any value
};

std::string describe(const Answer& a) { return a ? "ok " + *a : "error " + a.error(); }

void check(const Case& c, const Answer& a) {
  SCOPED_TRACE(c.name + " " + c.args);
  // A failed ASSERT returns from check only, so the caller's loop still runs the remaining rows.
  ASSERT_EQ(a.has_value(), c.ok) << describe(a);
  // Used where the text depends on the machine or the network; success or failure has already been
  // checked above.
  if (c.expect == "*") return;
  if (c.ok) {
    EXPECT_EQ(json::parse(*a), json::parse(c.expect));
  } else {
    EXPECT_EQ(a.error(), c.expect);
  }
}

class CommandTableTest : public ShellTest {};

TEST_F(CommandTableTest, EveryCommandAnswersThroughTheTable) {
  open();
  // This takes id 1. In the table two.zip therefore answers 2, and adding one.zip again answers 1,
  // the id of the download already listed.
  ASSERT_TRUE(call("add_download", R"({"url":"http://127.0.0.1:9/one.zip","start":false})").has_value());

  // The test program has no kolv-native-host beside it and no browser on its PATH.
  const std::string missing_host = fmt::format("kolv-native-host not found next to the app ({})",
                                               fs::read_symlink("/proc/self/exe").parent_path().string());
  // The rows share one manager and run in order, so moving one can change the answers of later
  // ones. Download 1 never finishes, which is why open_file and share_file refuse it while
  // open_folder succeeds; ids 999 and -3 are not listed at all and give "not found".
  const std::vector<Case> cases = {
      {"list_downloads", "{}", true, "*"},
      {"add_download", R"({"url":"http://127.0.0.1:9/two.zip","dir":null,"fileName":null,"options":null,"start":false})", true, "2"},
      {"add_download", R"({"url":"http://127.0.0.1:9/one.zip","start":false,"cookies":"a=b"})", true, "1"},
      {"pause_downloads", R"({"ids":[1,2]})", true, "null"},
      {"resume_downloads", R"({"ids":[-7]})", true, "null"},
      {"pause_all", "{}", true, "null"},
      {"resume_all", "{}", true, "null"},
      {"pause_all", "{}", true, "null"},
      {"remove_downloads", R"({"ids":[99],"deleteFile":false})", true, "null"},
      {"get_settings", "{}", true, "*"},
      {"save_settings", R"({"settings":{"minimize_to_tray":false}})", true, "*"},
      {"take_external_requests", "{}", true, "[]"},
      {"open_file", R"({"id":1})", false, "file is not finished yet"},
      {"open_folder", R"({"id":1})", true, "null"},
      {"share_file", R"({"id":1})", false, "file is not finished yet"},
      {"open_default_apps", "{}", true, "null"},
      {"app_version", "{}", true, R"("0.3.4")"},
      {"app_to_background", "{}", true, "null"},
      {"set_system_bars", R"({"dark":true})", true, "null"},
      {"take_shared", "{}", true, "[]"},
      {"read_clipboard", "{}", true, R"("")"},
      {"mobile_data_used", "{}", true, "0"},
      {"browser_status", "{}", true, "*"},
      {"open_extension_folder", R"({"kind":"firefox"})", false, "extension folder not found - reinstall KOLV"},
      {"open_browser_extensions", R"({"id":"chrome"})", false, "Google Chrome is not installed"},
      {"torrent_handler_status", "{}", true, R"({"magnet":false,"torrent":false})"},
      {"set_torrent_handler", R"({"enable":false})", true, R"({"magnet":false,"torrent":false})"},
      {"torrent_files", R"({"url":"magnet:?xt=urn:btih:00"})", false, "invalid info-hash"},
      {"list_networks", "{}", true, "*"},
      {"reset_network_usage", R"({"name":"Wi-Fi"})", true, "*"},
      {"tools_status", "{}", true, "*"},
      {"tools_install", R"({"name":"Deno"})", false, "unknown tool Deno"},
      {"site_info", R"({"url":"http://127.0.0.1:9/v"})", false, "*"},
      {"site_playlist", R"({"url":"http://127.0.0.1:9/p"})", false, "*"},
      {"update_status", "{}", true, "null"},
      {"update_check_now", "{}", false, "*"},  // nothing answers on the test's manifest address
      {"update_install", "{}", false, "no update available"},
      {"update_open", R"({"url":"http://127.0.0.1:9/"})", true, "null"},
      {"open_file", R"({"id":999})", false, "not found"},
      {"open_folder", R"({"id":-3})", false, "not found"},
      {"share_file", R"({"id":999})", false, "not found"},
      {"Command_not_there", "{}", false, "Command Command_not_there not found"},
      {"List_downloads", "{}", false, "Command List_downloads not found"},
  };
  // Names that have a row, gathered so that a command added to the program without a row here
  // fails the test by name. The made-up names also land in the set, which does no harm because the
  // check starts from command_names().
  std::set<std::string> covered;
  for (const auto& c : cases) {
    check(c, call(c.name, c.args));
    covered.insert(c.name);
  }
  for (const auto& name : app::command_names()) EXPECT_TRUE(covered.count(name)) << name;
  // Pins the size of the table, so a command that disappears is noticed even if its rows were
  // removed with it.
  EXPECT_EQ(app::command_names().size(), 36u);
  std::size_t tasks = 0;
  // Each comparison adds 0 or 1, which makes the sum the number of commands that run as tasks.
  // Moving a command to or from CommandRuns::Task has to be matched in the expected 14.
  for (const auto& name : app::command_names()) tasks += app::command_runs(name) == app::CommandRuns::Task;
  EXPECT_EQ(tasks, 14u);

  // The cookies sent with the listed link were kept for that download.
  EXPECT_TRUE(app_->manager()->write_cookie_file(1).has_value());
  auto browser = json::parse(*call("browser_status"));
  EXPECT_EQ(browser["registered"], false);
  // The message names the folder of the running test program, read from /proc/self/exe. A host
  // program placed beside the test binary would change this answer.
  EXPECT_EQ(browser["error"], missing_host);
  EXPECT_EQ(browser["extension_id"], "lkpjmahcgnobifedlkahpjnmcogbeifd");
  // The page reads this object by key, so a field added or dropped has to show up here.
  EXPECT_EQ(browser.size(), 9u);
}

TEST_F(CommandTableTest, ArgumentsAreDecodedInTableOrderAndRefusedBeforeAnythingRuns) {
  open();
  const std::vector<Case> cases = {
      {"add_download", R"({"url":"http://127.0.0.1:9/a.zip"})", false,
       "invalid args `start` for command `add_download`: command add_download missing required key start"},
      {"add_download", R"({"url":"http://127.0.0.1:9/a.zip","start":"true"})", false,
       "invalid args `start` for command `add_download`: invalid type: string \"true\", expected a boolean"},
      // The first bad argument in table order is the one named.
      {"add_download", R"({"start":1,"fileName":5})", false,
       "invalid args `url` for command `add_download`: command add_download missing required key url"},
      {"add_download", R"({"url":"http://127.0.0.1:9/a.zip","fileName":5,"start":1})", false,
       "invalid args `fileName` for command `add_download`: invalid type: integer `5`, expected a string"},
      {"add_download", R"({"url":"http://127.0.0.1:9/a.zip","start":true,"start":false})", false,
       "invalid args `start` for command `add_download`: duplicate field `start`"},
      {"pause_downloads", R"({"ids":[1.5]})", false,
       "invalid args `ids` for command `pause_downloads`: invalid type: floating point `1.5`, expected i64"},
      {"open_file", R"({"id":9223372036854775808})", false,
       "invalid args `id` for command `open_file`: invalid value: integer `9223372036854775808`, expected i64"},
      {"open_file", R"({"id":1e3})", false,
       "invalid args `id` for command `open_file`: invalid type: floating point `1000`, expected i64"},
      {"remove_downloads", R"({"ids":[1]})", false,
       "invalid args `deleteFile` for command `remove_downloads`: command remove_downloads missing required key deleteFile"},
      {"set_system_bars", R"({"dark":"true"})", false,
       "invalid args `dark` for command `set_system_bars`: invalid type: string \"true\", expected a boolean"},
      {"save_settings", "{}", false,
       "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
      {"tools_install", R"({"name":null})", false,
       "invalid args `name` for command `tools_install`: invalid type: null, expected a string"},
      {"add_download", R"({"url":"ftp://127.0.0.1/a","start":true})", false,
       "only http/https links, magnet links and .torrent files are supported"},
  };
  // Decoding is strict about number forms. 9223372036854775808 is 2^63, one above the largest i64,
  // so it is an integer with an invalid value; 1e3 is refused as floating point although it equals
  // 1000. A repeated key is an error too, rather than the last one winning.
  for (const auto& c : cases) check(c, call(c.name, c.args));
  // Covers the last row as well, whose arguments decode but whose ftp link is refused. Since
  // nothing was listed, the next accepted download gets id 1.
  EXPECT_TRUE(app_->manager()->list_downloads().empty());
  // Unknown keys are ignored; absent options mean the defaults.
  check({"add_download", R"({"url":"http://127.0.0.1:9/a.zip","start":false,"extra":[1]})", true, "1"},
        call("add_download", R"({"url":"http://127.0.0.1:9/a.zip","start":false,"extra":[1]})"));
}

// Services whose every failure is a two-layer chain, to tell outer-message commands from
// whole-chain ones.
struct ChainedFailures : app::Services {
  // The context wraps the cause, so the error can be sent as "outer message" alone or as "outer
  // message: inner cause".
  static Error chained() { return Error("inner cause").context("outer message"); }
  Result<std::string> torrent_files(app::AppContext&, const std::string&) override { return fail(chained()); }
  Result<std::string> tools_status(app::AppContext&) override { return fail(chained()); }
  Result<std::string> tools_install(app::AppContext&, const std::string&) override { return fail(chained()); }
  Result<std::string> site_info(app::AppContext&, const std::string&) override { return fail(chained()); }
  Result<std::string> site_playlist(app::AppContext&, const std::string&) override { return fail(chained()); }
  Status open_browser_extensions(const std::string&) override { return fail(chained()); }
  Result<ordered_json> torrent_handler_status() override { return fail(chained()); }
  // The set_torrent_handler row sends "enable":false, so it is the removal of the handler that has
  // to fail here.
  Status unregister_torrent_handler() override { return fail(chained()); }
  Result<std::string> list_networks(app::AppContext&) override { return fail(chained()); }
  Result<std::string> update_check_now(app::AppContext&) override { return fail(chained()); }
  Status update_install(app::AppContext&) override { return fail(chained()); }
  Status update_open(app::AppContext&, const std::string&) override { return fail(chained()); }
};

class ErrorFormTest : public ShellTest {
 protected:
  // The fixture gets its services through this hook, so the commands under test run unchanged and
  // only what they call is replaced.
  app::Services& services() override { return chained_; }
  ChainedFailures chained_;
};

TEST_F(ErrorFormTest, ChainCommandsSendTheWholeChainOthersTheOuterMessage) {
  open();
  const std::string outer = "outer message";
  const std::string chain = "outer message: inner cause";
  const std::vector<Case> cases = {
      {"torrent_files", R"({"url":"magnet:?x"})", false, chain},
      {"tools_install", R"({"name":"ffmpeg"})", false, chain},
      {"site_info", R"({"url":"http://127.0.0.1:9/"})", false, chain},
      {"site_playlist", R"({"url":"http://127.0.0.1:9/"})", false, chain},
      {"update_check_now", "{}", false, chain},
      {"update_install", "{}", false, chain},
      {"tools_status", "{}", false, outer},
      {"open_browser_extensions", R"({"id":"edge"})", false, outer},
      {"torrent_handler_status", "{}", false, outer},
      {"set_torrent_handler", R"({"enable":false})", false, outer},
      {"list_networks", "{}", false, outer},
      {"update_open", R"({"url":"x"})", false, outer},
  };
  // Every row fails with the same two-layer error, so the form of the answer depends on the
  // command alone. The first six must send both layers and the last six only the outer one.
  for (const auto& c : cases) check(c, call(c.name, c.args));
}

// Site queries that each hold their task until all of them run at once, as queries waiting for a
// long tool install would.
struct GatheringQueries : app::Services {
  // All nine must be inside site_info together. A pool with fewer than nine threads, or a lock
  // shared by the tasks, would keep some of them out.
  static constexpr int kCalls = 9;
  Result<std::string> site_info(app::AppContext&, const std::string&) override {
    std::unique_lock lock(m);
    // Never counted down: once it reaches kCalls the condition stays true, so a query that wakes
    // late still passes after others have left.
    ++running;
    cv.notify_all();
    // Waiting releases the mutex, which lets the next query in to be counted. The time limit turns
    // tasks that block each other into an error answer instead of a test that hangs.
    if (!cv.wait_for(lock, 20s, [&] { return running >= kCalls; })) return fail("tasks waited for each other");
    return std::string("{}");
  }
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
};

class TaskConcurrencyTest : public ShellTest {
 protected:
  app::Services& services() override { return queries_; }
  GatheringQueries queries_;
};

TEST_F(TaskConcurrencyTest, TaskCommandsNeverWaitForEachOther) {
  open();
  std::mutex m;
  std::condition_variable cv;
  std::vector<Answer> answers;
  auto args = parse_json_value(R"({"url":"http://127.0.0.1:9/v"})");
  for (int i = 0; i < GatheringQueries::kCalls; ++i) {
    // The answers come from tasks that may finish at the same moment, so the vector is filled
    // under the mutex that the wait below uses.
    app::dispatch_command(*app_, "site_info", *args, [&](Answer a) {
      std::lock_guard lock(m);
      answers.push_back(std::move(a));
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  // Longer than the 20 seconds inside each query, so that failures arrive as answers. With room
  // for only eight tasks, eight would give up after 20 seconds and the ninth would then run, all
  // within this limit, and the loop below would show the error texts.
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return answers.size() == GatheringQueries::kCalls; }));
  for (const auto& a : answers) EXPECT_EQ(a, Answer("{}"));
}

// "Remove with files" sent from the window: deleting a download's files and its record may take
// long (a torrent of thousands of files), and the window has its answer before that work is done.
// Here the work cannot go on while another connection holds the download database's write lock.
TEST_F(CommandTableTest, RemoveWithFilesAnswersTheWindowBeforeItsFilesGo) {
  // Stands in for the download engine and must be set before open(). It makes three files through
  // make_file_at with o.owned but returns only the last path, so a removal that followed the
  // returned path alone would leave a.bin behind.
  engine_ = [](const std::optional<std::string>&, const std::string&, const fs::path& dir, const core::EngineOptions& o,
               const CancellationToken&, core::JobStatusSender*) -> Result<fs::path> {
    fs::create_directories(dir);
    fs::path last;
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
      auto made = test::make_file_at(*o.owned, dir, core::numbered_names(name), "final", core::EntryUse::Result);
      if (!made) return fail(std::move(made.error()));
      last = made->path;
    }
    return last;
  };
  auto m = open();
  ASSERT_TRUE(call("add_download", R"({"url":"http://127.0.0.1:9/three.bin","start":true})").has_value());
  // The download runs in the background; its files and final path can be relied on only once the
  // record says Completed.
  ASSERT_TRUE(wait_until([&] {
    auto r = m->find_download(1);
    return r && r->status == app::DownloadStatus::Completed;
  }));
  const fs::path dir = fs::path(*m->find_download(1)->final_path).parent_path();
  auto all_there = [&] {
    return fs::exists(dir / "a.bin") && fs::exists(dir / "b.bin") && fs::exists(dir / "c.bin");
  };
  ASSERT_TRUE(all_there());

  // A second connection to the same database file, independent of the manager's own.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((app_dir() / "downloads.db").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write. The
  // database allows one writer at a time, so the manager cannot delete the record until the
  // ROLLBACK below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::optional<Answer> answer;
  bool there_when_answered = false;
  // Dispatched directly so that the callback can look at the disk at the very moment the answer is
  // given.
  app::dispatch_command(*app_, "remove_downloads", *parse_json_value(R"({"ids":[1],"deleteFile":true})"),
                        [&](Answer a) {
                          there_when_answered = all_there();
                          answer = std::move(a);
                        });
  // Read while the other connection still holds the lock. An answer that waited for the database
  // work could not be here yet.
  const bool answered = answer.has_value();
  // The lock has to go before the waits below, or the removal they wait for could never finish.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(answered) << "the window waits for the removal";
  EXPECT_TRUE(there_when_answered) << "the files went before the window had its answer";
  // The callback writes to local variables by reference, so even a late answer must arrive before
  // the test ends.
  EXPECT_TRUE(wait_until([&] { return answer.has_value(); }));
  EXPECT_EQ(answer, Answer("null"));
  // The answer only means that the removal was accepted; the record and the files go later, so
  // both are polled for.
  EXPECT_TRUE(wait_until([&] { return !m->find_download(1) && !fs::exists(dir / "a.bin") && !fs::exists(dir / "c.bin"); }));
}

TEST_F(CommandTableTest, FileCommandsFollowTheFinishedFile) {
  // The file name holds spaces and double quotes, which would show up in the recorded command if
  // the path were ever split or escaped for a shell.
  engine_ = [](const std::optional<std::string>&, const std::string&, const fs::path& dir, const core::EngineOptions&,
               const CancellationToken&, core::JobStatusSender*) -> Result<fs::path> {
    fs::create_directories(dir);
    const fs::path file = dir / "done \"quoted\" name.bin";
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(file) << "data";
    return file;
  };
  auto m = open();
  auto id = call("add_download", R"({"url":"http://127.0.0.1:9/done.bin","start":true})");
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(wait_until([&] {
    auto r = m->find_download(1);
    return r && r->status == app::DownloadStatus::Completed;
  }));
  const auto rec = *m->find_download(1);
  ASSERT_TRUE(rec.final_path.has_value());

  // The recorder is shared by the whole program and may already hold entries, so the checks below
  // count from this position.
  const auto before = platform::recorded_shell_opens().size();
  check({"open_file", R"({"id":1})", true, "null"}, call("open_file", R"({"id":1})"));
  check({"open_folder", R"({"id":1})", true, "null"}, call("open_folder", R"({"id":1})"));
  check({"share_file", R"({"id":1})", false, "sharing is available on the phone app only"}, call("share_file", R"({"id":1})"));
  // With the file gone open_file has nothing to open and fails, while open_folder falls back from
  // showing the file to opening its folder.
  fs::remove(*rec.final_path);
  check({"open_file", R"({"id":1})", false, "file was moved or deleted"}, call("open_file", R"({"id":1})"));
  check({"open_folder", R"({"id":1})", true, "null"}, call("open_folder", R"({"id":1})"));

  auto opens = platform::recorded_shell_opens();
  // Five calls leave three entries: the first open_file and both open_folder calls. The refused
  // share_file and the second open_file must not start anything. Fatal, because the entries are
  // indexed below.
  ASSERT_EQ(opens.size(), before + 3);
  // The path is one argument of its own, with the quotes in the name unchanged.
  EXPECT_EQ(opens[before], (std::vector<std::string>{"xdg-open", *rec.final_path}));
  ASSERT_EQ(opens[before + 1].size(), 2u);
  EXPECT_EQ(opens[before + 1][0], "FileManager1.ShowItems");
  // Only the start is compared, since the spaces and quotes of this name are encoded in the
  // address.
  EXPECT_TRUE(opens[before + 1][1].starts_with("file://"));
  EXPECT_EQ(opens[before + 2], (std::vector<std::string>{"xdg-open", rec.dir}));
}

// A relative folder or file whose name holds a colon ("Re: notes") is still a path: it reaches
// the opener absolute, never as an address of some scheme nor as an option.
TEST_F(CommandTableTest, RelativePathsWithAColonReachTheOpenerAbsolute) {
  const fs::path work = app_dir().parent_path() / "work";
  fs::create_directories(work);
  const fs::path was = fs::current_path();
  // The current folder belongs to the whole process, so later tests would see the change if it
  // were not undone.
  fs::current_path(work);
  // Restores the folder from its destructor, which also runs when a failed ASSERT leaves the test
  // early.
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{was};
  engine_ = [](const std::optional<std::string>&, const std::string&, const fs::path& dir, const core::EngineOptions&,
               const CancellationToken&, core::JobStatusSender*) -> Result<fs::path> {
    fs::create_directories(dir);
    const fs::path file = dir / "a:b.bin";
    std::ofstream(file) << "data";
    return file;
  };
  auto m = open();
  // The folder is relative, and "Re:" at its start has the form of a URL scheme. Passed on as it
  // stands, it could be taken for an address.
  auto id = call("add_download", R"({"url":"http://127.0.0.1:9/a.bin","dir":"Re: notes","start":true})");
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(wait_until([&] {
    auto r = m->find_download(1);
    return r && r->status == app::DownloadStatus::Completed;
  }));
  const auto before = platform::recorded_shell_opens().size();
  check({"open_file", R"({"id":1})", true, "null"}, call("open_file", R"({"id":1})"));
  check({"open_folder", R"({"id":1})", true, "null"}, call("open_folder", R"({"id":1})"));
  // The file is found under work, which shows that the relative folder was resolved against the
  // current folder. Deleting it makes the next open_folder open the folder itself.
  fs::remove(work / "Re: notes" / "a:b.bin");
  check({"open_folder", R"({"id":1})", true, "null"}, call("open_folder", R"({"id":1})"));
  const auto opens = platform::recorded_shell_opens();
  ASSERT_EQ(opens.size(), before + 3);
  EXPECT_EQ(opens[before], (std::vector<std::string>{"xdg-open", (work / "Re: notes" / "a:b.bin").string()}));
  // The file shown selected in its folder, by its absolute address.
  EXPECT_EQ(opens[before + 1], (std::vector<std::string>{"FileManager1.ShowItems",
                                                         "file://" + work.string() + "/Re:%20notes/a:b.bin"}));
  EXPECT_EQ(opens[before + 2], (std::vector<std::string>{"xdg-open", (work / "Re: notes").string()}));
}

// A folder that cannot take the download is refused when the download is added, with the reason
// and the folder, and nothing is listed; a folder that is missing but can be made is fine.
TEST_F(CommandTableTest, AddDownloadRefusesAFolderThatCannotTakeTheFile) {
  const fs::path base = app_dir().parent_path() / "Downloads";
  fs::create_directories(base / "kept");
  // An ordinary file, used below both as the download folder itself and as the parent of one.
  std::ofstream(base / "notes.txt") << "notes";
  auto m = open();
  struct FolderCase {
    std::string dir;
    bool ok;
    std::string error;
  };
  // The error repeats the folder as the caller wrote it, so the row with a trailing slash gets the
  // slash back. A folder below a file fails with the system's error 20, ENOTDIR. The last row
  // needs two levels made and is still accepted.
  const std::vector<FolderCase> cases = {
      {(base / "notes.txt").string(), false, "folder_is_file: " + (base / "notes.txt").string()},
      {(base / "notes.txt").string() + "/", false, "folder_is_file: " + (base / "notes.txt").string() + "/"},
      {(base / "notes.txt" / "new").string(), false,
       "folder_not_creatable: " + (base / "notes.txt" / "new").string() + ": Not a directory (os error 20)"},
      {(base / "kept").string(), true, ""},
      {(base / "new" / "deeper").string(), true, ""},
  };
  // Downloads accepted so far, which is also the expected length of the list after each row.
  int added = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // The accepted rows need different links, because a link that is already listed gives back its
    // old id and the list would not grow. They get "0-1.bin" and "1-1.bin"; the refused rows share
    // "0-0.bin", which is harmless as they are never listed.
    const std::string args = ordered_json{
        {"url", "http://127.0.0.1:9/" + std::to_string(added) + "-" + std::to_string(c.ok) + ".bin"},
        {"dir", c.dir},
        {"start", false}}.dump();
    auto answer = call("add_download", args);
    ASSERT_EQ(answer.has_value(), c.ok) << describe(answer);
    if (c.ok) {
      ++added;
    } else {
      EXPECT_EQ(answer.error(), c.error);
    }
    // Checked after every row, so a refused download that was listed anyway is caught at the row
    // that caused it.
    EXPECT_EQ(m->list_downloads().size(), static_cast<std::size_t>(added));
  }
  // Without a folder of its own the download goes to the settings' folder, checked the same way.
  auto settings = m->settings_snapshot();
  settings.download_dir = (base / "notes.txt").string();
  // Saving accepts a download folder that is really a file; the refusal comes when a download is
  // about to use it.
  ASSERT_TRUE(m->save_settings(settings).has_value());
  auto answer = call("add_download", R"({"url":"http://127.0.0.1:9/default.bin","dir":null,"start":true})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "folder_is_file: " + (base / "notes.txt").string());
  EXPECT_EQ(m->list_downloads().size(), static_cast<std::size_t>(added));
  // The row for new/deeper was accepted with "start":false, so no download has had a reason to
  // create the folder.
  EXPECT_FALSE(fs::exists(base / "new")) << "a check must not make the folder";
}

TEST_F(CommandTableTest, TakeExternalRequestsEmptiesPendingInOrder) {
  open();
  {
    // The list is shared and guarded by this lock. The enclosing block releases it before the
    // command runs, since the command empties the same list.
    std::lock_guard lock(app_->pending.lock);
    ExternalRequest a, b;
    a.url = "https://127.0.0.1/1";
    a.source = "browser";
    b.url = "magnet:?xt=2";
    b.force_site = true;
    app_->pending.list.push_back(a);
    app_->pending.list.push_back(b);
  }
  auto first = call("take_external_requests");
  ASSERT_TRUE(first.has_value());
  // Compared as text, which pins the order of the keys and the order of the requests. Fields that
  // were not set are written as null instead of being left out, and force_site falls back to
  // false.
  EXPECT_EQ(*first,
            R"([{"url":"https://127.0.0.1/1","referer":null,"cookie":null,"user_agent":null,"file_name":null,"quality":null,"source":"browser","force_site":false,"cookies_txt":null},)"
            R"({"url":"magnet:?xt=2","referer":null,"cookie":null,"user_agent":null,"file_name":null,"quality":null,"source":null,"force_site":true,"cookies_txt":null}])");
  // Taking the requests also removes them, so a second call must not deliver them again.
  EXPECT_EQ(*call("take_external_requests"), "[]");
}

TEST_F(CommandTableTest, SettingsRoundTripThroughSaveAndGet) {
  open();
  auto settings = json::parse(*call("get_settings"));
  settings["minimize_to_tray"] = false;
  // Zero is out of range for this setting, so the saved value differs from the one sent.
  settings["max_concurrent"] = 0;  // sanitised, not refused
  auto saved = call("save_settings", json{{"settings", settings}}.dump());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(json::parse(*saved)["minimize_to_tray"], false);
  // Compared with the answer of save_settings and not with what was sent, because the stored
  // settings are the sanitised ones.
  EXPECT_EQ(json::parse(*call("get_settings")), json::parse(*saved));
}

// The page subscribes to events and then reads the list; that first read is when a notice from the
// opening (the damaged settings file) can reach it, and it comes once.
TEST_F(CommandTableTest, TheFirstListReadSendsTheOpeningsNotice) {
  fs::create_directories(app_dir());
  // Cut off in the middle of "false", so it cannot be parsed. It has to be on disk before open(),
  // which reads the settings.
  ASSERT_TRUE(write_file_atomic(app_dir() / app::kSettingsFileName, R"({"torrent_dht": fals)"));
  open();
  // Nothing is sent during the opening itself, when no page could be listening yet.
  EXPECT_TRUE(frontend_.payloads("notice").empty());
  ASSERT_TRUE(call("list_downloads").has_value());
  ASSERT_TRUE(call("list_downloads").has_value());
  // Two reads but one notice. Its text carries the name of the damaged copy after the colon.
  EXPECT_EQ(frontend_.payloads("notice"),
            std::vector<ordered_json>{ordered_json("settings_damaged:settings.json.damaged")});
}

}  // namespace
}  // namespace kolv::test
