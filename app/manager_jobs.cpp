// The queue pump, the job thread with its status forwarder, progress accounting and a job's end.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/manager.hpp"
#include "core/url.hpp"

namespace kolv::app {
namespace fs = std::filesystem;
using detail::StateLock;

struct DownloadManager::LaunchBundle {
  DownloadRecord record;
  core::EngineOptions options;
  CancellationToken token;
};

namespace {

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = trim_white(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

}  // namespace

core::QualityChoice parse_quality(const std::optional<std::string>& quality) {
  if (!quality) return core::QualityChoice::best();
  std::string t(trim_white(*quality));
  while (!t.empty() && t.back() == 'p') t.pop_back();
  t = ascii_lower(t);
  if (t.empty()) return core::QualityChoice::best();
  if (t == "worst") return core::QualityChoice::worst();
  std::string_view digits = t;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return core::QualityChoice::best();
  std::uint32_t height = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), height);
  if (ec != std::errc() || end != digits.data() + digits.size()) return core::QualityChoice::best();
  return core::QualityChoice::at_most(height);
}

core::EngineOptions build_engine_options(const Settings& settings, const DownloadOptions& options) {
  core::EngineOptions o = core::default_engine_options();
  o.speed_limit = speed_limit_bytes(settings);
  o.headers = options.headers;
  if (auto referer = non_blank_trimmed(options.referer)) o.headers.emplace_back("Referer", *referer);
  if (auto cookie = non_blank_trimmed(options.cookie)) o.headers.emplace_back("Cookie", *cookie);
  if (auto agent = non_blank_trimmed(options.user_agent)) {
    o.user_agent = *agent;
  } else {
    o.user_agent = core::kDefaultUserAgent;
  }
  o.connections = std::clamp<std::uint64_t>(options.connections.value_or(settings.connections), 1, 64);
  o.quality = parse_quality(options.quality);
  if (options.quality) {
    const std::string& q = *options.quality;
    o.audio_only = q.size() == 3 && (q[0] | 0x20) == 'm' && (q[1] | 0x20) == 'p' && q[2] == '3';
  }
  o.convert_to_mp4 = settings.convert_to_mp4;
  o.keep_ts = settings.keep_ts;
  o.thumb_file = options.thumb_file.value_or(settings.thumb_file);
  o.thumb_embed = options.thumb_embed.value_or(settings.thumb_embed);
  o.force_site = options.force_site;
  o.files = options.files;
  if (options.subtitles && !trim_white(*options.subtitles).empty()) o.subtitle_langs = options.subtitles;
  return o;
}

