#include "app/shell/services.hpp"

#include "app/manager.hpp"
#include "app/settings.hpp"
#include "core/smart.hpp"
#include "core/torrent/metadata.hpp"
#include "core/torrent/settings.hpp"

namespace kolv::app {

namespace {
constexpr const char* kNoTools = "helper-tool management is not part of this build yet";
constexpr const char* kNoSites = "video-site queries are not part of this build yet";
constexpr const char* kNoBrowser = "browser integration is not part of this build yet";
constexpr const char* kNoAssociation = "the magnet and .torrent association is not part of this build yet";
constexpr const char* kNoNetworks = "network accounting is not part of this build yet";
constexpr const char* kNoUpdates = "the updater is not part of this build yet";
}  // namespace

std::unique_ptr<Services> make_services() { return std::make_unique<Services>(); }

void Services::configure_manager(ManagerOptions& options) {
  if (!options.download) options.download = core::smart_download;
  if (!options.apply_torrent_settings) {
    options.apply_torrent_settings = [](const Settings& s) {
      core::set_torrent_settings({s.torrent_seed_ratio, torrent_upload_limit_bytes(s), s.torrent_listen, s.torrent_dht});
    };
  }
}
// Runs as a task, never on the window's thread: the engine calls block.
Result<std::string> Services::torrent_files(AppContext&, const std::string& url) {
  const std::string link(detail::trim_white(url));
  auto r = core::fetch_torrent_info(link, core::default_engine_options(), core::TorrentTiming{}.query_list_limit,
                                    CancellationToken());
  if (!r) return fail(std::move(r.error()));
  return core::torrent_info_json(r->info);
}
void Services::set_tools_dir(const std::filesystem::path&) {}
void Services::start_auto_update_ytdlp(AppContext&, const std::filesystem::path&) {}
Result<std::string> Services::tools_status(AppContext&) { return fail(kNoTools); }
Result<std::string> Services::tools_install(AppContext&, const std::string&) { return fail(kNoTools); }
Result<std::string> Services::site_info(AppContext&, const std::string&) { return fail(kNoSites); }
Result<std::string> Services::site_playlist(AppContext&, const std::string&) { return fail(kNoSites); }
bool Services::is_video_site(const std::string&) { return false; }
Result<std::filesystem::path> Services::register_native_host(const std::filesystem::path&) { return fail(kNoBrowser); }
std::optional<std::pair<std::int64_t, std::string>> Services::read_browser_seen(const std::filesystem::path&) {
  return std::nullopt;
}
std::optional<std::filesystem::path> Services::extension_folder(const std::string&) { return std::nullopt; }
ordered_json Services::list_browsers() { return ordered_json::array(); }
Status Services::open_browser_extensions(const std::string&) { return fail(kNoBrowser); }
Result<ordered_json> Services::torrent_handler_status() { return fail(kNoAssociation); }
Status Services::register_torrent_handler(const std::filesystem::path&) { return fail(kNoAssociation); }
Status Services::unregister_torrent_handler() { return fail(kNoAssociation); }
Result<std::string> Services::list_networks(AppContext&) { return fail(kNoNetworks); }
Status Services::reset_network_usage(AppContext&, const std::string&) { return fail(kNoNetworks); }
void Services::start_update_check_loop(AppContext&) {}
Result<std::string> Services::update_check_now(AppContext&) { return fail(kNoUpdates); }
Status Services::update_install(AppContext&) { return fail(kNoUpdates); }
Status Services::update_open(AppContext&, const std::string&) { return fail(kNoUpdates); }

}  // namespace kolv::app
