// The "downloads" event loop, the daily schedule and the one-time action after all downloads.
#include <atomic>
#include <future>

#include <fmt/format.h>

#include "common/files.hpp"
#include "platform/power.hpp"
#include "tests/app/manager_fixture.hpp"

namespace kolv::test {
namespace {

using app::DownloadStatus;

// A local time: 2026-12-14 was a Monday (weekday 1).
std::tm local_time(int mday, int weekday, int hour, int minute) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = mday;
  t.tm_wday = weekday;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

// The number of "downloads" events once no more arrive over several ticks.
std::size_t settled_downloads_events(const EventRecorder& events) {
  std::size_t before = events.count("downloads");
  for (int round = 0; round < 40; ++round) {
    std::this_thread::sleep_for(150ms);
    const std::size_t now = events.count("downloads");
    if (now == before) return now;
    before = now;
  }
  return before;
}

// The list as the page holds it after the "downloads" events so far: a whole list replaces it, a
// list of changed rows replaces those rows.
ordered_json page_list(const EventRecorder& events) {
  ordered_json list = ordered_json::array();
  for (const auto& [event, payload] : events.events()) {
    if (event != "downloads") continue;
    if (payload.is_array()) {
      list = payload;
      continue;
    }
    for (const auto& row : payload.at("changed"))
      for (auto& held : list)
        if (held["id"] == row["id"]) held = row;
  }
  return list;
}

TEST_F(ManagerTest, DownloadsEventWhileRunningOnceAfterAChangeNoneWhenIdle) {
  open();
  // The first tick sends the (empty) list, then an idle manager is silent.
  ASSERT_TRUE(eventually([&] { return events->count("downloads") == 1; }));
  EXPECT_EQ(events->events().front().second, ordered_json::array());
  EXPECT_EQ(settled_downloads_events(*events), 1u);

  // A change that starts nothing is sent, then the list is quiet again (the add and its queue pump
  // each mark a change, so one or two events).
  const auto paused = add("http://127.0.0.1/later.bin", false);
  ASSERT_TRUE(eventually([&] { return events->count("downloads") >= 2; }));
  EXPECT_LE(settled_downloads_events(*events), 3u);
  const auto idle = events->count("downloads");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(events->count("downloads"), idle);

  // While something downloads, the list keeps coming.
  const std::string url = "http://127.0.0.1/running.bin";
  const auto id = add(url);
  ASSERT_TRUE(eventually([&] { return events->count("downloads") >= 8; }));

  // Its end is sent once, then nothing more.
  engine.finish(url);
  ASSERT_TRUE(becomes(id, DownloadStatus::Completed));
  ASSERT_TRUE(eventually([&] {
    const auto list = page_list(*events);
    return list.size() == 2 && list[1]["status"] == "Completed";
  }));
  const auto after = settled_downloads_events(*events);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(events->count("downloads"), after);

  // The rows come with every key in their fixed order.
  const auto last = page_list(*events);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0]["id"], paused);
  EXPECT_EQ(last[0].begin().key(), "id");
  EXPECT_EQ((--last[0].end()).key(), "note");
  EXPECT_EQ(last[1]["stage"], "Done");
}