void DownloadManager::pump_queue() {
  detail::assert_state_unlocked();
  const Settings settings = settings_snapshot();
  bool any_queued = false;
  {
    StateLock lock(*this);
    for (const auto& [id, e] : state_.jobs)
      if (e.record.status == DownloadStatus::Queued) {
        any_queued = true;
        break;
      }
  }

  // Which networks the started jobs use; decided without the lock (adapter queries may be slow).
  std::vector<std::pair<std::string, std::string>> chosen;
  std::optional<std::string> default_name;
  if (any_queued) {
    std::vector<std::string> capped;
    {
      // A network is spent once its allowance is: the counter learns of the bytes only at the
      // jobs' next progress reports.
      StateLock lock(*this);
      for (const auto& [name, cap_mb] : settings.data_caps)
        if (cap_mb != 0 && network_budget(name, megabytes_to_bytes(cap_mb))->exhausted())
          capped.push_back(name);
    }
    if (settings.multi_network) {
      chosen = options_.networks.select_networks ? options_.networks.select_networks(settings.networks, capped)
                                                 : select_networks(settings.networks, capped);
    }
    default_name = options_.networks.default_network_name ? options_.networks.default_network_name()
                                                          : default_network_name();
  }

  std::vector<LaunchBundle> batch;
  std::vector<std::string> notices;
  {
    StateLock lock(*this);
    std::uint64_t running = 0;
    for (const auto& [id, e] : state_.jobs)
      if (e.record.status == DownloadStatus::Downloading) ++running;
    const std::uint64_t limit = state_.settings.max_concurrent;
    std::uint64_t free_slots = limit > running ? limit - running : 0;

    for (auto& [id, e] : state_.jobs) {
      if (free_slots == 0) break;
      if (e.record.status != DownloadStatus::Queued) continue;
      if (state_.removing_dirs.contains(folder_key(e.record.dir))) continue;  // started once the deletion is over
      if (e.waits_for_data_folder) continue;  // started once the data folder takes writes

      core::EngineOptions engine = build_engine_options(settings, e.record.options);
      engine.owned = std::make_shared<core::OwnedFiles>(made_, e.record.id);
      // What a run killed mid-step left, before this one looks. A record that cannot be read now
      // fails the run itself when it looks.
      (void)engine.owned->settle();
      // The seeding task outlives the job, and may outlive the manager.
      engine.seeding_stopped = [weak = weak_from_this(), id = id](const std::string& text) {
        if (auto self = weak.lock()) self->seeding_stopped(id, text);
      };
      std::vector<std::pair<std::string, std::string>> networks;
      for (const auto& [address, name] : chosen) {
        engine.local_addresses.push_back(address);
        engine.local_interfaces.push_back(name);  // a network's name is its interface name
        networks.emplace_back(address, name);
      }
      if (chosen.empty() && default_name) networks.emplace_back("default", *default_name);
      // Each client draws on its network's allowance as it receives, so a cap stops even a download
      // that would finish between two progress reports.
      std::vector<std::string> spent;
      for (const auto& [label, name] : networks) {
        std::shared_ptr<core::ByteBudget> budget;
        if (auto cap = data_cap_bytes(settings, name)) {
          budget = network_budget(name, *cap);
          if (budget->exhausted()) spent.push_back(name);
        }
        engine.budgets.push_back(std::move(budget));
      }
      // A download whose only networks are spent would stop at its first byte: it does not start
      // (no request, no part file) and says why, as a job stopped by the cap does. One spread over
      // other networks starts and moves off the spent one at its first report.
      const bool spread =
          networks.size() > spent.size() &&
          std::any_of(networks.begin(), networks.end(), [](const auto& p) { return p.first != "default"; });
      if (!spent.empty() && !spread) {
        const std::string names = join(spent, ", ");
        e.record.status = DownloadStatus::Paused;
        e.record.error = fmt::format("monthly data limit reached: {}", names);
        e.listed.reset();
        save_row(e.record);
        std::string text = fmt::format("data_limit:{}", names);
        if (std::find(notices.begin(), notices.end(), text) == notices.end())
          notices.push_back(std::move(text));
        continue;
      }

      --free_slots;
      CancellationToken token;
      e.token = token;
      e.record.status = DownloadStatus::Downloading;
      e.record.error.reset();
      e.requeue = false;
      e.seeding_stopped.reset();
      e.live = core::JobStatus{};
      e.last_seen.clear();
      e.listed.reset();
      e.networks = std::move(networks);
      e.budgets = engine.budgets;

      save_row(e.record);
      batch.push_back(LaunchBundle{stored_fields_only(e.record), std::move(engine), std::move(token)});
    }
    if (!batch.empty()) state_.had_active = true;
    state_.dirty = true;
  }

  for (auto& bundle : batch) launch_job(std::move(bundle));
  for (const auto& text : notices) notice(text);
}

