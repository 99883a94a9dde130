#pragma once
// The services beside the manager (torrent metadata, helper tools, site queries, browser
// integration, the file association, networks, updates). The shell and its command table reach them
// only through this interface; a method this build does not provide answers an error that names
// what is missing (or does nothing, for the start-up steps).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace kolv::app {

class AppContext;
struct ManagerOptions;

struct Services {
  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  // Stops the threads the start-up steps began (the yt-dlp refresh, the update checks) and waits
  // for them, so nothing of theirs runs on while the program's state goes away.
  virtual ~Services();

  // Lets the engines and helper tools plug into the manager before it opens (the dispatcher, the
  // tool hooks, the torrent settings). By default the dispatcher is the job dispatcher of core.
  virtual void configure_manager(ManagerOptions& options);

  // Torrent metadata: the `TorrentInfo` of a magnet link or .torrent file, as JSON text.
  [[nodiscard]] virtual Result<std::string> torrent_files(AppContext& app, const std::string& url);

  // Helper tools.
  virtual void set_tools_dir(const std::filesystem::path& dir);
  virtual void start_auto_update_ytdlp(AppContext& app, const std::filesystem::path& app_dir);
  [[nodiscard]] virtual Result<std::string> tools_status(AppContext& app);
  [[nodiscard]] virtual Result<std::string> tools_install(AppContext& app, const std::string& name);

  // Site queries (answers as JSON text).
  [[nodiscard]] virtual Result<std::string> site_info(AppContext& app, const std::string& url);
  [[nodiscard]] virtual Result<std::string> site_playlist(AppContext& app, const std::string& url);
  // Whether a link belongs to a known video site.
  virtual bool is_video_site(const std::string& url);

  // Browser integration.
  [[nodiscard]] virtual Result<std::filesystem::path> register_native_host(const std::filesystem::path& app_dir);
  // (seconds since 1970, browser family) last recorded by the host, or none.
  virtual std::optional<std::pair<std::int64_t, std::string>> read_browser_seen(const std::filesystem::path& app_dir);
  virtual std::optional<std::filesystem::path> extension_folder(const std::string& kind);
  // The list of `BrowserInfo`.
  virtual ordered_json list_browsers();
  [[nodiscard]] virtual Status open_browser_extensions(const std::string& id);

  // Magnet and .torrent association; `TorrentHandlerStatus` as JSON.
  [[nodiscard]] virtual Result<ordered_json> torrent_handler_status();
  [[nodiscard]] virtual Status register_torrent_handler(const std::filesystem::path& program);
  [[nodiscard]] virtual Status unregister_torrent_handler();

  // Networks: the list of `NetworkInfo` as JSON text, and the counter reset.
  [[nodiscard]] virtual Result<std::string> list_networks(AppContext& app);
  [[nodiscard]] virtual Status reset_network_usage(AppContext& app, const std::string& name);

  // Updates. The check loop runs on a thread of the services until they end.
  virtual void start_update_check_loop(AppContext& app);
  [[nodiscard]] virtual Result<std::string> update_check_now(AppContext& app);
  [[nodiscard]] virtual Status update_install(AppContext& app);
  [[nodiscard]] virtual Status update_open(AppContext& app, const std::string& url);

 protected:
  // Runs `work` on a thread these services own; `stop` fires when they end.
  void run_owned(std::function<void(const CancellationToken& stop)> work);

 private:
  CancellationToken stop_;
  std::mutex threads_lock_;
  std::vector<std::thread> threads_;
};

// The services of this build: the one place where the program and the test harness get them.
std::unique_ptr<Services> make_services();

}  // namespace kolv::app
