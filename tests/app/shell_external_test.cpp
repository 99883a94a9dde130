// Links from outside the window: the external-add path, a forwarded launch, and start-up's batch.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <glib.h>

#include "app/shell/external.hpp"
#include "app/shell/handlers.hpp"
#include "app/shell/startup.hpp"
#include "tests/app/shell_fixture.hpp"

namespace kolv::test {
namespace {

struct KnowsOneVideoSite : app::Services {
  bool is_video_site(const std::string& url) override { return url.starts_with("https://video.test/"); }
};

class ExternalTest : public ShellTest {
 protected:
  app::Services& services() override { return sites_; }

  ExternalRequest request(const std::string& url, std::optional<std::string> source = std::nullopt) {
    ExternalRequest r;
    r.url = url;
    r.source = std::move(source);
    return r;
  }
  std::vector<ExternalRequest> pending() {
    std::lock_guard lock(app_->pending.lock);
    return app_->pending.list;
  }
  void put_inbox(const std::string& name, const std::string& url) {
    fs::create_directories(app_dir() / "inbox");
    std::ofstream(app_dir() / "inbox" / name) << R"({"url":")" << url << R"(","source":"browser"})";
  }
  void confirm(bool on, const std::string& subtitles = "") {
    auto s = app_->manager()->settings_snapshot();
    s.browser_confirm = on;
    s.subtitle_langs = subtitles;
    ASSERT_TRUE(app_->manager()->save_settings(s).has_value());
  }