std::shared_ptr<core::ByteBudget> DownloadManager::network_budget(const std::string& name,
                                                                  std::uint64_t cap) {
  const std::uint64_t used = usage_->usage_bytes(name);
  const std::uint64_t generation = usage_->usage_generation(name);
  NetworkBudget& held = budgets_[name];
  std::shared_ptr<core::ByteBudget> budget = held.budget.lock();
  if (!budget) {
    // No job holds it: every byte it counted has been reported, and the counter is exact.
    budget = std::make_shared<core::ByteBudget>(used, cap);
    held.budget = budget;
  } else if (held.generation != generation) {
    // The count was reset or a new month began: the jobs still running draw on the fresh count.
    budget->restart(used);
    budget->set_limit(cap);
  } else {
    // A spent allowance stays spent while the counter, which hears of the bytes only at the
    // jobs' next reports, lags behind it; only a higher cap gives room again.
    budget->catch_up(used);
    budget->set_limit(cap);
  }
  held.generation = generation;
  return budget;
}

void DownloadManager::launch_job(LaunchBundle bundle) {
  const std::int64_t id = bundle.record.id;
  {
    std::lock_guard lock(job_counter_->mutex);
    ++job_counter_->running;
  }
  auto job = [self = shared_from_this(), counter = job_counter_, bundle = std::move(bundle)]() mutable {
    const std::int64_t job_id = bundle.record.id;
    Result<fs::path> result = fail("download failed");
    try {
      result = self->run_job(std::move(bundle));
    } catch (...) {
      // Out of memory or worse: the job still ends, so its download does not stay Downloading.
    }
    try {
      self->finish_job(job_id, std::move(result));
    } catch (...) {
    }
    // Drop the manager before reporting the end, so a waiter never outlives a job's reference.
    self.reset();
    {
      std::lock_guard lock(counter->mutex);
      --counter->running;
    }
    counter->cv.notify_all();
  };
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(job_counter_->mutex);
      --job_counter_->running;
    }
    // Without a thread the job never runs: end it now (the next pump tries the others).
    finish_job(id, fail(e.what()));
  }
}

Result<fs::path> DownloadManager::run_job(LaunchBundle bundle) {
  detail::assert_state_unlocked();
  const std::int64_t id = bundle.record.id;
  const CancellationToken& token = bundle.token;

  std::optional<fs::path> cookie_file = write_cookie_file(id);
  bundle.options.cookies_file = cookie_file;

  auto [tx, rx] = core::make_job_status_channel();
  std::thread forwarder([this, id, rx = std::move(rx)]() mutable {
    try {
      while (auto status = rx.changed()) account_progress(id, *status);
    } catch (...) {
      // Nothing leaves the thread; the job's end is still recorded by finish_job.
    }
  });

  Result<fs::path> result = [&]() -> Result<fs::path> {
    try {
      if (auto outside = outside_work_folders(id, bundle.record.dir); !outside) return fail(outside.error());
      const ToolHooks& tools = options_.tools;
      std::vector<std::string> missing;
      if (tools.required_tools) {
        auto needed = tools.required_tools(bundle.record.url, bundle.options.convert_to_mp4, bundle.options.force_site);
        if (!needed.empty()) missing = tools.missing_tools ? tools.missing_tools(needed) : needed;
      }
      if (!missing.empty()) {
        core::publish_installing_tools_note(tx);
        Status installed = tools.ensure_tools ? tools.ensure_tools(missing, tx, token) : Status{};
        if (token.is_cancelled()) return fail(core::Cancelled());
        if (!installed)
          return fail(std::move(installed.error()).context("could not download the helper programs (ffmpeg / yt-dlp)"));
      }
      tx.update([](core::JobStatus& s) {
        s.note.reset();
        s.downloaded = 0;
        s.size.reset();
      });
      if (!options_.download) return fail("no download engine");
      return options_.download(bundle.record.file_name, bundle.record.url, fs::path(bundle.record.dir), bundle.options,
                               token, &tx);
    } catch (const std::exception& e) {
      return fail(e.what());
    } catch (...) {
      return fail("download failed");
    }
  }();

  // Closing the channel lets the forwarder hand over the last status; only then is the end recorded.
  tx.close();
  forwarder.join();
  // A torrent's run that fails before it reported what it found on disk leaves its files as they
  // were: the download goes on showing the bytes it had, not the 0 the run started from.
  if (!result && !core::is_cancelled_error(result.error()) && bundle.record.category == kCategoryTorrent &&
      bundle.record.downloaded > 0) {
    StateLock lock(*this);
    if (auto it = state_.jobs.find(id); it != state_.jobs.end() && it->second.record.downloaded == 0)
      it->second.record.downloaded = bundle.record.downloaded;
  }
  if (cookie_file) {
    std::error_code ec;
    fs::remove(*cookie_file, ec);
  }
  return result;
}

