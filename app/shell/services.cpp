#include "app/shell/services.hpp"

#include "app/integration/association.hpp"
#include "app/integration/browser.hpp"
#include "app/integration/networks.hpp"
#include "app/integration/updates.hpp"
#include "app/manager.hpp"
#include "app/shell/app_context.hpp"
#include "common/paths.hpp"
#include "core/smart.hpp"
#include "platform/registry.hpp"

namespace kolv::app {

namespace {
constexpr const char* kNoTorrent = "torrent support is not part of this build yet";
constexpr const char* kNoTools = "helper-tool management is not part of this build yet";
constexpr const char* kNoSites = "video-site queries are not part of this build yet";
constexpr const char* kStarting = "the program is still starting";

// The current user's registry lives in the application-data folder; without one it is empty and
// refuses writes.
platform::FileRegistry registry() { return platform::user_registry(roaming_app_dir().value_or(std::filesystem::path())); }
}  // namespace

std::unique_ptr<Services> make_services() { return std::make_unique<Services>(); }

void Services::configure_manager(ManagerOptions& options) {
  if (!options.download) options.download = core::smart_download;
}
Result<std::string> Services::torrent_files(AppContext&, const std::string&) { return fail(kNoTorrent); }
void Services::set_tools_dir(const std::filesystem::path&) {}
void Services::start_auto_update_ytdlp(AppContext&, const std::filesystem::path&) {}
Result<std::string> Services::tools_status(AppContext&) { return fail(kNoTools); }
Result<std::string> Services::tools_install(AppContext&, const std::string&) { return fail(kNoTools); }
Result<std::string> Services::site_info(AppContext&, const std::string&) { return fail(kNoSites); }
Result<std::string> Services::site_playlist(AppContext&, const std::string&) { return fail(kNoSites); }
bool Services::is_video_site(const std::string&) { return false; }
Result<std::filesystem::path> Services::register_native_host(const std::filesystem::path& app_dir) {
  auto reg = registry();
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
  m->usage().reset_network_usage(name);
  return {};
}
void Services::start_update_check_loop(AppContext& app) { app::start_update_check_loop(app); }
Result<std::string> Services::update_check_now(AppContext& app) {
  auto r = check_for_update(app);
  if (!r) return fail(r.error());
  return *r ? dump_json(update_info_json(**r)) : std::string("null");
}
Status Services::update_install(AppContext& app) { return app::update_install(app); }
Status Services::update_open(AppContext&, const std::string& url) { return app::update_open(url); }

}  // namespace kolv::app
