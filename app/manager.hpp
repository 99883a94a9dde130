#pragma once
// The download manager: the one owner of the download list at run time. It keeps the settings, the
// database connection and the jobs under one plain mutex (never held across a wait, a network call,
// a process wait or a call into the window), runs the queue up to `max_concurrent`, drives each job
// on a thread of its own and runs the two background loops.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/db.hpp"
#include "app/events.hpp"
#include "app/integration/networks.hpp"
#include "app/integration/usage.hpp"
#include "app/records.hpp"
#include "app/settings.hpp"
#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "core/dispatch.hpp"
#include "core/job.hpp"
#include "core/owned.hpp"

namespace kolv::app {

class DownloadManager;

namespace detail {
// Takes the manager's state lock. Debug builds assert that a thread never takes it twice and that
// it is not held where the manager waits, calls the dispatcher or emits events.
class StateLock {
 public:
  explicit StateLock(const DownloadManager& m);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};
// Asserts (debug builds) that this thread does not hold a manager's state lock.
void assert_state_unlocked();
}  // namespace detail

// Intervals of the background loops; the defaults are the real values, tests shrink them.
struct ManagerTiming {
  std::chrono::milliseconds downloads_interval{500};    // "downloads" loop period
  std::chrono::milliseconds usage_save_interval{5000};  // usage save, in whole downloads ticks
  std::chrono::milliseconds schedule_first_tick{10000};
  std::chrono::milliseconds schedule_interval{10000};
};

// The helper-program services a job needs before it runs. Empty functions mean "nothing needed".
struct ToolHooks {
  std::function<std::vector<std::string>(const std::string& url, bool convert_to_mp4, bool force_site)> required_tools;
  std::function<std::vector<std::string>(const std::vector<std::string>& names)> missing_tools;
  // Installs the named programs, reporting into the job's status; must give up promptly (with any
  // error) once `cancel` fires, so a paused job never waits for an install.
  std::function<Status(const std::vector<std::string>& names, core::JobStatusSender& status,
                       const CancellationToken& cancel)>
      ensure_tools;
};

// The choice of networks for a job; empty functions use the ones of app/integration/networks.hpp.
struct NetworkHooks {
  std::function<std::vector<std::pair<std::string, std::string>>(const std::vector<std::string>& selected,
                                                                  const std::vector<std::string>& capped)>
      select_networks;
  std::function<std::optional<std::string>()> default_network_name;
};

// Everything open_manager takes besides the application-data folder.
struct ManagerOptions {
  std::shared_ptr<EventSink> events;  // null: events are dropped
  core::DownloadFunction download;    // the dispatcher; empty: every job fails
  ToolHooks tools;
  NetworkHooks networks;
  // Hands the torrent part of the settings to the BitTorrent engine (at open and on every save).
  std::function<void(const Settings&)> apply_torrent_settings;
  // The "exit" when-done action; empty: flush and end the process at once.
  std::function<void()> exit_program;
  // The local wall-clock time of the schedule; empty: the machine's clock and time zone.
  std::function<std::tm()> local_now;
  ManagerTiming timing;
};

// The notices that tell the page the download list cannot be written to its file, and that it is
// written again.
inline constexpr const char* kListUnsavedNotice = "list_unsaved";
inline constexpr const char* kListSavedNotice = "list_saved";
// The notices that name files a removal with files left: not provably the download's, out of
// reach (their drive away), on a disk that would not let them go (read-only, full), or left because
// the program's own record could not be written first (its disk full).
inline constexpr const char* kFilesKeptNotice = "files_kept";
inline constexpr const char* kFilesUnreachableNotice = "files_unreachable";
inline constexpr const char* kFilesUnwritableNotice = "files_unwritable";
inline constexpr const char* kFilesUnrecordedNotice = "files_unrecorded";
// The notice that names downloads a removal left listed: it could not be recorded.
inline constexpr const char* kNotRemovedNotice = "not_removed";
// The notice that names a file left by a removal, by why it was left.
const char* left_notice(core::Removed why);
// The download's value that marks a removal under way: "files" or "work", then " torrent" for a
// torrent's.
inline constexpr const char* kRemovalKey = "removal";
std::string removal_text(const DownloadRecord& record, bool delete_file);
// The name the page knows a download by: its file's, else its link.
std::string shown_name(const DownloadRecord& record);
// Forgets the record of a removed download unless the removal (with or without its files) left an
// entry it was to delete: one it could not reach or delete stays recorded, with the removal, for
// the next start to finish.
void forget_when_done(core::OwnedFiles& owned, bool delete_file);

// What removing a running download does when its job ends.
enum class PendingRemoval { None, Remove, RemoveAndDeleteFile };

// One download in memory.
struct JobEntry {
  DownloadRecord record;
  core::JobStatus live;
  std::vector<std::pair<std::string, std::string>> networks;  // (label, network name) of this run
  std::map<std::string, std::uint64_t> last_seen;             // label -> bytes already counted
  // The monthly allowance of each of those networks (null: no cap), as the engine draws on it.
  std::vector<std::shared_ptr<core::ByteBudget>> budgets;
  std::optional<CancellationToken> token;                     // present exactly while a job runs
  bool requeue = false;
  std::uint64_t saved_downloaded = 0;  // the bytes a running torrent's row got at the last save
  PendingRemoval pending_removal = PendingRemoval::None;
  // Its job failed while the program's data folder took no writes (the list, and each download's
  // record of its files, live there): it stays Queued until the folder takes writes again.
  bool waits_for_data_folder = false;
  // Why its seeding stopped, told before its job's end was recorded: the end shows it.
  std::optional<std::string> seeding_stopped;
  // The entry as the list shows it, as JSON text: kept between lists so that a long list costs
  // only its changed rows (filled by reading the list, hence mutable). Whatever changes the
  // record, `live` or `networks` drops it.
  mutable std::shared_ptr<const std::string> listed;
};

JobEntry new_job_entry(DownloadRecord record);

// The part of the manager under its state lock.
struct ManagerState {
  Settings settings;
  std::string last_schedule_start;
  std::string last_schedule_stop;
  Database db;
  std::map<std::int64_t, JobEntry> jobs;
  bool dirty = true;
  bool had_active = false;
  // Download folders (as folder_key gives them) whose removed downloads' files are being deleted
  // outside the lock; no queued download in them starts meanwhile, so no new job writes a file that
  // is about to go.
  std::multiset<std::string> removing_dirs;
  // Notices of the opening, sent once a page listens (send_held_notices).
  std::vector<std::string> held_notices;
  // Downloads whose row the database refused to write, or to delete: the list in memory is ahead
  // of the file until a retry of the 500 ms loop gets them written.
  std::set<std::int64_t> unsaved_rows;
  std::set<std::int64_t> undeleted_rows;
  // Whether the page was told that the list cannot be saved (and not yet that it is saved again).
  bool told_unsaved = false;
};

class DownloadManager : public std::enable_shared_from_this<DownloadManager> {
 public:
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;
  ~DownloadManager();