// With downloads listed, an event carries only the rows that changed since the one before; the whole
// list comes first and again whenever a download comes or goes.
TEST_F(ManagerTest, DownloadsEventCarriesOnlyTheChangedRows) {
  // The running download's engine reports the bytes the test sets, until it is stopped.
  // Shared: the job outlives this body until the fixture stops it.
  auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::string url = "http://127.0.0.1/running.bin";
  engine.on(url, [bytes](const EngineCall&, const CancellationToken& cancel, core::JobStatusSender* status) -> Result<fs::path> {
    core::publish_http_start(*status, "running.bin", 1000);
    std::uint64_t told = 0;
    while (!cancel.wait_for(5ms)) {
      if (const auto now = bytes->load(); now != told) core::publish_http_progress(*status, {}, told = now, 10.0, 1, {});
    }
    return std::unexpected(core::Cancelled());
  });
  open();
  ASSERT_TRUE(eventually([&] { return events->count("downloads") == 1; }));
  const auto quiet = add("http://127.0.0.1/quiet.bin", false);
  const auto running = add(url);
  ASSERT_TRUE(becomes(running, DownloadStatus::Downloading));
  // Once both are listed, the running one's progress changes its row alone.
  ASSERT_TRUE(eventually([&] { return page_list(*events).size() == 2; }));
  for (std::uint64_t step = 1; step <= 3; ++step) {
    events->clear();
    *bytes = step * 100;
    ASSERT_TRUE(eventually([&] {
      for (const auto& [event, payload] : events->events())
        if (event == "downloads" && payload.is_object())
          for (const auto& row : payload["changed"])
            if (row["downloaded"] == step * 100) return true;
      return false;
    })) << step;
    for (const auto& [event, payload] : events->events()) {
      if (event != "downloads") continue;
      ASSERT_TRUE(payload.is_object()) << payload.dump();
      for (const auto& row : payload.at("changed")) {
        EXPECT_EQ(row["id"], running) << row.dump();
        EXPECT_EQ(row.begin().key(), "id");
      }
    }
  }
  // While its row stays the same, the running download's events carry no row.
  events->clear();
  ASSERT_TRUE(eventually([&] { return events->count("downloads") >= 2; }));
  for (const auto& [event, payload] : events->events()) {
    if (event == "downloads") EXPECT_EQ(payload, (ordered_json{{"changed", ordered_json::array()}}));
  }

  // A download added: the whole list again, then changed rows only.
  events->clear();
  const auto added = add("http://127.0.0.1/added.bin", false);
  ASSERT_TRUE(eventually([&] {
    const auto all = events->events();
    return std::any_of(all.begin(), all.end(), [](const auto& e) {
      return e.first == "downloads" && e.second.is_array() && e.second.size() == 3;
    });
  }));
  const auto list = page_list(*events);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], quiet);
  EXPECT_EQ(list[2]["id"], added);
  // A removal too.
  events->clear();
  manager->remove_downloads({quiet}, false);
  ASSERT_TRUE(eventually([&] {
    const auto all = events->events();
    return std::any_of(all.begin(), all.end(), [](const auto& e) {
      return e.first == "downloads" && e.second.is_array() && e.second.size() == 2;
    });
  }));
}

struct ScheduleCase {
  const char* name;
  app::Schedule schedule;
  std::vector<std::tm> ticks;
  std::vector<std::string> notices;
  DownloadStatus paused_after;  // the download that was Paused
};

TEST_F(ManagerTest, ScheduleStartsAndStopsByTimeAndWeekday) {
  const std::vector<ScheduleCase> cases = {
      {"start on a listed day, once per day", {true, "02:00", "", {1, 3}},
       {local_time(14, 1, 2, 0), local_time(14, 1, 2, 0)}, {"schedule_start"}, DownloadStatus::Downloading},
      {"Sunday is day 0", {true, "02:00", "", {0}}, {local_time(13, 0, 2, 0)}, {"schedule_start"},
       DownloadStatus::Downloading},
      {"not on an unlisted day", {true, "02:00", "08:00", {0, 6}}, {local_time(14, 1, 2, 0), local_time(14, 1, 8, 0)}, {},
       DownloadStatus::Paused},
      {"other minutes do nothing", {true, "02:00", "08:00", {}}, {local_time(14, 1, 2, 1), local_time(14, 1, 7, 59)}, {},
       DownloadStatus::Paused},
      {"switched off", {false, "02:00", "08:00", {}}, {local_time(14, 1, 2, 0)}, {}, DownloadStatus::Paused},
      {"start again the next day", {true, "02:00", "", {}}, {local_time(14, 1, 2, 0), local_time(15, 2, 2, 0)},
       {"schedule_start", "schedule_start"}, DownloadStatus::Downloading},
      {"stop pauses everything", {true, "", "08:00", {}}, {local_time(14, 1, 8, 0)}, {"schedule_stop"},
       DownloadStatus::Paused},
      {"start and stop in the same minute", {true, "08:00", "08:00", {}}, {local_time(14, 1, 8, 0)},
       {"schedule_start", "schedule_stop"}, DownloadStatus::Paused},
      {"a time with a plus never matches", {true, "+2:00", "", {}}, {local_time(14, 1, 2, 0)}, {}, DownloadStatus::Paused},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    close_manager();
    app_dir = root.path() / fmt::format("app-{}", n);
    events->clear();
    write_settings_file([&](app::Settings& s) { s.schedule = c.schedule; });
    open();
    const auto failed_url = fmt::format("http://127.0.0.1/failed-{}.bin", n);
    engine.on(failed_url, [](const EngineCall&, const CancellationToken&, core::JobStatusSender*) -> Result<fs::path> {
      return std::unexpected(Error("gone"));
    });
    const auto failed = add(failed_url);
    ASSERT_TRUE(becomes(failed, DownloadStatus::Failed));
    const auto paused = add(fmt::format("http://127.0.0.1/paused-{}.bin", n++), false);
    events->clear();

    for (const auto& t : c.ticks) manager->scheduler_tick(t);
    EXPECT_EQ(events->notices(), c.notices);
    ASSERT_TRUE(becomes(paused, c.paused_after));
    // A Failed download is never restarted by the schedule.
    EXPECT_EQ(status(failed), DownloadStatus::Failed);
  }
}