void DownloadManager::account_progress(std::int64_t id, const core::JobStatus& status) {
  detail::assert_state_unlocked();
  std::optional<std::string> notice_text;
  std::vector<CancellationToken> stopping;
  {
    StateLock lock(*this);
    auto it = state_.jobs.find(id);
    if (it == state_.jobs.end()) return;
    JobEntry& e = it->second;
    bool changed = false;

    if (!e.record.file_name && !status.file_name.empty()) {
      e.record.file_name = status.file_name;
      if (e.record.category != kCategoryTorrent) e.record.category = category_for_extension(status.file_name);
      changed = true;
    }
    // The name the engine really writes under, which differs from the asked one when another
    // download holds that: a later run resumes from it and a removal deletes only its files.
    if (status.claimed_name && e.record.file_name != status.claimed_name &&
        e.record.status == DownloadStatus::Downloading) {
      e.record.file_name = status.claimed_name;
      changed = true;
    }
    if (status.size && status.size != e.record.size) {
      e.record.size = status.size;
      changed = true;
    }
    e.record.downloaded = status.downloaded;

    std::vector<std::string> capped;
    for (const auto& [label, bytes] : status.networks) {
      auto pair = std::find_if(e.networks.begin(), e.networks.end(), [&](const auto& p) { return p.first == label; });
      if (pair == e.networks.end()) continue;
      const std::string& name = pair->second;
      std::uint64_t& last = e.last_seen[label];
      if (bytes > last) {
        usage_->add_usage(name, bytes - last);
        last = bytes;
      }
      // An engine stops as soon as its allowance is spent, before the counter holds the bytes other
      // jobs on the network have received but not yet reported.
      const auto at = static_cast<std::size_t>(pair - e.networks.begin());
      const bool spent = at < e.budgets.size() && e.budgets[at] && e.budgets[at]->exhausted();
      if (auto cap = data_cap_bytes(state_.settings, name); cap && (spent || usage_->usage_bytes(name) >= *cap))
        capped.push_back(name);
    }

    e.live = status;
    e.listed.reset();
    if (changed) save_row(e.record);

    if (!capped.empty() && e.token && !e.requeue) {
      const bool spread = e.networks.size() > capped.size() &&
                          std::any_of(e.networks.begin(), e.networks.end(), [](const auto& p) { return p.first != "default"; });
      const std::string names = join(capped, ", ");
      if (spread) {
        e.requeue = true;
      } else {
        e.requeue = false;
        e.record.error = fmt::format("monthly data limit reached: {}", names);
      }
      stopping.push_back(*e.token);
      notice_text = fmt::format("data_limit:{}", names);
    }
  }
  cancel_jobs(stopping);
  if (notice_text) notice(*notice_text);
}

void DownloadManager::save_running_torrent_bytes() {
  detail::assert_state_unlocked();
  StateLock lock(*this);
  for (auto& [id, e] : state_.jobs) {
    if (e.record.status != DownloadStatus::Downloading || e.record.category != kCategoryTorrent) continue;
    // 0 is also what a resumed torrent shows while the engine checks the files it has.
    if (e.record.downloaded == 0 || e.record.downloaded == e.saved_downloaded) continue;
    save_row(e.record);
    e.saved_downloaded = e.record.downloaded;
  }
}