  // --- reading ---
  // Every download with its live fields, ascending id.
  std::vector<DownloadRecord> list_downloads() const;
  // The same list as the JSON text the page receives (records_json_text of list_downloads), made
  // from the rows kept as text: only rows that changed since the last list are written again.
  std::string list_json() const;
  // The rows of that list, each with its download's id. A row's text is shared and kept until the
  // download changes, so a row that is the same object as one read earlier has not changed since.
  using ListedRow = std::pair<std::int64_t, std::shared_ptr<const std::string>>;
  std::vector<ListedRow> listed_rows() const;
  // A copy of one download's stored fields, or none.
  std::optional<DownloadRecord> find_download(std::int64_t id) const;
  // A copy of the current (sanitised) settings.
  Settings settings_snapshot() const;
  // Sanitises, writes settings.json, applies and pumps the queue; returns the sanitised value.
  [[nodiscard]] Result<Settings> save_settings(const Settings& settings);

  // --- cookies handed over with new downloads (memory only) ---
  // Keeps a non-blank cookies text for the download, replacing an earlier one.
  void store_cookies(std::int64_t id, const std::string& text);
  // Writes the stored cookies to tmp/ck-<id>.txt (0600, folder 0700); none when nothing is stored
  // or the write fails.
  std::optional<std::filesystem::path> write_cookie_file(std::int64_t id) const;

