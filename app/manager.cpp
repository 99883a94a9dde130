// The manager's core: opening, the state lock, reading the list, settings, cookies and the deletion
// of a download's working files.
#include "app/manager.hpp"

#include <cassert>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "core/torrent/download.hpp"
#include "core/util.hpp"

namespace kolv::app {
namespace fs = std::filesystem;

namespace detail {
namespace {
// How many manager state locks this thread holds (debug checks only).
thread_local int t_state_locks = 0;

// Decodes one UTF-8 scalar at s[i]; returns its length (1 for a stray byte).
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (len == 1 || i + len > s.size()) {
    cp = c;
    return 1;
  }
  cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

StateLock::StateLock(const DownloadManager& m) {
  assert(t_state_locks == 0 && "the manager's state lock is never taken twice");
  lock_ = std::unique_lock(m.state_mutex_);
  ++t_state_locks;
}

StateLock::~StateLock() { --t_state_locks; }

void assert_state_unlocked() { assert(t_state_locks == 0 && "the manager's state lock is held across a wait or call"); }

std::string_view trim_white(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    std::size_t n = utf8_at(text, begin, cp);
    if (!is_white(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last scalar.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp = 0;
    std::size_t n = utf8_at(text, start, cp);
    if (start + n != end || !is_white(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}
}  // namespace detail

using detail::StateLock;

JobEntry new_job_entry(DownloadRecord record) {
  JobEntry e;
  e.record = std::move(record);
  return e;
}

DownloadManager::DownloadManager(fs::path app_dir, ManagerOptions options, std::unique_ptr<UsageStore> usage,
                                 ManagerState state)
    : app_dir_(std::move(app_dir)),
      settings_path_(app_dir_ / kSettingsFileName),
      options_(std::move(options)),
      usage_(std::move(usage)),
      state_(std::move(state)),
      job_counter_(std::make_shared<JobCounter>()) {}

DownloadManager::~DownloadManager() { stop_.cancel(); }

Result<std::shared_ptr<DownloadManager>> open_manager(const fs::path& app_dir, ManagerOptions options) {
  if (auto made = ensure_private_dir(app_dir); !made) return fail(std::move(made.error()));

  Settings settings = sanitize_settings(load_settings(app_dir / kSettingsFileName));
  if (options.apply_torrent_settings) options.apply_torrent_settings(settings);

  auto db = Database::open(app_dir / kDatabaseFileName);
  if (!db) return fail(std::move(db.error()));
  auto rows = db->load();
  if (!rows) return fail(std::move(rows.error()));

  std::map<std::int64_t, JobEntry> jobs;
  for (auto& record : *rows) {
    // A job cannot survive the program: whatever was queued or running waits for the user again.
    if (is_active(record.status)) {
      record.status = DownloadStatus::Paused;
      if (auto saved = db->persist_row(record); !saved) return fail(std::move(saved.error()));
    }
    const auto id = record.id;
    jobs.emplace(id, new_job_entry(std::move(record)));
  }

  auto usage = load_usage(app_dir);
  ManagerState state{std::move(settings), {}, {}, std::move(*db), std::move(jobs), true, false};
  std::shared_ptr<DownloadManager> manager(
      new DownloadManager(app_dir, std::move(options), std::move(usage), std::move(state)));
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
    std::lock_guard file_lock(settings_file_mutex_);
    if (auto written = write_settings(s, settings_path_); !written) return fail(std::move(written.error()));
  }
  if (options_.apply_torrent_settings) options_.apply_torrent_settings(s);
  {
    StateLock lock(*this);
    state_.settings = s;
  }
  pump_queue();
  return s;
}

void DownloadManager::store_cookies(std::int64_t id, const std::string& text) {
  if (detail::trim_white(text).empty()) return;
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

void DownloadManager::emit(const std::string& event, const ordered_json& payload) const {
  detail::assert_state_unlocked();
  if (!options_.events) return;
  try {
    options_.events->emit(event, payload);
  } catch (...) {
    // A listener's failure never reaches the manager's callers.
  }
}

void DownloadManager::notice(const std::string& code) const { emit("notice", ordered_json(code)); }

namespace {

fs::path normal_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return {};
  fs::path c = fs::weakly_canonical(a, ec);
  return ec ? a.lexically_normal() : c;
}

// True when `inner` lies strictly below `outer` (both normalised absolute paths).
bool lies_below(const fs::path& inner, const fs::path& outer) {
  auto ai = inner.begin();
  for (auto bi = outer.begin(); bi != outer.end(); ++bi) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == inner.end() || *ai != *bi) return false;
    ++ai;
  }
  for (; ai != inner.end(); ++ai)
    if (!ai->empty()) return true;
  return false;
}

// Removes a file, or a folder with its contents; never the download folder itself or a folder
// above it, whatever a stored path says.
void remove_inside(const fs::path& target, const fs::path& folder) {
  const fs::path t = normal_absolute(target);
  const fs::path f = normal_absolute(folder);
  if (t.empty() || f.empty() || t == f || lies_below(f, t)) return;
  std::error_code ec;
  auto st = fs::symlink_status(target, ec);
  if (ec) return;
  if (fs::is_directory(st)) {
    fs::remove_all(target, ec);
  } else {
    fs::remove(target, ec);
  }
}

}  // namespace

void remove_side_files(const DownloadRecord& record, bool delete_file) {
  const fs::path dir(record.dir);
  if (record.file_name) {
    // The engines name their working files from the sanitised name, so must we: a raw name such as
    // "../x" or "" would point elsewhere, or at the folder itself.
    const std::string name = core::sanitized_or(*record.file_name, core::kFallbackFileName);
    for (const char* suffix : {".kolvpart", ".kolvpart.json", ".kolvpart.json.tmp"}) {
      std::error_code ec;
      fs::path p = dir / (name + suffix);
      if (!fs::is_directory(fs::symlink_status(p, ec))) fs::remove(p, ec);
    }
    remove_inside(dir / (name + ".kolvwork"), dir);
  }
  if (delete_file && record.final_path && !record.final_path->empty()) {
    std::error_code ec;
    const fs::path final_path(*record.final_path);
    if (record.category == kCategoryTorrent && fs::is_directory(fs::symlink_status(final_path, ec))) {
      // A torrent's folder may hold more than the torrent put there: only its own files go.
      if (lies_below(normal_absolute(final_path), normal_absolute(dir))) core::delete_torrent_folder(final_path, record.url);
      return;
    }
    remove_inside(final_path, dir);
  }
}

}  // namespace kolv::app