TEST_F(ManagerTest, ScheduleLoopReadsTheInjectedClock) {
  write_settings_file([](app::Settings& s) { s.schedule = {true, "02:00", "", {}}; });
  app::ManagerOptions o = options();
  o.timing.schedule_first_tick = 10ms;
  o.timing.schedule_interval = 10ms;
  o.local_now = [] { return local_time(14, 1, 2, 0); };
  open(std::move(o));
  const auto id = add("http://127.0.0.1/night.bin", false);
  ASSERT_TRUE(becomes(id, DownloadStatus::Downloading));
  // Many ticks in the same minute, one start.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events->notices(), std::vector<std::string>{"schedule_start"});
}

TEST_F(ManagerTest, WhenDoneRunsOnceAfterActivityAndResetsTheSetting) {
  write_settings_file([](app::Settings& s) {
    s.when_done = "shutdown";
    s.schedule = {true, "03:00", "", {}};
  });
  open();
  const auto idle = local_time(14, 1, 1, 0);

  // Nothing has run yet: the action waits.
  manager->scheduler_tick(idle);
  EXPECT_TRUE(events->notices().empty());

  const std::string url = "http://127.0.0.1/last.bin";
  const auto id = add(url);
  ASSERT_TRUE(becomes(id, DownloadStatus::Downloading));
  manager->scheduler_tick(idle);
  EXPECT_TRUE(events->notices().empty());

  // A schedule start at the first idle tick holds the action back (it resumes the paused one).
  manager->pause_downloads({id});
  ASSERT_TRUE(becomes(id, DownloadStatus::Paused));
  manager->scheduler_tick(local_time(14, 1, 3, 0));
  EXPECT_EQ(events->notices(), std::vector<std::string>{"schedule_start"});
  ASSERT_TRUE(becomes(id, DownloadStatus::Downloading));

  engine.finish(url);
  ASSERT_TRUE(becomes(id, DownloadStatus::Completed));
  manager->scheduler_tick(idle);
  manager->scheduler_tick(idle);
  EXPECT_EQ(events->notices(), (std::vector<std::string>{"schedule_start", "when_done:shutdown"}));
  EXPECT_EQ(manager->dry_run_action(), "shutdown");
  EXPECT_EQ(platform::last_dry_run_action(), "shutdown");
  EXPECT_EQ(read_file(app_dir / "dry-run-actions.log").value_or(""), "shutdown\n");
  EXPECT_EQ(manager->settings_snapshot().when_done, "none");
  EXPECT_EQ(app::load_settings(app_dir / app::kSettingsFileName).when_done, "none");
  // The rest of the file is the settings as they were.
  EXPECT_EQ(app::load_settings(app_dir / app::kSettingsFileName).schedule.start, "03:00");
}

TEST_F(ManagerTest, AFailedDownloadEndsTheActivityToo) {
  write_settings_file([](app::Settings& s) { s.when_done = "sleep"; });
  open();
  const std::string url = "http://127.0.0.1/fail-last.bin";
  engine.on(url, [](const EngineCall&, const CancellationToken&, core::JobStatusSender*) -> Result<fs::path> {
    return std::unexpected(Error("refused"));
  });
  const auto id = add(url);
  ASSERT_TRUE(becomes(id, DownloadStatus::Failed));
  // The pump that started it counts as activity even though no tick saw it running.
  manager->scheduler_tick(local_time(14, 1, 12, 0));
  EXPECT_EQ(events->notices(), std::vector<std::string>{"when_done:sleep"});
  EXPECT_EQ(manager->dry_run_action(), "sleep");
}

