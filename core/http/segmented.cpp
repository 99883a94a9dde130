#include "core/http/segmented.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/core.h>

#include "core/http/limiter.hpp"
#include "core/http/multi_loop.hpp"
#include "core/http/resume.hpp"
#include "core/http/segments.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Resume-state saves, one at a time and off the transfer loop: the part file is synced and then
// the state that claims its bytes is recorded, while the connections go on.
class StateSaver {
 public:
  explicit StateSaver(const DownloadTarget& t) : t_(t) {}
  ~StateSaver() { wait(); }
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // Starts a save unless the previous one is still running (the next tick saves instead).
  void start(SavedState s) {
    if (running_.valid() && running_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    wait();
    auto task = [&t = t_, s = std::move(s)]() noexcept { save(t, s); };
    try {
      running_ = std::async(std::launch::async, task);
    } catch (const std::system_error&) {
      task();  // no thread to be had: this one save runs on the loop instead
    }
  }
  // Waits for a running save, then saves at once.
  void save_now(const SavedState& s) {
    wait();
    save(t_, s);
  }
  void wait() {
    if (running_.valid()) running_.get();
  }

 private:
  // A failed save leaves the previous state as it was; the download goes on.
  static void save(const DownloadTarget& t, const SavedState& s) noexcept {
    try {
      (void)save_resume_state(t, s);
    } catch (...) {
    }
  }

  const DownloadTarget& t_;
  std::future<void> running_;
};

// A download over ranged connections into a preallocated part file, resumable from its recorded state.
class SegmentedRun {
 public:
  SegmentedRun(const DownloadTarget& t, const std::string& url, const ProbeInfo& probe,
               const EngineOptions& options, const std::vector<HttpClient>& clients, JobStatusSender* status,
               const HttpTiming& timing)
      : t_(t),
        url_(url),
        probe_(probe),
        options_(options),
        clients_(clients),
        status_(status),
        timing_(timing),
        size_(*probe.size),
        saver_(t) {}

  Result<fs::path> run(const CancellationToken& cancel) {
    auto segments = prepare_part_file();
    if (!segments) return failed(segments.error());
    std::uint64_t done = 0;
    for (const auto& s : *segments) done += s.written - s.start;
    state_ = std::make_shared<TransferState>(clients_.size(), std::move(*segments), done,
                                             create_limiter(options_.speed_limit));
    MultiLoop loop(cancel);
    if (auto st = loop.ready(); !st) return fail(st.error());
    // Workers hold transfers in the loop's multi handle: they go first, however run() is left.
    struct DropWorkers {
      std::vector<std::unique_ptr<RangeWorker>>& workers;
      ~DropWorkers() { workers.clear(); }
    } drop_workers{workers_};
    start_workers(loop);
    auto looped = drive(loop, cancel, done);
    if (!looped) {
      stop_workers();
      saver_.save_now(snapshot());
      if (status_) {
        publish_network_usage(*status_, networks());
        // A stop between two ticks (a fast download meeting its cap) still shows what it has.
        publish_downloaded(*status_, state_->total.load());
      }
      return failed(looped.error());
    }
    return conclude();
  }

 private:
  // A run that fails before any byte came removes the part file it created, with the state it
  // saved beside it (any older state went before the part file was planned afresh), so it leaves
  // nothing that was not there before. A pause keeps both for the next run.
  // Bytes saved under a weak ETag alone are never resumed: a failed run removes them too.
  Result<fs::path> failed(Error e) {
    if (is_cancelled_error(e)) return fail(std::move(e));
    if (!validators_allow_resume(probe_.etag, probe_.last_modified)) {
      (void)forget_saved_state(t_);
      t_.discard();
    } else if (t_.created() && (!state_ || state_->total.load() == 0)) {
      (void)forget_saved_state(t_);
      t_.discard_unused();
    }
    return fail(std::move(e));
  }

  // The saved state when it belongs to this link and still matches the server; otherwise an
  // emptied, preallocated part file and a fresh plan.
  Result<std::vector<Segment>> prepare_part_file() {
    if (!t_.created()) {
      auto text = t_.owned().value(kResumeStateKey);
      struct stat st{};
      if (text && ::fstat(t_.fd(), &st) == 0) {
        if (auto loaded = load_resume_state(*text, static_cast<std::uint64_t>(st.st_size), probe_, url_))
          return std::move(*loaded);
      }
    }
    if (auto st = forget_saved_state(t_); !st) return fail(st.error());
    if (auto st = allocate_part_file(t_, size_); !st) return fail(st.error());
    return plan_segments(size_, options_.connections, options_.min_segment_size);
  }

  void start_workers(MultiLoop& loop) {
    std::size_t count = options_.connections == 0 ? 1 : std::min<std::uint64_t>(options_.connections, 64);
    std::uint64_t limit = options_.speed_limit.value_or(0);
    // Every new receive buffer costs page faults on first touch; with many connections a smaller
    // buffer each keeps the total near 4 MiB. Under a speed limit, what a paused connection may
    // hold (libcurl's buffer and the kernel's) follows the limit's share of each connection.
    long buffer =
        std::clamp<long>(static_cast<long>((4u << 20) / count), 64L * 1024L, HttpClient::kDefaultBufferSize);
    int receive = 0;
    if (limit > 0) {
      std::uint64_t share = limit / count / 16;
      buffer =
          std::clamp<long>(static_cast<long>(std::min<std::uint64_t>(share, 1u << 30)), 8L * 1024L, buffer);
      receive = static_cast<int>(buffer);
    }
    std::size_t gather = std::clamp<std::size_t>((8u << 20) / count, 256u * 1024u, 1u << 20);
    auto now = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      RangeWorker::Setup s;
      s.options = options_;
      s.url = probe_.final_url;
      s.part_file = t_.part();
      s.part_fd = t_.fd();
      s.client = &clients_[i % clients_.size()];
      s.client_index = i % clients_.size();
      s.state = state_;
      s.timing = timing_;
      s.buffer_size = buffer;
      s.file_size = size_;
      s.etag = probe_.etag;
      s.last_modified = probe_.last_modified;
      s.gather_size = gather;
      s.receive_buffer = receive;
      workers_.push_back(std::make_unique<RangeWorker>(std::move(s), loop.get()));
    }
    seen_.assign(count, false);
    for (auto& w : workers_) w->start(now);
  }