void DownloadManager::seeding_stopped(std::int64_t id, const std::string& text) {
  detail::assert_state_unlocked();
  StateLock lock(*this);
  auto it = state_.jobs.find(id);
  if (it == state_.jobs.end()) return;
  JobEntry& e = it->second;
  if (e.token) {
    e.seeding_stopped = text;  // its job's end is on its way
    return;
  }
  if (e.record.status != DownloadStatus::Completed) return;
  // Still Completed: its bytes were the download's own when it finished.
  e.record.error = text;
  e.listed.reset();
  save_row(e.record);
  state_.dirty = true;
}

void DownloadManager::finish_job(std::int64_t id, Result<fs::path> result) {
  detail::assert_state_unlocked();
  std::vector<Removal> removals;
  std::vector<std::string> not_removed;
  {
    StateLock lock(*this);
    auto it = state_.jobs.find(id);
    if (it == state_.jobs.end()) return;
    JobEntry& e = it->second;
    e.token.reset();
    e.budgets.clear();
    e.listed.reset();

    if (result) {
      const fs::path& path = *result;
      e.record.status = DownloadStatus::Completed;
      // A cap reached by the last bytes of a finished download stops nothing: no error remains,
      // unless its seeding already stopped on one.
      e.record.error = std::exchange(e.seeding_stopped, std::nullopt);
      e.record.final_path = path.string();
      if (e.record.category != kCategoryTorrent) {
        // The last component also of a path written with a closing separator ("…/Name/"), which
        // filename() would give as empty.
        const fs::path last = path.has_filename() ? path.filename() : path.parent_path().filename();
        e.record.file_name = last.string();
        e.record.category = category_for_extension(*e.record.file_name);
      }
      std::error_code ec;
      // A torrent's sizes are its chosen files' own, as it reported them at its end: its single
      // file, read now, may be any size on its way to the disk.
      if (e.record.category != kCategoryTorrent && fs::is_regular_file(path, ec)) {
        const auto length = fs::file_size(path, ec);
        if (!ec) {
          e.record.size = length;
          e.record.downloaded = length;
        }
      }
      const std::time_t now = std::time(nullptr);
      e.record.finished_at = now < 0 ? 0 : static_cast<std::int64_t>(now);
      e.live.stage = core::JobStage::Done;
    } else if (core::is_cancelled_error(result.error())) {
      // A data-cap stop keeps the error text it set; a plain pause keeps whatever was there.
      e.record.status = e.requeue ? DownloadStatus::Queued : DownloadStatus::Paused;
    } else if (auto written = state_.db.persist_row(e.record); !written) {
      // The program's data folder takes no writes (a full disk): a job fails at the first record
      // it cannot write, whatever it had of its file, and its own disk is not to blame. It waits,
      // as the list's own writes do, and goes on once the folder has room.
      e.record.status = DownloadStatus::Queued;
      e.waits_for_data_folder = true;
      e.record.error = fmt::format("the program's data folder {} cannot be written ({}) - trying again",
                                   app_dir_.string(), chain_text(written.error()));
    } else {
      e.record.status = DownloadStatus::Failed;
      // The list shows and keeps this text: whatever link an engine or a helper put in it goes
      // without its user name and password.
      e.record.error = core::text_without_user_info(chain_text(result.error()));
    }
    save_row(e.record);

    if (e.pending_removal != PendingRemoval::None) {
      const bool delete_file = e.pending_removal == PendingRemoval::RemoveAndDeleteFile;
      e.pending_removal = PendingRemoval::None;
      if (auto planned = plan_removal(stored_fields_only(e.record), delete_file)) {
        removals.push_back(std::move(*planned));
        state_.jobs.erase(it);
        delete_row(id);
      } else {
        not_removed.push_back(shown_name(e.record));
      }
    }
    state_.dirty = true;
  }
  tell_not_removed(not_removed);
  if (!removals.empty()) {
    carry_out_removals(removals);  // pumps the queue
  } else {
    pump_queue();
  }
}

}  // namespace kolv::app