// A when-done reset that falls between a save's file write and its new value in memory must not
// write its older copy over the save: the file and the memory agree, and both hold the save.
TEST_F(ManagerTest, AWhenDoneResetDuringASaveKeepsTheSave) {
  write_settings_file([](app::Settings& s) { s.when_done = "sleep"; });
  std::atomic<int> applied{0};
  std::weak_ptr<app::DownloadManager> weak;
  std::thread scheduler;
  app::ManagerOptions o = options();
  o.apply_torrent_settings = [&](const app::Settings&) {
    if (++applied != 2) return;  // the first call is the one at opening
    // The save is between its file write and its value in memory: run a tick on another thread now
    // and give it time to finish (with the fault it does; mended, it waits for the save).
    auto self = weak.lock();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    scheduler = std::thread([self, done] {
      self->scheduler_tick(local_time(14, 1, 12, 0));
      done->set_value();
    });
    finished.wait_for(300ms);
  };
  open(std::move(o));
  weak = manager;

  const std::string url = "http://127.0.0.1/race.bin";
  const auto id = add(url);
  ASSERT_TRUE(becomes(id, DownloadStatus::Downloading));
  manager->scheduler_tick(local_time(14, 1, 11, 0));  // activity seen
  engine.finish(url);
  ASSERT_TRUE(becomes(id, DownloadStatus::Completed));

  app::Settings changed = manager->settings_snapshot();
  changed.language = "en";
  ASSERT_TRUE(manager->save_settings(changed));
  scheduler.join();

  EXPECT_EQ(manager->dry_run_action(), "sleep");
  const app::Settings in_memory = manager->settings_snapshot();
  const app::Settings on_disk = app::load_settings(app_dir / app::kSettingsFileName);
  EXPECT_EQ(on_disk, in_memory);
  EXPECT_EQ(on_disk.language, "en");
}

// A listener that calls back into the manager, as the window's side may: it would wait forever
// (or trip the debug check) if an event were sent under the state lock.
class ReenteringSink : public app::EventSink {
 public:
  void emit(const std::string& event, const ordered_json&) override {
    if (auto m = manager.lock()) (void)m->settings_snapshot();
    std::lock_guard lock(mutex);
    seen.push_back(event);
  }
  std::weak_ptr<app::DownloadManager> manager;
  std::mutex mutex;
  std::vector<std::string> seen;
};

TEST_F(ManagerTest, EventsAreSentWithoutTheStateLock) {
  write_settings_file([](app::Settings& s) {
    s.schedule = {true, "02:00", "02:00", {}};
    s.data_caps = {{"Wi-Fi", 1}};
  });
  auto sink = std::make_shared<ReenteringSink>();
  app::ManagerOptions o = options();
  o.events = sink;
  o.networks.default_network_name = [] { return std::optional<std::string>("Wi-Fi"); };
  open(std::move(o));
  sink->manager = manager;

  const auto id = add("http://127.0.0.1/reenter.bin");
  ASSERT_TRUE(becomes(id, DownloadStatus::Downloading));
  core::JobStatus st;
  st.networks = {{"default", 2'000'000}};
  manager->account_progress(id, st);  // a data-limit notice
  ASSERT_TRUE(becomes(id, DownloadStatus::Paused));
  // Start and stop notices, and between them the data-limit notice of the download that the
  // start finds on its spent network.
  manager->scheduler_tick(local_time(14, 1, 2, 0));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sink->mutex);
    return std::count(sink->seen.begin(), sink->seen.end(), "notice") == 4 &&
           std::count(sink->seen.begin(), sink->seen.end(), "downloads") >= 1;
  }));
}

TEST(PowerActions, DryRunRecordsInsteadOfActing) {
  ASSERT_TRUE(platform::dry_run_actions());
  TempDir dir("kolv-power");
  bool exited = false;
  for (const char* action : {"exit", "sleep", "shutdown", "bogus"})
    platform::perform_power_action(action, dir.path(), [&] { exited = true; });
  EXPECT_FALSE(exited);
  EXPECT_EQ(read_file(dir.path() / "dry-run-actions.log").value_or(""), "exit\nsleep\nshutdown\n");
  EXPECT_EQ(platform::last_dry_run_action(), "shutdown");
}

}  // namespace
}  // namespace kolv::test
