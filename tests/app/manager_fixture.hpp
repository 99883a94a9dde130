#pragma once
// A manager on a real downloads.db in a temporary folder, driven by a scripted engine that plugs in
// through the dispatcher's function type, with the events it sends recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/events.hpp"
#include "app/manager.hpp"
#include "common/files.hpp"
#include "core/job.hpp"
#include "core/owned.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/held_folder.hpp"

namespace kolv::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EventRecorder : public app::EventSink {
 public:
  void emit(const std::string& event, const ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
  }
  std::vector<std::pair<std::string, ordered_json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [e, p] : events_) n += e == event;
    return n;
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [e, p] : events_)
      if (e == "notice") out.push_back(p.get<std::string>());
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, ordered_json>> events_;
};

// What one call of the engine saw.
struct EngineCall {
  std::optional<std::string> file_name;
  std::string url;
  fs::path dir;
  core::EngineOptions options;
};

// An engine whose every call, unless scripted otherwise, waits until its token fires (ending with
// Cancelled) or the test finishes it (writing a small file and returning its path).
class ScriptedEngine {
 public:
  using Step = std::function<Result<fs::path>(const EngineCall&, const CancellationToken&, core::JobStatusSender*)>;

  core::DownloadFunction function() {
    return [this](const std::optional<std::string>& file_name, const std::string& url, const fs::path& dir,
                  const core::EngineOptions& options, const CancellationToken& cancel,
                  core::JobStatusSender* status) -> Result<fs::path> {
      EngineCall call{file_name, url, dir, options};
      Step step;
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        running_[url] += 1;
        if (auto it = steps_.find(url); it != steps_.end()) step = it->second;
      }
      cv_.notify_all();
      Result<fs::path> result = step ? step(call, cancel, status) : wait_step(call, cancel);
      {
        std::lock_guard lock(mutex_);
        running_[url] -= 1;
      }
      cv_.notify_all();
      return result;
    };
  }

  void on(const std::string& url, Step step) {
    std::lock_guard lock(mutex_);
    steps_[url] = std::move(step);
  }

  // Lets the waiting call of this link finish with a file.
  void finish(const std::string& url) {
    {
      std::lock_guard lock(mutex_);
      finished_.push_back(url);
    }
    cv_.notify_all();
  }

  int running(const std::string& url) const {
    std::lock_guard lock(mutex_);
    auto it = running_.find(url);
    return it == running_.end() ? 0 : it->second;
  }

  std::vector<EngineCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Drops the calls seen so far, and with them what their options hold (the download's record and
  // its database connection).
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  Result<fs::path> wait_step(const EngineCall& call, const CancellationToken& cancel) {
    // As a real engine, a call with a record makes its file at a free name and records it as the
    // download's before anything is written; it gets its bytes when the test finishes the call.
    std::optional<core::MadeHandle> made;
    const std::string name = call.file_name.value_or("result.bin");
    if (call.options.owned) {
      fs::create_directories(call.dir);
      auto m = test::make_file_at(*call.options.owned, call.dir, core::numbered_names(name), "final", core::EntryUse::Result);
      if (!m) return std::unexpected(m.error());
      made = std::move(*m);
    }
    CancelCallbackGuard wake(cancel, [this] {
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    for (;;) {
      if (cancel.is_cancelled()) return std::unexpected(core::Cancelled());
      auto it = std::find(finished_.begin(), finished_.end(), call.url);
      if (it != finished_.end()) {
        finished_.erase(it);
        break;
      }
      cv_.wait_for(lock, 50ms);
    }
    lock.unlock();
    if (made) {
      if (::write(made->fd.get(), "0123456789", 10) != 10) return std::unexpected(Error("could not write"));
      return made->path;
    }
    fs::create_directories(call.dir);
    fs::path out = call.dir / name;
    if (auto w = write_file_atomic(out, "0123456789"); !w) return std::unexpected(w.error());
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Step> steps_;
  std::map<std::string, int> running_;
  std::vector<std::string> finished_;
  std::vector<EngineCall> calls_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_dir = root.path() / "app";
    download_dir = root.path() / "downloads";
  }

  void TearDown() override { close_manager(); }

  // Writes settings.json before the manager opens.
  void write_settings_file(const std::function<void(app::Settings&)>& change) {
    app::Settings s = app::default_settings();
    s.download_dir = download_dir.string();
    change(s);
    fs::create_directories(app_dir);
    ASSERT_TRUE(app::write_settings(s, app_dir / app::kSettingsFileName));
  }

  app::ManagerOptions options() {
    app::ManagerOptions o;
    o.events = events;
    o.download = engine.function();
    o.timing.downloads_interval = 10ms;
    o.timing.usage_save_interval = 50ms;
    // Schedule ticks are driven by the tests themselves unless a test shrinks these.
    o.timing.schedule_first_tick = 1h;
    o.timing.schedule_interval = 1h;
    return o;
  }

  void open(std::optional<app::ManagerOptions> custom = std::nullopt) {
    if (!fs::exists(app_dir / app::kSettingsFileName)) write_settings_file([](app::Settings&) {});
    auto m = app::open_manager(app_dir, custom ? std::move(*custom) : options());
    ASSERT_TRUE(m) << chain_text(m.error());
    manager = *m;
  }

  // Stops every job and drops the manager, so nothing runs past the test.
  void close_manager() {
    if (!manager) return;
    manager->pause_all();
    EXPECT_TRUE(manager->wait_for_jobs(20s));
    // The list kept as text says what the records say, whatever the test did.
    EXPECT_TRUE(eventually(
        [&] { return manager->list_json() == app::records_json_text(manager->list_downloads()); }));
    // A background loop may hold the manager for the rest of its tick; wait until it is gone, so
    // nothing of it touches the folders afterwards.
    std::weak_ptr<app::DownloadManager> gone = manager;
    manager.reset();
    EXPECT_TRUE(eventually([&] { return gone.expired(); }));
  }

  std::optional<app::DownloadRecord> record(std::int64_t id) const {
    for (auto& r : manager->list_downloads())
      if (r.id == id) return r;
    return std::nullopt;
  }

  app::DownloadStatus status(std::int64_t id) const {
    auto r = record(id);
    return r ? r->status : app::DownloadStatus::Paused;
  }

  bool becomes(std::int64_t id, app::DownloadStatus s) const {
    return eventually([&] { return status(id) == s; });
  }

  std::int64_t add(const std::string& url, bool start = true, app::DownloadOptions opts = {}) {
    auto id = manager->add_download(url, std::nullopt, std::nullopt, opts, start);
    EXPECT_TRUE(id) << (id ? "" : chain_text(id.error()));
    return id ? *id : -1;
  }

  TempDir root{"kolv-manager"};
  fs::path app_dir;
  fs::path download_dir;
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  ScriptedEngine engine;
  std::shared_ptr<app::DownloadManager> manager;
};

}  // namespace kolv::test