  // --- adding and controlling ---
  // Adds a link (or returns the id of the same link already listed and not Completed).
  [[nodiscard]] Result<std::int64_t> add_download(const std::string& url, const std::optional<std::string>& dir,
                                    const std::optional<std::string>& file_name, const DownloadOptions& options,
                                    bool start);
  // Queued downloads become Paused; running ones are stopped and become Paused when their job ends.
  void pause_downloads(const std::vector<std::int64_t>& ids);
  // Paused and Failed downloads become Queued with no error; then the queue is pumped.
  void resume_downloads(const std::vector<std::int64_t>& ids);
  // Removes downloads and their working files (with delete_file also the result); a running one
  // goes when its job has ended.
  void remove_downloads(const std::vector<std::int64_t>& ids, bool delete_file);
  void pause_all();
  void resume_all();

  // --- queue and jobs ---
  // Starts Queued downloads, oldest first, up to max_concurrent. Never fails.
  void pump_queue();
  // Takes one job status: name, size, bytes, per-network usage and the data caps.
  void account_progress(std::int64_t id, const core::JobStatus& status);
  // Records a job's end and pumps the queue.
  void finish_job(std::int64_t id, Result<std::filesystem::path> result);
  // A finished torrent stopped seeding on an error: its row, still Completed, says why. Nothing
  // happens for a download removed or run again since.
  void seeding_stopped(std::int64_t id, const std::string& text);
  // Writes the bytes of running torrents into their rows. A torrent has no progress file that the
  // list could read after the program ended without a pause (killed, the power gone): so it comes
  // back showing the bytes it had at the last save.
  void save_running_torrent_bytes();
  // Right before the program ends: writes the bytes every running download has reached into its
  // row, and tries once more every row write the database refused, so the next start shows what
  // this one showed.
  void save_before_exit();
  // Writes again the rows the database refused earlier; tells the page when the list cannot be
  // saved ("list_unsaved") and when it is saved again ("list_saved"), and then starts the downloads
  // that waited for the data folder. Run by the 500 ms loop.
  void retry_unsaved_rows();

  // Sends, once, the notices the opening could not send yet (a damaged settings file): at opening
  // no page listens. The page subscribes to events right before it first reads the list, so the
  // list command calls this.
  void send_held_notices();

  // --- background ---
  // One schedule and when-done step at the given local time.
  void scheduler_tick(const std::tm& now);

  // The monthly per-network counters.
  UsageStore& usage() { return *usage_; }
  // The application-data folder.
  const std::filesystem::path& app_dir() const { return app_dir_; }
  // The record of what each download made on disk.
  core::MadeStore& made_store() const { return *made_; }
  // The last when-done action recorded instead of carried out.
  std::optional<std::string> dry_run_action() const;
  // Waits until no job thread of this manager runs; true when that happened within `timeout`.
  bool wait_for_jobs(std::chrono::milliseconds timeout) const;

 private:
  friend Result<std::shared_ptr<DownloadManager>> open_manager(const std::filesystem::path& app_dir,
                                                               ManagerOptions options);
  struct LaunchBundle;
  // Job threads still running; lets an orderly stop wait for them.
  struct JobCounter {
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
  };

  DownloadManager(std::filesystem::path app_dir, ManagerOptions options, std::unique_ptr<UsageStore> usage,
                  std::shared_ptr<core::MadeStore> made, ManagerState state);

  // A removed download whose files are deleted outside the state lock.
  struct Removal {
    DownloadRecord record;
    bool delete_file = false;
  };

  // Under the state lock, before the row goes: what removing `record` may delete, recorded with the
  // download's record so that a removal cut short by a crash is finished at the next start, and
  // its folder marked busy. None when that cannot be recorded (the data folder takes no writes):
  // the download then stays, and the caller says so.
  std::optional<Removal> plan_removal(DownloadRecord record, bool delete_file);
  // Tells the page which downloads a removal had to leave listed.
  void tell_not_removed(const std::vector<std::string>& names) const;
  // Without the lock: deletes the planned files, then frees their folders and pumps the queue.
  void carry_out_removals(const std::vector<Removal>& removals);

  // Fails with a text for the user when the folder `dir` of download `id` (0: one being added) is,
  // or lies inside, another download's working folder: its files would go among that download's
  // working files, which that download replaces and deletes as its own.
  [[nodiscard]] Status outside_work_folders(std::int64_t id, const std::string& dir) const;

  // The list in memory stays right when the database refuses a write; the log keeps the reason.
  void log_db_failure(const Status& written, std::string_view what, std::int64_t id) const;
  // Under the state lock: writes the record into its row, or deletes the row; a refused write is
  // logged once and kept for retry_unsaved_rows.
  void save_row(const DownloadRecord& r);
  void delete_row(std::int64_t id);
  // Under the state lock: the notice the page is due about saving the list, if any.
  std::optional<std::string> unsaved_notice();

