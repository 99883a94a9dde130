// Adding, pausing, resuming and removing downloads on request.
#include <algorithm>
#include <ctime>
#include <system_error>

#include <fmt/core.h>

#include "app/manager.hpp"
#include "common/text.hpp"
#include "core/torrent/metadata.hpp"
#include "core/url.hpp"
#include "core/util.hpp"

namespace kolv::app {
namespace fs = std::filesystem;
using detail::StateLock;

namespace {

// Requests change the job table under the state lock, and the follow-up work (pumping the queue,
// cancelling running jobs, deleting files) starts only after the lock is released. Nothing here
// starts a job directly: adding and resuming at most mark it Queued, and pump_queue decides what
// runs. Pausing or removing a running job only signals its token, and finish_job records the
// outcome once the job has ended.
std::int64_t unix_now() {
  const std::time_t t = std::time(nullptr);
  // std::time reports failure as -1, which is stored as 0.
  return t < 0 ? 0 : static_cast<std::int64_t>(t);
}

// Each end is stripped on its own, so quotes need not balance: ""a" gives a, and a text of quotes
// alone gives an empty string.
std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

bool has_web_scheme(std::string_view link) {
  const std::string head = ascii_lower(link.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

}  // namespace

// Fails both when the folder lies in another download's working folder and when the record cannot
// be read, so an unanswered check counts as a refusal. add_download passes id 0 because no row
// exists yet; run_job repeats the check with the real id.
Status DownloadManager::outside_work_folders(std::int64_t id, const std::string& dir) const {
  auto around = made_->work_folder_around(id, dir);
  if (!around) return fail(std::move(around.error()).context("could not read the record of downloaded files"));
  if (*around)
    return fail(fmt::format("the folder {} is inside the working folder of another download ({}): choose another folder",
                            dir, (*around)->string()));
  return {};
}

// Returns the id of the new download, or of an unfinished one with the same link; in that case the
// folder, name and options passed in are ignored. A Completed download does not block adding its
// link again.
Result<std::int64_t> DownloadManager::add_download(const std::string& url, const std::optional<std::string>& dir,
                                                   const std::optional<std::string>& file_name,
                                                   const DownloadOptions& options, bool start) {
  detail::assert_state_unlocked();
  const std::string link = strip_quotes(trim_white(url));

  const bool torrent = core::is_torrent_url(link);
  std::optional<std::string> name_for_category;
  // A web link to a .torrent file must parse like any other web link.
  if (torrent && has_web_scheme(link) && !core::is_web_link(link)) return fail("invalid URL");
  if (!torrent) {
    auto parsed = core::Url::parse(link);
    if (!parsed) return fail("invalid URL");
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
      return fail("only http/https links, magnet links and .torrent files are supported");
    name_for_category = core::file_name_from_url(*parsed);
  }

  std::optional<std::string> record_name;
  // A blank name counts as none. A given name also decides the category, ahead of the one taken
  // from the link.
  if (file_name && !trim_white(*file_name).empty()) {
    record_name = std::string(trim_white(*file_name));
    name_for_category = record_name;
  }
  const DownloadCategory category =
      torrent ? DownloadCategory(kCategoryTorrent) : category_for_extension(name_for_category.value_or(""));

  std::optional<std::int64_t> existing;
  bool resume_existing = false;
  std::int64_t new_id = 0;
  std::string new_dir;
  {
    StateLock lock(*this);
    for (const auto& [id, entry] : state_.jobs) {
      if (entry.record.url == link && entry.record.status != DownloadStatus::Completed) {
        existing = id;
        // A match that is already Queued or Downloading needs no resume, and with start false a
        // paused one stays paused.
        resume_existing = start && (entry.record.status == DownloadStatus::Paused ||
                                    entry.record.status == DownloadStatus::Failed);
        break;
      }
    }
    if (!existing) {
      std::string folder;
      if (dir && !trim_white(*dir).empty()) {
        folder = *dir;
      } else if (state_.settings.category_folders) {
        folder = (fs::path(state_.settings.download_dir) / category_folder_name(category)).string();
      } else {
        folder = state_.settings.download_dir;
      }
      // Checked before the insert, so a refused folder leaves neither a row nor a list entry.
      if (auto outside = outside_work_folders(0, folder); !outside) return fail(std::move(outside.error()));
      DownloadRecord r;
      r.url = link;
      r.dir = std::move(folder);
      r.file_name = record_name;
      r.status = start ? DownloadStatus::Queued : DownloadStatus::Paused;
      r.category = category;
      r.added_at = unix_now();
      r.options = options;
      // The database hands out the id that keys the job table, so the row comes first; a failed
      // insert leaves the table unchanged.
      auto id = state_.db.insert(r);
      if (!id) return fail(std::move(id.error()));
      r.id = *id;
      new_id = *id;
      new_dir = r.dir;
      state_.jobs.emplace(new_id, new_job_entry(std::move(r)));
      state_.dirty = true;
    }
  }
  if (existing) {
    // Called only here because resume_downloads takes the state lock itself.
    if (resume_existing) resume_downloads({*existing});
    return *existing;
  }
  // A folder that is there when the download is added is its folder: first started while its
  // drive is away, the download is not given a new one on the system disk under the mount point.
  (void)core::OwnedFiles(made_, new_id).keep_folder(new_dir);
  pump_queue();
  return new_id;
}

// Queued downloads are paused on the spot, running ones through their token; ids that are unknown
// or in another state are skipped.
void DownloadManager::pause_downloads(const std::vector<std::int64_t>& ids) {
  std::vector<CancellationToken> stopping;
  {
    StateLock lock(*this);
    for (auto id : ids) {
      auto it = state_.jobs.find(id);
      if (it == state_.jobs.end()) continue;
      JobEntry& e = it->second;
      if (e.record.status == DownloadStatus::Queued) {
        e.record.status = DownloadStatus::Paused;
        e.listed.reset();
        save_row(e.record);
      } else if (e.record.status == DownloadStatus::Downloading) {
        // The job's end records Paused once the engine has stopped and saved its state.
        if (e.token) stopping.push_back(*e.token);
      }
    }
    state_.dirty = true;
  }
  cancel_jobs(stopping);
}

// Failed downloads are queued again as well, with their error cleared. How many start depends on
// the free slots: with a limit of 3 and 2 running, resuming 5 starts at most 1 and the rest stay
// Queued.
void DownloadManager::resume_downloads(const std::vector<std::int64_t>& ids) {
  {
    StateLock lock(*this);
    for (auto id : ids) {
      auto it = state_.jobs.find(id);
      if (it == state_.jobs.end()) continue;
      JobEntry& e = it->second;
      if (e.record.status == DownloadStatus::Paused || e.record.status == DownloadStatus::Failed) {
        e.record.status = DownloadStatus::Queued;
        e.record.error.reset();
        e.listed.reset();
        save_row(e.record);
      }
    }
    state_.dirty = true;
  }
  pump_queue();
}

void DownloadManager::remove_downloads(const std::vector<std::int64_t>& ids, bool delete_file) {
  std::vector<Removal> removals;
  std::vector<CancellationToken> stopping;
  std::vector<std::string> not_removed;
  {
    StateLock lock(*this);
    for (auto id : ids) {
      auto it = state_.jobs.find(id);
      if (it == state_.jobs.end()) continue;
      JobEntry& e = it->second;
      if (e.record.status == DownloadStatus::Downloading) {
        // The entry must stay while its job runs, since finish_job looks here for the removal to
        // carry out. Set before the token is cancelled, so the job's end finds it; a repeated
        // request replaces the earlier choice about the file.
        e.pending_removal = delete_file ? PendingRemoval::RemoveAndDeleteFile : PendingRemoval::Remove;
        if (e.token) stopping.push_back(*e.token);
        continue;
      }
      // Planned while the record still exists: if planning fails, the download stays in the list
      // and its name is reported.
      auto planned = plan_removal(stored_fields_only(e.record), delete_file);
      if (!planned) {
        not_removed.push_back(shown_name(e.record));
        continue;
      }
      removals.push_back(std::move(*planned));
      // This ends the life of e, so nothing after it may use the record.
      state_.jobs.erase(it);
      delete_row(id);
    }
    state_.dirty = true;
  }
  tell_not_removed(not_removed);
  cancel_jobs(stopping);
  // File deletions run outside the lock: a large folder must not stall the list.
  carry_out_removals(removals);
}

void DownloadManager::pause_all() {
  std::vector<std::int64_t> ids;
  {
    StateLock lock(*this);
    // Only ids are gathered, as pause_downloads takes the lock again and sorts out the states
    // itself.
    for (const auto& [id, entry] : state_.jobs) ids.push_back(id);
  }
  pause_downloads(ids);
}

// Restarts Failed downloads along with Paused ones; resume_downloads passes over the others.
void DownloadManager::resume_all() {
  std::vector<std::int64_t> ids;
  {
    StateLock lock(*this);
    for (const auto& [id, entry] : state_.jobs) ids.push_back(id);
  }
  resume_downloads(ids);
}

}  // namespace kolv::app
