/*
 * Carries out the shell's service calls by passing them to core, app and platform functions and
 * shaping the answers, mostly as JSON text or an error. Requests run on the caller's thread, while
 * the yt-dlp refresh and the update checks go through run_owned onto threads kept in threads_. The
 * destructor cancels stop_ and joins those threads, so whatever they refer to must live until
 * then.
 */
#include "app/shell/services.hpp"

#include <thread>

#include "app/integration/association.hpp"
#include "app/integration/browser.hpp"
#include "app/integration/networks.hpp"
#include "app/integration/updates.hpp"
#include "app/manager.hpp"
#include "app/settings.hpp"
#include "app/shell/app_context.hpp"
#include "common/paths.hpp"
#include "core/sites/detect.hpp"
#include "core/sites/queries.hpp"
#include "core/smart.hpp"
#include "core/torrent/metadata.hpp"
#include "core/torrent/settings.hpp"
#include "core/tools/ensure.hpp"
#include "core/tools/locate.hpp"
#include "core/tools/probe.hpp"
#include "core/tools/refresh.hpp"
#include "platform/registry.hpp"

namespace kolv::app {

namespace {
// The answer of the network methods while the manager is not open.
constexpr const char* kStarting = "the program is still starting";

// The current user's registry lives in the application-data folder; without one it is empty and
// refuses writes.
platform::FileRegistry registry() { return platform::user_registry(roaming_app_dir().value_or(std::filesystem::path())); }
}  // namespace

std::unique_ptr<Services> make_services() { return std::make_unique<Services>(); }

// Cancelling comes before joining, since the update loop would otherwise have no signal to end.
// The list is moved out under the lock but joined without it, so the lock is not held during the
// wait. That wait lasts until each piece of work returns, so work has to watch its token.
Services::~Services() {
  stop_.cancel();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_lock_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

// The thread gets its own copy of stop_, which must share its state with the original for the
// destructor's cancel to arrive. A finished thread stays in the list until the destructor joins
// it. Throws std::system_error when no thread can be started; an exception that escapes `work`
// ends the process.
void Services::run_owned(std::function<void(const CancellationToken& stop)> work) {
  std::lock_guard lock(threads_lock_);
  threads_.emplace_back([work = std::move(work), stop = stop_] { work(stop); });
}

// Fills only the hooks that are still empty, so one set beforehand, such as by a test, is kept.
void Services::configure_manager(ManagerOptions& options) {
  if (!options.download) options.download = core::smart_download;
  if (!options.tools.required_tools) options.tools.required_tools = core::tools::required_tools;
  if (!options.tools.missing_tools) options.tools.missing_tools = core::tools::missing_tools;
  if (!options.tools.ensure_tools) {
    // Adapts the hook to ensure_tools: the job's status sender becomes a progress callback, and
    // the job's own token is passed on so that cancelling the job reaches the tool step.
    options.tools.ensure_tools = [](const std::vector<std::string>& names, core::JobStatusSender& status,
                                    const CancellationToken& cancel) {
      return core::tools::ensure_tools(names, core::tools::report_tool_progress(status), &cancel);
    };
  }
  if (!options.apply_torrent_settings) {
    options.apply_torrent_settings = [](const Settings& s) {
      // The upload limit is converted to bytes on the way; the other three values go over as they
      // are.
      core::set_torrent_settings({s.torrent_seed_ratio, torrent_upload_limit_bytes(s), s.torrent_listen, s.torrent_dht});
    };
  }
}
// Runs as a task, never on the window's thread: the engine calls block.
Result<std::string> Services::torrent_files(AppContext&, const std::string& url) {
  const std::string link(trim_white(url));
  // This token is created here and nobody can cancel it, so a caller has no way to cut the query
  // short.
  auto r = core::fetch_torrent_info(link, core::default_engine_options(), core::TorrentTiming{}.query_list_limit,
                                    CancellationToken());
  if (!r) return fail(std::move(r.error()));
  return core::torrent_info_json(r->info);
}
void Services::set_tools_dir(const std::filesystem::path& dir) { core::tools::set_tools_dir(dir); }
void Services::start_auto_update_ytdlp(AppContext&, const std::filesystem::path& app_dir) {
  try {
    // The folder is captured by copy because the caller's reference may be gone when the thread
    // runs. `stop` belongs to the thread's own closure, so its address stays valid for the whole
    // refresh.
    run_owned(
        [app_dir](const CancellationToken& stop) { core::tools::auto_update_ytdlp(app_dir, {}, &stop); });
  } catch (const std::system_error&) {
    // Without a thread there is no refresh this time; the next start tries again.
  }
}
Result<std::string> Services::tools_status(AppContext&) {
  return dump_json(core::tools::tool_statuses_json(core::tools::probe_tools()));
}
Result<std::string> Services::tools_install(AppContext& app, const std::string& name) {
  // Called during the install, so capturing `app` and `name` by reference relies on tools_install
  // not keeping the callback after it returns. Each report carries the tool's name, and `total`
  // may be absent.
  auto list = core::tools::tools_install(name, [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    app.frontend.emit("tools-progress", core::tools::tools_progress_json(name, done, total));
  });
  if (!list) return fail(list.error());
  return dump_json(core::tools::tool_statuses_json(*list));
}
Result<std::string> Services::site_info(AppContext&, const std::string& url) {
  auto info = core::sites::site_info(url);
  if (!info) return fail(info.error());
  return dump_json(core::sites::site_info_json(*info));
}
Result<std::string> Services::site_playlist(AppContext&, const std::string& url) {
  auto list = core::sites::site_playlist(url);
  if (!list) return fail(list.error());
  return dump_json(core::sites::site_playlist_json(*list));
}
bool Services::is_video_site(const std::string& url) { return core::sites::is_video_site(url); }
Result<std::filesystem::path> Services::register_native_host(const std::filesystem::path& app_dir) {
  auto reg = registry();
  // The app:: prefix matters here and in the methods below: inside the class the bare name would
  // find the member, not the free function.
  return app::register_native_host(reg, app_dir, executable_dir());
}
std::optional<std::pair<std::int64_t, std::string>> Services::read_browser_seen(const std::filesystem::path& app_dir) {
  return app::read_browser_seen(app_dir);
}
std::optional<std::filesystem::path> Services::extension_folder(const std::string& kind) {
  return app::extension_folder(kind, executable_dir());
}
ordered_json Services::list_browsers() {
  auto reg = registry();
  return app::list_browsers(reg);
}
Status Services::open_browser_extensions(const std::string& id) {
  auto reg = registry();
  return app::open_browser_extensions(reg, id);
}
Result<ordered_json> Services::torrent_handler_status() {
  auto reg = registry();
  return to_json(app::torrent_handler_status(reg, user_desktop_places()));
}
Status Services::register_torrent_handler(const std::filesystem::path& program) {
  auto reg = registry();
  return app::register_torrent_handler(reg, user_desktop_places(), program);
}
Status Services::unregister_torrent_handler() {
  auto reg = registry();
  return app::unregister_torrent_handler(reg, user_desktop_places());
}
Result<std::string> Services::list_networks(AppContext& app) {
  auto m = app.manager();
  if (!m) return fail(kStarting);
  return dump_json(app::list_networks(*m));
}
Status Services::reset_network_usage(AppContext& app, const std::string& name) {
  auto m = app.manager();
  if (!m) return fail(kStarting);
  // The name is not checked here, and success is answered whatever it is.
  m->usage().reset_network_usage(name);
  return {};
}
void Services::start_update_check_loop(AppContext& app) {
  // `app` is captured by reference and must outlive the loop, which ends only after the destructor
  // has cancelled `stop`.
  run_owned([&app](const CancellationToken& stop) { app::update_check_loop(app, UpdateTiming{}, stop); });
}
Result<std::string> Services::update_check_now(AppContext& app) {
  auto r = check_for_update(app);
  if (!r) return fail(r.error());
  // There are three outcomes: an error, the update's JSON, or the JSON text null when the check
  // worked but found no update.
  return *r ? dump_json(update_info_json(**r)) : std::string("null");
}
Status Services::update_install(AppContext& app) { return app::update_install(app); }
Status Services::update_open(AppContext&, const std::string& url) { return app::update_open(url); }

}  // namespace kolv::app
