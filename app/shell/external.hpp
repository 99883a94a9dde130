#pragma once
// Links from outside the window: a second launch's command line, the browser inbox, the program's
// own command line. All of them end in accept_external_requests.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_context.hpp"
#include "common/external_request.hpp"

namespace kolv::app {

// The request that a `--kolv-open` argument stands for: the following argument, source "torrent".
// None when the first "--kolv-open" is missing or last.
std::optional<ExternalRequest> kolv_open_request(const std::vector<std::string>& args);

// Handles a forwarded launch on the main thread: `--kolv-open` adds its link, else `--kolv-inbox`
// collects the named inbox file and everything else waiting, else the window comes forward.
void handle_second_instance(AppContext& app, const std::vector<std::string>& args, const std::string& cwd);

// Logs each request, then keeps the list in Early while the manager is not open, queues it in
// Pending (window forward, one "external-add") when `browser_confirm` is on, or adds and starts
// each request. Never fails; safe from any thread.
void accept_external_requests(AppContext& app, std::vector<ExternalRequest> requests);

struct InboxWatchTiming {
  std::chrono::milliseconds interval{3000};
};

// Starts the detached inbox watch: every interval, collects the inbox and accepts what it found.
void watch_inbox(AppContext& app, InboxWatchTiming timing = {});

}  // namespace kolv::app
