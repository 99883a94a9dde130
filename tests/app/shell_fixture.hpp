/*
 * Lets tests drive the program's commands and manager without a window, then look at the results.
 * SetUp points the process at a temporary folder and builds the application context around the
 * recording front end; a test that needs downloads calls open() to register a manager, and call()
 * turns an asynchronous command into a plain return value. Downloads go through a replaceable
 * engine function whose default ends only on cancellation, so TearDown pauses jobs before it waits
 * for them.
 */
#pragma once
// The shell on a real manager in a fresh application-data folder, with a front end that records
// what the program shows and sends instead of drawing a window.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/manager.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/commands.hpp"
#include "common/files.hpp"
#include "common/json_fields.hpp"
#include "common/paths.hpp"
#include "core/job.hpp"
#include "core/torrent/settings.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls on the calling thread, about every 2 ms, so the condition must do its own locking for
// state that other threads change.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a limit of zero still checks once.
  return condition();
}

// Calls may come from other threads than the test's, so every access takes the mutex and the
// readers return copies, which stay valid while recording goes on.
class RecordingFrontend : public app::Frontend {
 public:
  void emit(const std::string& event, const ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
  }
  void show_main_window() override {
    std::lock_guard lock(mutex_);
    ++shown_;
  }
  void hide_main_window() override {
    std::lock_guard lock(mutex_);
    ++hidden_;
  }
  int hidden() const {
    std::lock_guard lock(mutex_);
    return hidden_;
  }
  void exit_program(int code) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }
  std::size_t count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [e, p] : events_) n += e == event;
    return n;
  }
  std::vector<ordered_json> payloads(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<ordered_json> out;
    for (const auto& [e, p] : events_)
      if (e == event) out.push_back(p);
    return out;
  }
  int shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, ordered_json>> events_;
  int shown_ = 0;
  int hidden_ = 0;
  std::vector<int> exits_;
};

// A job engine that runs until its download is paused.
inline Result<fs::path> engine_until_cancelled(const std::optional<std::string>&, const std::string&, const fs::path&,
                                               const core::EngineOptions&, const CancellationToken& cancel,
                                               core::JobStatusSender*) {
  // wait_for returns true once the token is cancelled; a 20 ms timeout just starts another round.
  while (!cancel.wait_for(std::chrono::milliseconds(20))) {
  }
  return std::unexpected(core::Cancelled());
}

// Every test gets its own application-data folder (APPDATA) and a manager opened in it.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "appdata");
    setenv("APPDATA", (root_.path() / "appdata").c_str(), 1);
    // A command may start the torrent engine: never with DHT, which would leave loopback.
    core::TorrentSettings torrent;
    torrent.dht = false;
    core::set_torrent_settings(torrent);
    // services() is virtual and is called here rather than in a constructor, so a derived
    // fixture's override takes effect.
    app_ = std::make_unique<app::AppContext>(frontend_, services(), std::vector<std::string>{"kolv-app"});
  }

  void TearDown() override {
    // A test that never called open() has no manager, and there is nothing to stop.
    if (auto m = app_->manager()) {
      m->pause_all();
      m->wait_for_jobs(10s);
    }
  }

  virtual app::Services& services() { return default_services_; }

  // Opens the manager and registers it, as start-up does.
  std::shared_ptr<app::DownloadManager> open() {
    app::ManagerOptions options;
    options.events = app_->event_sink();
    // Reads engine_ at each download, not at opening, so a test may replace it after open() but
    // before adding the download.
    options.download = [this](const std::optional<std::string>& name, const std::string& url, const fs::path& dir,
                              const core::EngineOptions& o, const CancellationToken& cancel,
                              core::JobStatusSender* status) { return engine_(name, url, dir, o, cancel, status); };
    auto m = app::open_manager(app_dir(), std::move(options));
    EXPECT_TRUE(m.has_value()) << (m ? "" : chain_text(m.error()));
    app_->set_manager(*m);
    return *m;
  }

  fs::path app_dir() const { return *roaming_app_dir(); }

  std::string log_text() const {
    auto t = read_file(app_dir() / "kolv.log");
    return t ? *t : std::string();
  }

  // Runs one command through the table and waits for its one answer.
  app::Answer call(const std::string& name, const std::string& args_json = "{}") {
    auto args = parse_json_value(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    std::mutex m;
    std::condition_variable cv;
    std::optional<app::Answer> answer;
    int answers = 0;
    app::dispatch_command(*app_, name, *args, [&](app::Answer a) {
      std::lock_guard lock(m);
      answer = std::move(a);
      ++answers;
      // Notifying under the lock keeps the waiter from returning, and destroying cv, before this
      // call is finished with it.
      cv.notify_all();
    });
    // Locked only after dispatching: a command that answers at once on this thread can take the
    // mutex, and the predicate then finds the answer without waiting.
    std::unique_lock lock(m);
    cv.wait_for(lock, 30s, [&] { return answer.has_value(); });
    EXPECT_EQ(answers, 1) << name;
    return answer.value_or(std::unexpected(std::string("no answer")));
  }

  core::DownloadFunction engine_ = engine_until_cancelled;
  TempDir root_{"kolv-shell"};
  RecordingFrontend frontend_;
  app::Services default_services_;
  // Declared last, so destroyed first, while the front end and default services it was given still
  // exist.
  std::unique_ptr<app::AppContext> app_;
};

}  // namespace kolv::test
