// The manager's core: opening, the state lock, reading the list, settings, cookies and the deletion
// of a download's working files.
#include "app/manager.hpp"

#include <algorithm>
#include <cassert>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "core/hls/job.hpp"
#include "core/http/part_file.hpp"
#include "core/http/resume.hpp"
#include "core/torrent/claim.hpp"
#include "core/torrent/download.hpp"
#include "core/url.hpp"
#include "core/util.hpp"

namespace kolv::app {
namespace fs = std::filesystem;

namespace detail {
namespace {
// How many manager state locks this thread holds (debug checks only).
thread_local int t_state_locks = 0;

}  // namespace

StateLock::StateLock(const DownloadManager& m) {
  assert(t_state_locks == 0 && "the manager's state lock is never taken twice");
  lock_ = std::unique_lock(m.state_mutex_);
  ++t_state_locks;
}

StateLock::~StateLock() { --t_state_locks; }

void assert_state_unlocked() { assert(t_state_locks == 0 && "the manager's state lock is held across a wait or call"); }

}  // namespace detail

using detail::StateLock;

JobEntry new_job_entry(DownloadRecord record) {
  JobEntry e;
  e.record = std::move(record);
  return e;
}

DownloadManager::DownloadManager(fs::path app_dir, ManagerOptions options, std::unique_ptr<UsageStore> usage,
                                 std::shared_ptr<core::MadeStore> made, ManagerState state)
    : app_dir_(std::move(app_dir)),
      settings_path_(app_dir_ / kSettingsFileName),
      options_(std::move(options)),
      usage_(std::move(usage)),
      made_(std::move(made)),
      state_(std::move(state)),
      job_counter_(std::make_shared<JobCounter>()) {}

DownloadManager::~DownloadManager() { stop_.cancel(); }

namespace {

// Cookie files belong to running jobs, which never outlive the process: any found at opening were
// left by a crash or an exit and are secrets nobody needs any more.
void remove_leftover_cookie_files(const fs::path& app_dir) {
  std::error_code ec;
  fs::directory_iterator it(app_dir / "tmp", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const std::string_view id = std::string_view(name).substr(0, name.size() - std::min<std::size_t>(name.size(), 4));
    if (!name.starts_with("ck-") || !name.ends_with(".txt") || id.size() <= 3 ||
        id.substr(3).find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    std::error_code rm;
    if (!fs::is_directory(it->symlink_status(rm))) fs::remove(it->path(), rm);
  }
}

// Finishes what the last run left in the record of downloaded files: a removal cut short by a
// crash (its row already gone) goes on as it was asked (what it still cannot reach or delete stays
// recorded for the next start), and the record of a download that is no longer listed is forgotten
// (its entries stay on disk).
void settle_made_record(const std::shared_ptr<core::MadeStore>& made, const std::map<std::int64_t, JobEntry>& jobs) {
  auto owners = made->owners();
  if (!owners) return;
  for (const std::int64_t owner : *owners) {
    if (jobs.count(owner)) continue;
    core::OwnedFiles owned(made, owner);
    if (auto removal = owned.value(kRemovalKey); removal && *removal) {
      DownloadRecord record;
      record.id = owner;
      const std::string& text = **removal;
      if (text.ends_with(" torrent")) record.category = kCategoryTorrent;
      (void)remove_side_files(record, text.starts_with("files"), &owned);
      forget_when_done(owned, text.starts_with("files"));
      continue;
    }
    (void)owned.forget_all();
  }
}

// The same messages, marked as the database's, under a first one that names the file: start-up
// shows this failure to the user.
Error unusable_database(const fs::path& file, const Error& e) {
  const auto& chain = e.chain();
  Error out(chain.empty() ? std::string("unknown error") : chain.back(), ErrorKind::DatabaseUnusable);
  for (std::size_t i = chain.size(); i-- > 1;) out.context(chain[i - 1]);
  return std::move(out).context(fmt::format("could not open the download database {}", file.string()));
}

}  // namespace

Result<std::shared_ptr<DownloadManager>> open_manager(const fs::path& app_dir, ManagerOptions options) {
  if (auto made = ensure_private_dir(app_dir); !made) return fail(std::move(made.error()));
  remove_leftover_cookie_files(app_dir);

  const fs::path settings_file = app_dir / kSettingsFileName;
  SettingsFileRead read = read_settings_file(settings_file);
  std::vector<std::string> held_notices;
  if (read.rejected) {
    // The defaults are about to apply (DHT back on, the user's folder gone), and the first save
    // would write over the user's file: keep it, say so in the log, and tell the user.
    auto kept = set_damaged_settings_aside(settings_file);
    write_log(app_dir,
              kept ? fmt::format("settings.json could not be read ({}): kept as {}, the defaults apply",
                                 chain_text(*read.rejected), *kept)
                   : fmt::format("settings.json could not be read ({}): the defaults apply; {}",
                                 chain_text(*read.rejected), chain_text(kept.error())));
    // The page names the file the settings were kept in.
    held_notices.push_back(kept ? fmt::format("{}:{}", kSettingsDamagedNotice, *kept)
                                : std::string(kSettingsDamagedNotice));
  }
  Settings settings = sanitize_settings(std::move(read.settings));
  if (options.apply_torrent_settings) options.apply_torrent_settings(settings);

  const fs::path db_file = app_dir / kDatabaseFileName;
  auto db = Database::open(db_file);
  if (!db) return fail(unusable_database(db_file, db.error()));
  auto rows = db->load();
  if (!rows) return fail(unusable_database(db_file, rows.error()));

  std::map<std::int64_t, JobEntry> jobs;
  for (auto& record : *rows) {
    // A job cannot survive the program: whatever was queued or running waits for the user again.
    if (is_active(record.status)) {
      record.status = DownloadStatus::Paused;
      if (auto saved = db->persist_row(record); !saved)
        return fail(unusable_database(db_file, saved.error()));
    }
    const auto id = record.id;
    jobs.emplace(id, new_job_entry(std::move(record)));
  }

  // What each download made lives beside the list, in the same file, so one copy of the program's
  // data holds both.
  auto made = core::MadeStore::open(db_file);
  if (!made) return fail(unusable_database(db_file, made.error()));
  settle_made_record(*made, jobs);
  // A download stopped by a crash last saved its row long before its last resume state: the row
  // shows the bytes that state holds, which the next run continues from.
  if (auto states = (*made)->values(core::kResumeStateKey)) {
    for (const auto& [id, text] : *states) {
      auto it = jobs.find(id);
      auto saved = core::saved_state_from_json(text);
      if (it == jobs.end() || !saved || it->second.record.status == DownloadStatus::Completed) continue;
      const std::uint64_t held = core::saved_bytes(*saved);
      if (held > it->second.record.downloaded) it->second.record.downloaded = held;
    }
  }

  auto usage = load_usage(app_dir);
  ManagerState state{
      std::move(settings), {}, {}, std::move(*db), std::move(jobs), true, false, {}, {}, {}, {}, false};
  state.held_notices = std::move(held_notices);
  std::shared_ptr<DownloadManager> manager(
      new DownloadManager(app_dir, std::move(options), std::move(usage), std::move(*made), std::move(state)));
  manager->start_loops();
  return manager;
}

std::vector<DownloadRecord> DownloadManager::list_downloads() const {
  detail::assert_state_unlocked();
  std::vector<DownloadRecord> out;
  StateLock lock(*this);
  out.reserve(state_.jobs.size());
  for (const auto& [id, entry] : state_.jobs) {
    DownloadRecord r = stored_fields_only(entry.record);
    fill_live_fields(r, entry.live, entry.networks);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<DownloadManager::ListedRow> DownloadManager::listed_rows() const {
  detail::assert_state_unlocked();
  std::vector<ListedRow> rows;
  StateLock lock(*this);
  rows.reserve(state_.jobs.size());
  for (const auto& [id, entry] : state_.jobs) {
    if (!entry.listed) {
      DownloadRecord r = stored_fields_only(entry.record);
      fill_live_fields(r, entry.live, entry.networks);
      entry.listed = std::make_shared<const std::string>(dump_json(record_to_json(r)));
    }
    rows.emplace_back(id, entry.listed);
  }
  return rows;
}

std::string DownloadManager::list_json() const { return join_rows_json(listed_rows()); }

std::string join_rows_json(const std::vector<DownloadManager::ListedRow>& rows) {
  // One allocation of the final size.
  std::size_t size = 2 + (rows.empty() ? 0 : rows.size() - 1);
  for (const auto& row : rows) size += row.second->size();
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    out.append(*rows[i].second);
  }
  out.push_back(']');
  return out;
}

std::optional<DownloadRecord> DownloadManager::find_download(std::int64_t id) const {
  StateLock lock(*this);
  auto it = state_.jobs.find(id);
  if (it == state_.jobs.end()) return std::nullopt;
  return stored_fields_only(it->second.record);
}

Settings DownloadManager::settings_snapshot() const {
  StateLock lock(*this);
  return state_.settings;
}

Result<Settings> DownloadManager::save_settings(const Settings& settings) {
  detail::assert_state_unlocked();
  Settings s = sanitize_settings(settings);
  {
    // The file and the memory change together: a when-done reset between the two would otherwise
    // write its older copy over this save.
    std::lock_guard file_lock(settings_file_mutex_);
    if (auto written = write_settings(s, settings_path_); !written) return fail(std::move(written.error()));
    if (options_.apply_torrent_settings) options_.apply_torrent_settings(s);
    StateLock lock(*this);
    state_.settings = s;
  }
  pump_queue();
  return s;
}

void DownloadManager::store_cookies(std::int64_t id, const std::string& text) {
  if (trim_white(text).empty()) return;
  std::lock_guard lock(cookies_mutex_);
  cookies_[id] = text;
}

std::optional<fs::path> DownloadManager::write_cookie_file(std::int64_t id) const {
  std::string text;
  {
    std::lock_guard lock(cookies_mutex_);
    auto it = cookies_.find(id);
    if (it == cookies_.end()) return std::nullopt;
    text = it->second;
  }
  // Cookies are secrets: a private folder, a private file, and never a word of them in the log.
  const fs::path dir = app_dir_ / "tmp";
  if (!ensure_private_dir(dir)) return std::nullopt;
  fs::path file = dir / fmt::format("ck-{}.txt", id);
  if (!write_private_file(file, text)) return std::nullopt;
  return file;
}

std::optional<std::string> DownloadManager::dry_run_action() const {
  std::lock_guard lock(dry_run_mutex_);
  return dry_run_action_;
}

bool DownloadManager::wait_for_jobs(std::chrono::milliseconds timeout) const {
  detail::assert_state_unlocked();
  std::unique_lock lock(job_counter_->mutex);
  return job_counter_->cv.wait_for(lock, timeout, [&] { return job_counter_->running == 0; });
}

void DownloadManager::send_held_notices() {
  detail::assert_state_unlocked();
  std::vector<std::string> held;
  {
    StateLock lock(*this);
    held.swap(state_.held_notices);
  }
  for (const auto& code : held) notice(code);
}

void DownloadManager::cancel_jobs(const std::vector<CancellationToken>& tokens) const {
  detail::assert_state_unlocked();
  for (const auto& token : tokens) token.cancel();
}

void DownloadManager::emit(const std::string& event, const ordered_json& payload) const {
  detail::assert_state_unlocked();
  if (!options_.events) return;
  try {
    options_.events->emit(event, payload);
  } catch (...) {
    // A listener's failure never reaches the manager's callers.
  }
}

void DownloadManager::emit_json_text(const std::string& event, std::string payload_json) const {
  detail::assert_state_unlocked();
  if (!options_.events) return;
  try {
    options_.events->emit_json_text(event, std::move(payload_json));
  } catch (...) {
  }
}

void DownloadManager::log_db_failure(const Status& written, std::string_view what, std::int64_t id) const {
  if (!written) write_log(app_dir_, fmt::format("could not {} download {}: {}", what, id, chain_text(written.error())));
}

void DownloadManager::save_row(const DownloadRecord& r) {
  auto written = state_.db.persist_row(r);
  if (written) {
    state_.unsaved_rows.erase(r.id);
    return;
  }
  // Once per row until it is written: the retries would otherwise fill the log of a full disk.
  if (state_.unsaved_rows.insert(r.id).second) log_db_failure(written, "save", r.id);
}

void DownloadManager::delete_row(std::int64_t id) {
  // A row that goes needs no pending rewrite.
  state_.unsaved_rows.erase(id);
  auto deleted = state_.db.delete_row(id);
  if (deleted) {
    state_.undeleted_rows.erase(id);
    return;
  }
  if (state_.undeleted_rows.insert(id).second) log_db_failure(deleted, "delete", id);
}

std::optional<std::string> DownloadManager::unsaved_notice() {
  const bool unsaved = !state_.unsaved_rows.empty() || !state_.undeleted_rows.empty();
  if (unsaved == state_.told_unsaved) return std::nullopt;
  state_.told_unsaved = unsaved;
  return std::string(unsaved ? kListUnsavedNotice : kListSavedNotice);
}

void DownloadManager::retry_unsaved_rows() {
  detail::assert_state_unlocked();
  std::optional<std::string> told;
  bool released = false;
  {
    StateLock lock(*this);
    const std::vector<std::int64_t> unsaved(state_.unsaved_rows.begin(), state_.unsaved_rows.end());
    for (auto id : unsaved) {
      auto it = state_.jobs.find(id);
      if (it == state_.jobs.end()) {
        state_.unsaved_rows.erase(id);
      } else {
        save_row(it->second.record);
      }
    }
    const std::vector<std::int64_t> undeleted(state_.undeleted_rows.begin(), state_.undeleted_rows.end());
    for (auto id : undeleted) delete_row(id);
    told = unsaved_notice();
    // The folder takes writes again: what waited for it goes on.
    if (state_.unsaved_rows.empty() && state_.undeleted_rows.empty()) {
      for (auto& [id, e] : state_.jobs) {
        if (!e.waits_for_data_folder) continue;
        e.waits_for_data_folder = false;
        released = true;
      }
    }
  }
  if (told) notice(*told);
  if (released) pump_queue();
}

void DownloadManager::save_before_exit() {
  detail::assert_state_unlocked();
  {
    StateLock lock(*this);
    for (auto& [id, e] : state_.jobs) {
      // The job's last report holds its bytes; the row has those of its last write.
      if (e.record.status == DownloadStatus::Downloading || state_.unsaved_rows.contains(id))
        save_row(e.record);
    }
    const std::vector<std::int64_t> undeleted(state_.undeleted_rows.begin(), state_.undeleted_rows.end());
    for (auto id : undeleted) delete_row(id);
  }
}

void DownloadManager::notice(const std::string& code) const { emit("notice", ordered_json(code)); }

std::optional<DownloadManager::Removal> DownloadManager::plan_removal(DownloadRecord record, bool delete_file) {
  Removal removal{std::move(record), delete_file};
  // Unrecorded, a removal cut short would leave files nothing finishes or tracks (and the private
  // names its deletes go through could not be recorded either): the download stays as it is.
  if (auto marked = made_->put_value(removal.record.id, kRemovalKey, removal_text(removal.record, delete_file));
      !marked) {
    log_db_failure(marked, "remove", removal.record.id);
    return std::nullopt;
  }
  state_.removing_dirs.insert(folder_key(removal.record.dir));
  return removal;
}

void DownloadManager::tell_not_removed(const std::vector<std::string>& names) const {
  if (names.empty()) return;
  std::string text = names.front();
  if (names.size() > 1) text += fmt::format(" (+{})", names.size() - 1);
  notice(fmt::format("{}:{}", kNotRemovedNotice, text));
}

std::string shown_name(const DownloadRecord& record) {
  if (record.file_name && !record.file_name->empty()) return *record.file_name;
  if (auto parsed = core::Url::parse(record.url))
    if (auto name = core::file_name_from_url(*parsed); name && !name->empty()) return *name;
  return core::text_without_user_info(record.url);
}

void DownloadManager::carry_out_removals(const std::vector<Removal>& removals) {
  detail::assert_state_unlocked();
  if (removals.empty()) return;
  std::vector<core::LeftEntry> left;
  for (const auto& removal : removals) {
    core::OwnedFiles owned(made_, removal.record.id);
    for (auto& l : remove_side_files(removal.record, removal.delete_file, &owned)) left.push_back(std::move(l));
    forget_when_done(owned, removal.delete_file);
  }
  // Asked to delete files that are not provably the downloads' own, that cannot be reached now, or
  // that their disk would not let go: they stay, and the user is told which, and why.
  for (const char* code :
       {kFilesKeptNotice, kFilesUnreachableNotice, kFilesUnwritableNotice, kFilesUnrecordedNotice}) {
    std::vector<fs::path> names;
    for (const auto& l : left)
      if (left_notice(l.why) == std::string_view(code)) names.push_back(l.path);
    if (names.empty()) continue;
    std::string text = names.front().filename().string();
    if (names.size() > 1) text += fmt::format(" (+{})", names.size() - 1);
    notice(fmt::format("{}:{}", code, text));
  }
  {
    StateLock lock(*this);
    for (const auto& removal : removals) {
      auto it = state_.removing_dirs.find(folder_key(removal.record.dir));
      if (it != state_.removing_dirs.end()) state_.removing_dirs.erase(it);
    }
  }
  pump_queue();
}

const char* left_notice(core::Removed why) {
  switch (why) {
    case core::Removed::Unreachable:
      return kFilesUnreachableNotice;
    case core::Removed::Refused:
      return kFilesUnwritableNotice;
    case core::Removed::Unrecorded:
      return kFilesUnrecordedNotice;
    default:
      return kFilesKeptNotice;
  }
}

void forget_when_done(core::OwnedFiles& owned, bool delete_file) {
  // An entry the removal was to delete and that is still recorded could not be reached or deleted:
  // it stays recorded with the removal, which the next start takes up again.
  auto still = owned.entries();
  const bool unfinished = still && std::any_of(still->begin(), still->end(), [&](const core::MadeEntry& e) {
                            return delete_file || e.use == core::EntryUse::Work;
                          });
  if (!unfinished) (void)owned.forget_all();
}

std::string removal_text(const DownloadRecord& record, bool delete_file) {
  return std::string(delete_file ? "files" : "work") + (record.category == kCategoryTorrent ? " torrent" : "");
}

std::string folder_key(const std::string& dir) {
  return folder_identity(dir).string();
}

std::vector<core::LeftEntry> remove_side_files(const DownloadRecord& record, bool delete_file, core::OwnedFiles* owned) {
  std::vector<core::LeftEntry> left;
  if (owned) {
    // A torrent download's entries are known from its record, finished or not.
    if (record.category == kCategoryTorrent && core::forget_torrent_download(*owned, delete_file, &left)) return left;
    auto made = owned->entries();
    if (made && !made->empty()) return owned->remove_all(delete_file);
  }
  // A row without a record (listed before the record was kept) made nothing provably its own: what
  // stands at its names stays, its finished file too, and the user hears of that file.
  if (delete_file && record.final_path && !record.final_path->empty()) {
    std::error_code ec;
    if (fs::symlink_status(*record.final_path, ec).type() != fs::file_type::not_found && !ec)
      left.push_back(core::LeftEntry{*record.final_path, core::Removed::NotOurs});
  }
  return left;
}

}  // namespace kolv::app