  // Stops jobs whose entries were marked under the lock. Cancelling runs every callback of a job's
  // token on this thread (the engine's wake-ups, the tool installer's), so it happens after the
  // lock is released.
  void cancel_jobs(const std::vector<CancellationToken>& tokens) const;

  void emit(const std::string& event, const kolv::ordered_json& payload) const;
  void emit_json_text(const std::string& event, std::string payload_json) const;
  void notice(const std::string& code) const;
  // The one allowance of a capped network that every job on it draws on, brought up to date with
  // the network's count and its cap; under the state lock.
  std::shared_ptr<core::ByteBudget> network_budget(const std::string& name, std::uint64_t cap);
  // Starts the job thread of one download pump_queue marked Downloading.
  void launch_job(LaunchBundle bundle);
  // The job thread's work up to its result; the caller records the end with finish_job.
  [[nodiscard]] Result<std::filesystem::path> run_job(LaunchBundle bundle);
  void start_loops();
  std::tm now_local() const;

  std::filesystem::path app_dir_;
  std::filesystem::path settings_path_;
  ManagerOptions options_;
  std::unique_ptr<UsageStore> usage_;
  std::shared_ptr<core::MadeStore> made_;

  mutable std::mutex state_mutex_;
  ManagerState state_;
  // The monthly allowance of each capped network while jobs on it run (under the state lock), with
  // the generation of the network's count it was measured against.
  struct NetworkBudget {
    std::weak_ptr<core::ByteBudget> budget;
    std::uint64_t generation = 0;
  };
  std::map<std::string, NetworkBudget> budgets_;

  mutable std::mutex cookies_mutex_;
  std::map<std::int64_t, std::string> cookies_;

  mutable std::mutex dry_run_mutex_;
  std::optional<std::string> dry_run_action_;

  // Held by every settings writer (save_settings, the when-done reset) from its copy of the value
  // through the file write to the value in memory; always taken before the state lock.
  std::mutex settings_file_mutex_;

  std::shared_ptr<JobCounter> job_counter_;
  CancellationToken stop_;  // ends the background loops when the manager goes away

  friend class detail::StateLock;
};

// Opens downloads.db and settings.json in `app_dir`, marks interrupted downloads Paused and starts
// the background loops. No job is started.
[[nodiscard]] Result<std::shared_ptr<DownloadManager>> open_manager(const std::filesystem::path& app_dir,
                                                      ManagerOptions options = {});

// One text for one folder however it is reached ("dl", "dl/", "dl/./x/..", a link to it).
std::string folder_key(const std::string& dir);

// Deletes what the download made and its record names (`owned`): its working entries, and with
// delete_file its results, each only while it is still the entry made. A download with nothing
// recorded (a row stored before the record was kept) has made nothing it can prove, and nothing
// goes: neither what stands at its working names nor its finished file. Never fails. Returns the
// results asked to go that were left because they are not provably the download's.
std::vector<core::LeftEntry> remove_side_files(const DownloadRecord& record, bool delete_file,
                                                     core::OwnedFiles* owned = nullptr);

// The quality option's text as a choice: "worst", a 32-bit height (trailing "p" dropped), else best.
core::QualityChoice parse_quality(const std::optional<std::string>& quality);

// The options of one job from the settings and the download's options (no networks, no cookies).
core::EngineOptions build_engine_options(const Settings& settings, const DownloadOptions& options);

// The list's rows joined into one JSON array.
std::string join_rows_json(const std::vector<DownloadManager::ListedRow>& rows);

// The rows of the list as the last "downloads" event left the page with; none before the first.
using SentRows = std::optional<std::map<std::int64_t, std::shared_ptr<const std::string>>>;

// The payload of the next "downloads" event, with `sent` brought up to date. The first event, and
// every event after a download came or went, carries the whole list (a JSON array); any other
// carries {"changed": [...]}, only the rows whose text differs from the one sent last, in the
// list's order: with a long history and a few downloads running, the page takes in a few rows
// twice a second instead of the whole list.
std::string downloads_event_json(const std::vector<DownloadManager::ListedRow>& rows, SentRows& sent);

}  // namespace kolv::app
