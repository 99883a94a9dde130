/*
 * Routes download requests that come from outside the window, either from the arguments of a
 * second launch or from the inbox. Both paths end in accept_external_requests, which keeps them in
 * app.early while there is no manager, puts them in app.pending for the page to confirm, or adds
 * and starts them directly. Each of the two lists is touched under its own lock.
 */
#include "app/shell/external.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "app/inbox.hpp"
#include "app/manager.hpp"
#include "common/log.hpp"
#include "core/url.hpp"

namespace kolv::app {

namespace {

// A switch that comes last, with no value after it, counts as absent.
std::optional<std::string> argument_after(const std::vector<std::string>& args, std::string_view sw) {
  auto it = std::find(args.begin(), args.end(), sw);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

}  // namespace

std::optional<ExternalRequest> kolv_open_request(const std::vector<std::string>& args) {
  auto url = argument_after(args, "--kolv-open");
  if (!url) return std::nullopt;
  ExternalRequest r;
  r.url = *url;
  r.source = "torrent";
  return r;
}

void handle_second_instance(AppContext& app, const std::vector<std::string>& args, const std::string& /*cwd*/) {
  const auto dir = app.app_dir_or_empty();
  if (auto r = kolv_open_request(args)) {
    accept_external_requests(app, {std::move(*r)});
    return;
  }
  if (auto path = argument_after(args, "--kolv-inbox")) {
    std::vector<ExternalRequest> batch;
    // The named file comes first, then whatever else waits in the inbox, all in one batch so the
    // window is raised once.
    if (auto r = process_inbox_file(dir, *path)) batch.push_back(std::move(*r));
    for (auto& r : take_inbox_requests(dir)) batch.push_back(std::move(r));
    accept_external_requests(app, std::move(batch));
    return;
  }
  app.frontend.show_main_window();
}

void accept_external_requests(AppContext& app, std::vector<ExternalRequest> requests) {
  if (requests.empty()) return;
  const auto dir = app.app_dir_or_empty();
  for (const auto& r : requests) {
    write_log(dir, fmt::format("browser request: {} ({})", core::text_without_user_info(r.url),
                               r.source.value_or("?")));
  }
  auto manager = app.manager();
  if (!manager) {
    write_log(dir, "still starting: request kept for later");
    std::lock_guard lock(app.early.lock);
    for (auto& r : requests) app.early.list.push_back(std::move(r));
    return;
  }
  const Settings settings = manager->settings_snapshot();
  if (settings.browser_confirm) {
    {
      std::lock_guard lock(app.pending.lock);
      // The list is filled before the event goes out, because the event carries no data: the page
      // fetches the requests with take_external_requests. The lock is released first, as that
      // command takes it too.
      for (auto& r : requests) app.pending.list.push_back(std::move(r));
    }
    app.frontend.show_main_window();
    app.frontend.emit("external-add", ordered_json(nullptr));
    return;
  }
  const std::string subtitles(trim_white(settings.subtitle_langs));
  for (const auto& r : requests) {
    DownloadOptions options;
    options.quality = r.quality;
    options.referer = r.referer;
    options.cookie = r.cookie;
    options.user_agent = r.user_agent;
    options.force_site = r.force_site;
    // Subtitles are requested only for links treated as video sites and only when languages are
    // set.
    if (!subtitles.empty() && (r.force_site || app.services.is_video_site(r.url))) options.subtitles = subtitles;
    auto id = manager->add_download(r.url, std::nullopt, r.file_name, options, true);
    if (!id) {
      write_log(dir, fmt::format("could not add: {}", outer_text(id.error())));
      // One refused request does not stop the others.
      continue;
    }
    if (r.cookies_txt) manager->store_cookies(*id, *r.cookies_txt);
  }
}

void watch_inbox(AppContext& app, InboxWatchTiming timing) {
  std::thread([&app, timing] {
    const auto dir = app.app_dir_or_empty();
    for (;;) {
      // Waits before the first look. The detached thread keeps using `app`, which must therefore
      // live as long as the program.
      std::this_thread::sleep_for(timing.interval);
      try {
        auto found = take_inbox_requests(dir);
        if (found.empty()) continue;
        write_log(dir, fmt::format("inbox watch picked up {} request(s)", found.size()));
        accept_external_requests(app, std::move(found));
      } catch (...) {
        // The watch lives as long as the program; one bad round must not end it.
      }
    }
  }).detach();
}

}  // namespace kolv::app
