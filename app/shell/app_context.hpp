#pragma once
// What the shell keeps for the life of the process and hands to commands and handlers: the lists
// of waiting external requests, the update record, the shared download manager (once start-up has
// opened it), the front end (window or test harness), the services and the task pool.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/events.hpp"
#include "app/shell/services.hpp"
#include "app/shell/worker_pool.hpp"
#include "common/error.hpp"
#include "common/external_request.hpp"
#include "common/json.hpp"

namespace kolv::app {

class DownloadManager;

// Requests waiting for the page to take them.
struct Pending {
  std::mutex lock;
  std::vector<ExternalRequest> list;
};

// Requests that arrived before start-up opened the manager.
struct Early {
  std::mutex lock;
  std::vector<ExternalRequest> list;
};

// The newer version on offer (its `UpdateInfo` as JSON), or none.
struct UpdateState {
  std::mutex lock;
  std::optional<ordered_json> info;
};

// The window, or the test harness that stands in for it. Every method may be called from any
// thread; the window carries the work out on its main loop.
class Frontend : public EventSink {
 public:
  // Unminimizes, shows and focuses the main window; errors are ignored.
  virtual void show_main_window() = 0;
  // Hides the main window to the tray; errors are ignored.
  virtual void hide_main_window() {}
  // The page's theme setting changed ("light", "dark" or "system"), after a successful save.
  virtual void theme_changed(const std::string& /*theme*/) {}
  // The page's language setting changed, after a successful save.
  virtual void language_changed(const std::string& /*language*/) {}
  // Ends the program with `code`, without clean-up.
  virtual void exit_program(int code) = 0;
};

class AppContext {
 public:
  // `args` is the program's own command line, program path first.
  AppContext(Frontend& frontend, Services& services, std::vector<std::string> args);
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  Pending pending;
  Early early;
  UpdateState update_state;

  // The shared manager, or null while start-up has not opened it.
  std::shared_ptr<DownloadManager> manager() const;
  void set_manager(std::shared_ptr<DownloadManager> m);

  // An event sink that forwards to the front end, for the manager.
  std::shared_ptr<EventSink> event_sink();

  // Ends the program with `code` the way every exit of a running program does (the tray's Exit,
  // the "exit" when-done action, the window closed, an update's installer): the manager first
  // writes the bytes of running downloads into the list, then the front end ends the process.
  void exit_program(int code);

  // The application-data folder, or the empty path when it cannot be resolved.
  std::filesystem::path app_dir_or_empty() const;

  Frontend& frontend;
  Services& services;
  WorkerPool& pool() { return pool_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  mutable std::mutex manager_lock_;
  std::shared_ptr<DownloadManager> manager_;
  std::vector<std::string> args_;
  WorkerPool pool_;
};

}  // namespace kolv::app