  void stop_workers() {
    for (auto& w : workers_) w->cancel();
    workers_.clear();
  }

  // Keeps the first worker error that is not a cancellation; true when every worker has ended.
  bool collect() {
    bool all = true;
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      if (!workers_[i]->finished()) {
        all = false;
        continue;
      }
      if (seen_[i]) continue;
      seen_[i] = true;
      const Status& r = workers_[i]->result();
      if (!r && !kept_ && !is_cancelled_error(r.error())) kept_ = r.error();
    }
    return all;
  }

  SavedState snapshot() {
    for (auto& w : workers_) w->flush_gathered();
    return snapshot_state(url_, size_, probe_.etag, probe_.last_modified, *state_);
  }

  std::vector<std::pair<std::string, std::uint64_t>> networks() const {
    return network_usage_list(options_, state_->client_bytes_snapshot());
  }

  // The 500 ms tick: smoothed speed and progress; every second tick a save in the background.
  void tick(Clock::time_point now) {
    ++ticks_;
    std::uint64_t total = state_->total.load();
    double dt = std::chrono::duration<double>(now - prev_time_).count();
    double instant = static_cast<double>(total - prev_total_) / std::max(dt, 0.001);
    speed_ = speed_ == 0.0 ? instant : 0.7 * speed_ + 0.3 * instant;
    prev_total_ = total;
    prev_time_ = now;
    if (status_) {
      publish_http_progress(*status_, networks(), total, speed_, state_->active_workers.load(),
                            state_->segments_snapshot());
    }
    if (ticks_ % 2 == 0) saver_.start(snapshot());
  }

  // Runs the workers until all have ended; Cancelled on a pause, a loop failure otherwise.
  Status drive(MultiLoop& loop, const CancellationToken& cancel, std::uint64_t done) {
    auto now = Clock::now();
    auto next_tick = now;
    prev_time_ = now;
    prev_total_ = done;
    while (true) {
      if (cancel.is_cancelled()) return fail(Cancelled());
      if (auto st = loop.perform(); !st) return st;
      loop.drain([&](CURL* h, CURLcode rc) {
        void* p = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_PRIVATE, &p) == CURLE_OK && p)
          static_cast<RangeWorker*>(p)->on_transfer_done(rc, Clock::now());
      });
      // A network's monthly allowance is used up: the download stops as a pause does, its bytes
      // kept for a later run.
      if (state_->over_budget) return fail(Cancelled());
      if (state_->file_changed) return fail(file_changed_error());
      if (state_->write_failed) return fail(state_->write_error());
      now = Clock::now();
      for (auto& w : workers_) {
        if (!w->finished()) w->on_time(now);
      }
      bool all_done = collect();
      if (now >= next_tick) {
        tick(now);
        next_tick += timing_.progress_interval;
        if (next_tick <= now) next_tick = now + timing_.progress_interval;
      }
      if (all_done) return {};
      auto wake = next_tick;
      for (auto& w : workers_) {
        if (auto t = w->next_wakeup()) wake = std::min(wake, *t);
      }
      if (auto st = loop.wait_until(wake); !st) return st;
    }
  }

  // All workers have ended: the completeness test, then the rename or the kept error.
  Result<fs::path> conclude() {
    SavedState last = snapshot();
    workers_.clear();
    bool complete = std::all_of(last.segments.begin(), last.segments.end(),
                                [](const SavedSegment& s) { return s.written >= s.end; });
    std::uint64_t total = state_->total.load();
    complete = complete && total >= size_;
    // A finished download records its whole state right before the rename; the running save ends
    // first, so it cannot write an older one after it.
    if (complete) {
      saver_.wait();
    } else {
      saver_.save_now(last);
    }
    if (status_) publish_network_usage(*status_, networks());
    if (!complete) {
      if (kept_) return failed(*kept_);
      return failed(Error(fmt::format("download incomplete ({} of {} bytes)", total, size_)));
    }
    if (status_) publish_downloaded(*status_, size_);
    return finish_download(t_, last, status_);
  }

  const DownloadTarget& t_;
  const std::string& url_;
  const ProbeInfo& probe_;
  const EngineOptions& options_;
  const std::vector<HttpClient>& clients_;
  JobStatusSender* status_;
  HttpTiming timing_;
  std::uint64_t size_;
  StateSaver saver_;
  std::shared_ptr<TransferState> state_;
  std::vector<std::unique_ptr<RangeWorker>> workers_;
  std::vector<bool> seen_;
  std::optional<Error> kept_;
  std::uint64_t ticks_ = 0;
  Clock::time_point prev_time_{};
  std::uint64_t prev_total_ = 0;
  double speed_ = 0.0;
};

}  // namespace

Result<fs::path> segmented_download(const DownloadTarget& t, const std::string& url, const ProbeInfo& probe,
                                    const EngineOptions& options, const std::vector<HttpClient>& clients,
                                    const CancellationToken& cancel, JobStatusSender* status,
                                    const HttpTiming& timing) {
  SegmentedRun run(t, url, probe, options, clients, status, timing);
  return run.run(cancel);
}

}  // namespace kolv::core