  KnowsOneVideoSite sites_;
};

TEST_F(ExternalTest, RequestsBeforeStartUpWaitInEarly) {
  fs::create_directories(app_dir());  // the manager has not created it yet
  app::accept_external_requests(*app_, {request("https://127.0.0.1/a", "browser"), request("magnet:?xt=1")});
  {
    std::lock_guard lock(app_->early.lock);
    EXPECT_EQ(app_->early.list.size(), 2u);
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("browser request: https://127.0.0.1/a (browser)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("browser request: magnet:?xt=1 (?)\n"), std::string::npos) << log;
  const auto still = log.find("still starting: request kept for later\n");
  ASSERT_NE(still, std::string::npos);
  EXPECT_EQ(log.find("still starting", still + 1), std::string::npos);
  EXPECT_EQ(frontend_.shown(), 0);
}

// The log names each request's link and source, never a secret the request carries: no cookie, no
// cookies.txt, no user name or password in the link.
TEST_F(ExternalTest, TheRequestLogHoldsNoSecrets) {
  fs::create_directories(app_dir());
  auto r = request("https://user:SECRET-PASS@127.0.0.1:8080/a@b?q=1", "browser");
  r.cookie = "SECRET-COOKIE";
  r.cookies_txt = "SECRET-JAR";
  app::accept_external_requests(*app_, {r, request("magnet:?xt=urn:btih:1&dn=a@b")});
  const std::string log = log_text();
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  EXPECT_NE(log.find("browser request: https://127.0.0.1:8080/a@b?q=1 (browser)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("browser request: magnet:?xt=urn:btih:1&dn=a@b (?)\n"), std::string::npos) << log;
}

TEST_F(ExternalTest, WithConfirmationTheBatchWaitsInPendingWithOneEvent) {
  open();
  confirm(true);
  app::accept_external_requests(*app_, {request("https://127.0.0.1/a"), request("https://127.0.0.1/b")});
  app::accept_external_requests(*app_, {});
  EXPECT_EQ(pending().size(), 2u);
  EXPECT_EQ(frontend_.count("external-add"), 1u);
  EXPECT_EQ(frontend_.shown(), 1);
  EXPECT_TRUE(app_->manager()->list_downloads().empty());
}

TEST_F(ExternalTest, WithoutConfirmationEachRequestIsAddedAndStarted) {
  auto m = open();
  confirm(false, "  en,bn ");
  ASSERT_TRUE(m->add_download("https://127.0.0.1/listed.zip", std::nullopt, std::nullopt, {}, false).has_value());

  auto site = request("https://video.test/watch?v=1");
  auto forced = request("https://127.0.0.1/page");
  forced.force_site = true;
  auto plain = request("https://127.0.0.1/file.zip");
  plain.file_name = "named.zip";
  plain.quality = "720p";
  plain.referer = "https://127.0.0.1/";
  auto listed = request("https://127.0.0.1/listed.zip");
  listed.cookies_txt = "# Netscape HTTP Cookie File\n";
  app::accept_external_requests(*app_, {site, request("ftp://127.0.0.1/x"), forced, plain, listed});

  auto list = m->list_downloads();
  ASSERT_EQ(list.size(), 4u);
  std::map<std::string, app::DownloadRecord> by_url;
  for (const auto& r : list) by_url[r.url] = r;
  EXPECT_EQ(by_url.at(site.url).options.subtitles, "en,bn");
  EXPECT_EQ(by_url.at(forced.url).options.subtitles, "en,bn");
  EXPECT_TRUE(by_url.at(forced.url).options.force_site);
  EXPECT_FALSE(by_url.at(plain.url).options.subtitles.has_value());
  EXPECT_EQ(by_url.at(plain.url).options.quality, "720p");
  EXPECT_EQ(by_url.at(plain.url).options.referer, "https://127.0.0.1/");
  EXPECT_EQ(by_url.at(plain.url).file_name, "named.zip");
  EXPECT_NE(by_url.at(plain.url).status, app::DownloadStatus::Paused);
  EXPECT_TRUE(m->write_cookie_file(by_url.at(listed.url).id).has_value());
  EXPECT_NE(log_text().find("could not add: "), std::string::npos) << log_text();
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(frontend_.count("external-add"), 0u);
}

TEST_F(ExternalTest, BlankSubtitleLanguagesGiveNoSubtitles) {
  auto m = open();
  confirm(false, "   ");
  app::accept_external_requests(*app_, {request("https://video.test/watch?v=2")});
  auto list = m->list_downloads();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].options.subtitles.has_value());
}

TEST_F(ExternalTest, SecondLaunchArguments) {
  open();
  confirm(true);
  struct LaunchCase {
    std::vector<std::string> args;
    std::vector<std::string> pending_urls;
    int shown;
  };
  const fs::path named = app_dir() / "inbox" / "200-1.json";
  const std::vector<LaunchCase> cases = {
      // --kolv-open wins and the inbox is left alone.
      {{"kolv-app", "--kolv-inbox", named.string(), "--kolv-open", "magnet:?xt=urn:btih:AA"}, {"magnet:?xt=urn:btih:AA"}, 1},
      // --kolv-open as the last argument: the inbox hand-off; the named file first, then the rest.
      {{"kolv-app", "--kolv-inbox", "/elsewhere/200-1.json", "--kolv-open"},
       {"https://127.0.0.1/named", "https://127.0.0.1/other"}, 1},
      // The named file is gone and nothing else waits: nothing happens, the window stays.
      {{"kolv-app", "--kolv-inbox", named.string()}, {}, 0},
      // Plain launch: the window comes forward.
      {{"kolv-app", "--kolv-open=magnet:?xt=1"}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    put_inbox("200-1.json", "https://127.0.0.1/named");
    put_inbox("100-1.json", "https://127.0.0.1/other");
    if (c.pending_urls.empty() && c.shown == 0) {
      fs::remove(app_dir() / "inbox" / "200-1.json");
      fs::remove(app_dir() / "inbox" / "100-1.json");
    }
    const int shown_before = frontend_.shown();
    app::handle_second_instance(*app_, c.args, "/");
    std::vector<std::string> urls;
    {
      std::lock_guard lock(app_->pending.lock);
      for (const auto& r : app_->pending.list) urls.push_back(r.url);
      app_->pending.list.clear();
    }
    EXPECT_EQ(urls, c.pending_urls);
    EXPECT_EQ(frontend_.shown() - shown_before, c.shown);
    fs::remove_all(app_dir() / "inbox");
  }
}

// The when-done "exit" runs on the schedule's thread; the program ends from the main loop.
TEST_F(ExternalTest, TheManagersExitRunsOnTheMainLoop) {
  auto exit_program = app::exit_through_main_loop(*app_);
  std::thread([&] { exit_program(); }).join();
  EXPECT_TRUE(frontend_.exits().empty());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(frontend_.exits(), std::vector<int>{0});
}

// Every way out of a running program (the tray's Exit, the when-done "exit") first writes the
// bytes running downloads have reached: the next start shows them, not the 0 B of the row's last
// write. (Closing the window without the tray ends through the same AppContext::exit_program.)
TEST_F(ExternalTest, LeavingSavesTheBytesOfRunningDownloads) {
  struct ExitCase {
    const char* name;
    std::function<void(app::AppContext&)> leave;
  };
  const std::vector<ExitCase> cases = {
      {"the tray's Exit", [](app::AppContext& app) { app::handle_tray_menu_event(app, "quit"); }},
      {"the when-done exit",
       [](app::AppContext& app) {
         auto exit_program = app::exit_through_main_loop(app);
         std::thread([&] { exit_program(); }).join();
         while (g_main_context_iteration(nullptr, FALSE)) {
         }
       }},
  };
  engine_ = [](const std::optional<std::string>&, const std::string&, const fs::path&,
               const core::EngineOptions&, const CancellationToken& cancel,
               core::JobStatusSender* status) -> Result<fs::path> {
    core::publish_http_progress(*status, {}, 31'457'280, 0.0, 1, {});
    while (!cancel.wait_for(std::chrono::milliseconds(20))) {
    }
    return std::unexpected(core::Cancelled());
  };
  auto m = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = m->add_download(fmt::format("https://127.0.0.1/{}.bin", frontend_.exits().size()),
                                    std::nullopt, std::nullopt, {}, true);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(wait_until([&] { return m->list_downloads().back().downloaded == 31'457'280; }));
    const auto exits = frontend_.exits().size();
    c.leave(*app_);
    ASSERT_EQ(frontend_.exits().size(), exits + 1);

    // What the next start reads.
    auto db = app::Database::open(app_dir() / app::kDatabaseFileName);
    ASSERT_TRUE(db.has_value());
    auto rows = db->load();
    ASSERT_TRUE(rows.has_value());
    ASSERT_FALSE(rows->empty());
    EXPECT_EQ(rows->back().id, *id);
    EXPECT_EQ(rows->back().downloaded, 31'457'280u);
    m->pause_downloads({*id});
  }
}

TEST_F(ExternalTest, StartUpCollectsEarlyInboxAndOwnArgumentThenWatchesTheInbox) {
  // Lives as long as the detached inbox watch it starts.
  auto* frontend = new RecordingFrontend();
  auto* app = new app::AppContext(*frontend, sites_, {"kolv-app", "--kolv-open", "magnet:?xt=own", "--kolv-open", "x"});
  app::accept_external_requests(*app, {request("https://127.0.0.1/early", "browser")});
  put_inbox("300-1.json", "https://127.0.0.1/inbox");

  app::SetupHooks hooks;
  int trays = 0;
  hooks.build_tray = [&] {
    ++trays;
    return Status{};
  };
  hooks.inbox_watch.interval = std::chrono::milliseconds(20);
  auto s = app::setup_app(*app, hooks);
  ASSERT_TRUE(s.has_value()) << chain_text(s.error());
  EXPECT_EQ(trays, 1);
  ASSERT_TRUE(app->manager());
  EXPECT_NE(log_text().find("started; 2 waiting browser request(s)\n"), std::string::npos) << log_text();
  {
    std::lock_guard lock(app->pending.lock);
    ASSERT_EQ(app->pending.list.size(), 3u);
    EXPECT_EQ(app->pending.list[0].url, "https://127.0.0.1/early");
    EXPECT_EQ(app->pending.list[1].url, "https://127.0.0.1/inbox");
    EXPECT_EQ(app->pending.list[2].url, "magnet:?xt=own");
    EXPECT_EQ(app->pending.list[2].source, "torrent");
  }
  EXPECT_EQ(frontend->count("external-add"), 1u);

  put_inbox("400-1.json", "https://127.0.0.1/later");
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(app->pending.lock);
    return app->pending.list.size() == 4;
  }));
  EXPECT_TRUE(wait_until([&] { return log_text().find("inbox watch picked up 1 request(s)\n") != std::string::npos; }));
}

TEST_F(ExternalTest, StartUpFailsWhenTheTrayCannotBeBuilt) {
  auto* frontend = new RecordingFrontend();
  auto* app = new app::AppContext(*frontend, sites_, {"kolv-app"});
  app::SetupHooks hooks;
  hooks.build_tray = [] { return Status(fail("could not create the tray icon")); };
  hooks.inbox_watch.interval = std::chrono::hours(1);
  ::testing::internal::CaptureStderr();
  auto s = app::setup_app(*app, hooks);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(outer_text(s.error()), "could not create the tray icon");
  EXPECT_TRUE(app->manager());  // opened before the tray, and still the start fails
  // The test program has no kolv-native-host beside it: start-up says so once and goes on.
  const std::string here = fs::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(err, "browser integration not registered: kolv-native-host not found next to the app (" + here +
                     ")\n");
  EXPECT_EQ(log_text().find("browser integration"), std::string::npos);
}

TEST_F(ExternalTest, CloseAndTrayHandlers) {
  using W = app::WindowEvent;
  EXPECT_FALSE(app::handle_window_event(*app_, W::CloseRequested));  // before start-up nothing keeps the window
  auto m = open();
  EXPECT_FALSE(app::handle_window_event(*app_, W::Other));
  EXPECT_EQ(frontend_.hidden(), 0);
  EXPECT_TRUE(app::handle_window_event(*app_, W::CloseRequested));
  EXPECT_EQ(frontend_.hidden(), 1);
  auto s = m->settings_snapshot();
  s.minimize_to_tray = false;
  ASSERT_TRUE(m->save_settings(s).has_value());
  EXPECT_FALSE(app::handle_window_event(*app_, W::CloseRequested));
  EXPECT_EQ(frontend_.hidden(), 1);

  using K = app::TrayEventKind;
  using B = app::MouseButton;
  using S = app::ButtonState;
  const std::vector<std::pair<app::TrayIconEvent, int>> clicks = {
      {{K::Click, B::Left, S::Up}, 1},     {{K::Click, B::Left, S::Down}, 0},  {{K::Click, B::Right, S::Up}, 0},
      {{K::Click, B::Middle, S::Up}, 0},   {{K::DoubleClick, B::Left, S::Up}, 0}, {{K::Enter, B::Left, S::Up}, 0},
      {{K::Move, B::Left, S::Up}, 0},      {{K::Leave, B::Left, S::Up}, 0},
  };
  for (const auto& [event, shows] : clicks) {
    const int before = frontend_.shown();
    app::handle_tray_icon_event(*app_, event);
    EXPECT_EQ(frontend_.shown() - before, shows);
  }

  ASSERT_TRUE(m->add_download("https://127.0.0.1/q.zip", std::nullopt, std::nullopt, {}, true).has_value());
  app::handle_tray_menu_event(*app_, "Show");
  app::handle_tray_menu_event(*app_, "show");
  app::handle_tray_menu_event(*app_, "pause_all");
  EXPECT_TRUE(wait_until([&] { return m->find_download(1)->status == app::DownloadStatus::Paused; }));
  EXPECT_TRUE(frontend_.exits().empty());
  app::handle_tray_menu_event(*app_, "quit");
  EXPECT_EQ(frontend_.exits(), std::vector<int>{0});
}

}  // namespace
}  // namespace kolv::test
