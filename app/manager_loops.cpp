// The two background loops: the "downloads" event with the usage save, and the daily schedule with
// the one-time action after all downloads are done.
#include <algorithm>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "app/manager.hpp"
#include "common/log.hpp"
#include "platform/power.hpp"

namespace kolv::app {
using detail::StateLock;

namespace {

std::string format_tm(const std::tm& t, const char* format) {
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, format, &t);
  return std::string(buf, n);
}

}  // namespace

std::tm DownloadManager::now_local() const {
  if (options_.local_now) return options_.local_now();
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string downloads_event_json(const std::vector<DownloadManager::ListedRow>& rows, SentRows& sent) {
  const bool same_rows = sent && sent->size() == rows.size() &&
                         std::equal(rows.begin(), rows.end(), sent->begin(),
                                    [](const auto& row, const auto& was) { return row.first == was.first; });
  if (!same_rows) {
    sent.emplace();
    for (const auto& [id, text] : rows) sent->emplace(id, text);
    return join_rows_json(rows);
  }
  std::string out = R"({"changed":[)";
  bool first = true;
  for (const auto& [id, text] : rows) {
    auto& was = (*sent)[id];
    // A row written again with the same text (a reset mark without a visible change) is not sent.
    if (was != text && *was != *text) {
      if (!first) out.push_back(',');
      out.append(*text);
      first = false;
    }
    was = text;
  }
  out.append("]}");
  return out;
}

void DownloadManager::start_loops() {
  const ManagerTiming timing = options_.timing;
  std::weak_ptr<DownloadManager> weak = weak_from_this();
  const CancellationToken stop = stop_;

  // The loops reach the manager only while it exists; the shell keeps it for the whole process.
  std::thread([weak, stop, timing] {
    const auto interval = std::max(timing.downloads_interval, std::chrono::milliseconds(1));
    const std::uint64_t save_every =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(timing.usage_save_interval / interval));
    std::uint64_t tick = 0;
    SentRows sent;
    while (!stop.wait_for(interval)) {
      auto self = weak.lock();
      if (!self) return;
      try {
        ++tick;
        if (tick % save_every == 0) {
          self->usage().save_usage();
          self->save_running_torrent_bytes();
        }
        self->retry_unsaved_rows();
        bool send = false;
        {
          StateLock lock(*self);
          send = self->state_.dirty;
          for (const auto& [id, e] : self->state_.jobs)
            if (e.record.status == DownloadStatus::Downloading) send = true;
          self->state_.dirty = false;
        }
        if (send) self->emit_json_text("downloads", downloads_event_json(self->listed_rows(), sent));
      } catch (...) {
        // The loop outlives any single failed tick.
      }
    }
  }).detach();

  std::thread([weak, stop, timing] {
    if (stop.wait_for(timing.schedule_first_tick)) return;
    for (;;) {
      {
        auto self = weak.lock();
        if (!self) return;
        try {
          self->scheduler_tick(self->now_local());
        } catch (...) {
        }
      }
      if (stop.wait_for(std::max(timing.schedule_interval, std::chrono::milliseconds(1)))) return;
    }
  }).detach();
}

void DownloadManager::scheduler_tick(const std::tm& now) {
  detail::assert_state_unlocked();
  const std::string hhmm = format_tm(now, "%H:%M");
  const std::string today = format_tm(now, "%Y-%m-%d");
  const int weekday = now.tm_wday;

  bool start_fired = false;
  bool stop_fired = false;
  std::optional<std::string> action;
  std::optional<Settings> reset;  // the settings after a when-done reset, to be saved
  auto decide = [&] {
    StateLock lock(*this);
    const Schedule& schedule = state_.settings.schedule;
    const bool today_on =
        schedule.days.empty() || std::find(schedule.days.begin(), schedule.days.end(), weekday) != schedule.days.end();
    if (schedule.enabled && today_on) {
      if (!schedule.start.empty() && schedule.start == hhmm && state_.last_schedule_start != today) {
        start_fired = true;
        state_.last_schedule_start = today;
      }
      if (!schedule.stop.empty() && schedule.stop == hhmm && state_.last_schedule_stop != today) {
        stop_fired = true;
        state_.last_schedule_stop = today;
      }
    }

    const bool active = std::any_of(state_.jobs.begin(), state_.jobs.end(),
                                    [](const auto& kv) { return is_active(kv.second.record.status); });
    if (active) {
      state_.had_active = true;
    } else {
      const bool due = state_.had_active && !start_fired && state_.settings.when_done != kWhenDoneNone;
      state_.had_active = start_fired;
      if (due) {
        // Reset before acting, so the action runs once even if the program goes on.
        action = state_.settings.when_done;
        state_.settings.when_done = kWhenDoneNone;
        reset = state_.settings;
      }
    }
  };
  {
    // Taken before the state lock, as save_settings does: the reset, its copy and its write form
    // one step that no save can fall between.
    std::lock_guard file_lock(settings_file_mutex_);
    decide();
    if (reset) {
      if (auto written = write_settings(*reset, settings_path_); !written)
        write_log(app_dir_, fmt::format("could not save the when-done reset: {}", chain_text(written.error())));
    }
  }

  if (start_fired) {
    std::vector<std::int64_t> paused;
    {
      StateLock lock(*this);
      for (const auto& [id, e] : state_.jobs)
        if (e.record.status == DownloadStatus::Paused) paused.push_back(id);
    }
    resume_downloads(paused);
    notice("schedule_start");
  }
  if (stop_fired) {
    pause_all();
    notice("schedule_stop");
  }
  if (action) {
    notice("when_done:" + *action);
    if (platform::dry_run_actions()) {
      {
        std::lock_guard lock(dry_run_mutex_);
        dry_run_action_ = *action;
      }
      platform::record_dry_run_action(app_dir_, *action);
      return;
    }
    platform::perform_power_action(*action, app_dir_, options_.exit_program);
  }
}

}  // namespace kolv::app
