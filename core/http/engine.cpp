#include "core/http/engine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "core/http/limiter.hpp"
#include "core/http/response_head.hpp"
#include "core/http/resume.hpp"
#include "core/http/segments.hpp"
#include "core/util.hpp"

namespace kolv::core {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Part files held by running jobs of this process: two jobs must never write one part file.
class PartFileClaims {
 public:
  // One key per file, however the folder was spelt ("dl", "./dl", "/abs/dl").
  static std::string key(const fs::path& p) {
    std::error_code ec;
    fs::path k = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return (ec ? p.lexically_normal() : k).string();
  }
  bool try_claim(const fs::path& p) {
    std::lock_guard g(m_);
    return held_.insert(key(p)).second;
  }
  void release(const fs::path& p) {
    std::lock_guard g(m_);
    held_.erase(key(p));
  }

 private:
  std::mutex m_;
  std::set<std::string> held_;
};

PartFileClaims& part_claims() {
  static PartFileClaims c;
  return c;
}

// "stem (n).ext" the way unique_path numbers names.
std::string numbered_name(const std::string& name, std::uint64_t n) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

// An open file descriptor, closed when dropped.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// One multi handle per job; a cancellation wakes its poll at once.
class MultiLoop {
 public:
  explicit MultiLoop(const CancellationToken& cancel) : cancel_(cancel), multi_(curl_multi_init()) {
    if (!multi_) return;
    // The connection cache of one job: as many as it may have connections.
    if (curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L) != CURLM_OK) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
      return;
    }
    CURLM* m = multi_;
    cb_ = cancel_.on_cancel([m] { curl_multi_wakeup(m); });
  }
  ~MultiLoop() {
    if (!multi_) return;
    cancel_.remove_callback(cb_);
    curl_multi_cleanup(multi_);
  }
  MultiLoop(const MultiLoop&) = delete;
  MultiLoop& operator=(const MultiLoop&) = delete;

  // Whether the multi handle could be made; every other call needs it.
  Status ready() const {
    if (!multi_) return fail("could not start the HTTP transfers");
    return {};
  }
  CURLM* get() const { return multi_; }

  Status add(CURL* easy) { return check(curl_multi_add_handle(multi_, easy)); }
  void remove(CURL* easy) {
    // Only fails for a handle that is not in this multi handle: nothing to undo then.
    (void)curl_multi_remove_handle(multi_, easy);
  }

  Status perform() {
    int running = 0;
    return check(curl_multi_perform(multi_, &running));
  }

  template <class F>
  void drain(F&& on_done) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) on_done(msg->easy_handle, msg->data.result);
    }
  }

  Status wait_until(Clock::time_point until) {
    auto now = Clock::now();
    long ms = until <= now
                  ? 0
                  : static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    ms = std::min(ms, 1000L);
    return check(curl_multi_poll(multi_, nullptr, 0, static_cast<int>(ms), nullptr));
  }

 private:
  static Status check(CURLMcode mc) {
    if (mc == CURLM_OK) return {};
    return fail(Error(curl_multi_strerror(mc)).context("HTTP transfer loop failed"));
  }

  CancellationToken cancel_;
  CURLM* multi_;
  CancellationToken::CallbackId cb_ = 0;
};

// The name a download writes under, with its part file held: claimed inside this process and
// locked (flock) against every other process, so no two downloads ever write one part file and no
// download truncates a file it does not hold. Both are let go when the download ends.
class Target {
 public:
  Target(std::string name, const fs::path& dir, UniqueFd fd, bool created)
      : name_(std::move(name)), target_(dir / name_), fd_(std::move(fd)), created_(created) {
    std::tie(part_, state_) = part_file_paths(target_);
  }
  ~Target() { part_claims().release(part_); }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  const std::string& name() const { return name_; }
  const fs::path& part() const { return part_; }
  const fs::path& state() const { return state_; }
  int fd() const { return fd_.get(); }

  // Removes a part file this run created and never used (its request failed before any answer),
  // so a failed attempt leaves nothing behind that was not there before.
  void discard_unused() const {
    if (created_) (void)::unlink(part_.c_str());
  }

 private:
  std::string name_;
  fs::path target_, part_, state_;
  UniqueFd fd_;
  bool created_;
};

// Opens the part file (creating it, never truncating it) and takes its lock. None when another
// process holds it. A part file renamed or replaced between the open and the lock (its holder just
// finished) is opened again, so the lock always covers the file at that path.
Result<std::optional<UniqueFd>> lock_part_file(const fs::path& part, bool& created) {
  for (int tries = 0; tries < 100; ++tries) {
    UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    created = fd.get() >= 0;
    if (!created && errno == EEXIST) fd = UniqueFd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(last_os_error());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::optional<UniqueFd>{};
      return fail(last_os_error());
    }
    struct stat held {}, at_path {};
    if (::fstat(fd.get(), &held) != 0) return fail(last_os_error());
    if (::stat(part.c_str(), &at_path) == 0 && held.st_dev == at_path.st_dev && held.st_ino == at_path.st_ino)
      return std::optional<UniqueFd>(std::move(fd));
  }
  return fail(fmt::format("the part file {} keeps being replaced", part.string()));
}

// The first of "name", "stem (1).ext", ... whose part file is free here and in every other process.
Result<std::unique_ptr<Target>> claim_target(const fs::path& dir, const std::string& name) {
  for (std::uint64_t n = 0;; ++n) {
    std::string candidate = n == 0 ? name : numbered_name(name, n);
    fs::path part = part_file_paths(dir / candidate).first;
    if (!part_claims().try_claim(part)) continue;
    bool created = false;
    auto locked = lock_part_file(part, created);
    if (!locked || !*locked) part_claims().release(part);
    if (!locked) return fail(locked.error());
    if (!*locked) continue;
    return std::make_unique<Target>(candidate, dir, std::move(**locked), created);
  }
}

Result<fs::path> finish_download(const Target& t, const fs::path& dir, JobStatusSender* status) {
  auto final_path = move_to_free_name(t.part(), dir, t.name());
  if (!final_path) return final_path;
  std::error_code ec;
  fs::remove(t.state(), ec);
  if (status) publish_stage_only(*status, JobStage::Done);
  return final_path;
}

// Sets the part file (held by this download) back to empty; the old bytes are not this run's.
Status empty_part_file(int fd) {
  if (::ftruncate(fd, 0) != 0) return fail(last_os_error());
  return {};
}

// One plain request read to the end: no size known beforehand, or no ranges.
class SingleStream {
 public:
  SingleStream(const Target& t, const std::string& url, const EngineOptions& options, JobStatusSender* status,
               const HttpTiming& timing)
      : t_(t), url_(url), status_(status), timing_(timing), limiter_(create_limiter(options.speed_limit)) {}

  Result<fs::path> run(const fs::path& dir, const HttpClient& client, const CancellationToken& cancel) {
    MultiLoop loop(cancel);
    if (auto st = loop.ready(); !st) return fail(st.error());
    auto made = client.make_handle(url_, errbuf_);
    if (!made) return fail(made.error());
    easy_ = std::move(*made);
    if (auto st = set_callbacks(); !st) return fail(st.error());
    deadline_ = Clock::now() + timing_.chunk_timeout;
    if (auto st = loop.add(easy_.get()); !st) return fail(st.error());
    auto ended = drive(loop, cancel);
    loop.remove(easy_.get());
    Status judged = ended ? judge_end(*ended) : Status(fail(ended.error()));
    if (!judged) {
      if (!accepted_) t_.discard_unused();
      return fail(judged.error());
    }
    return finish_download(t_, dir, status_);
  }

 private:
  Status set_callbacks() {
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption o, auto v) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(easy_.get(), o, v);
    };
    set(CURLOPT_WRITEFUNCTION, &SingleStream::write_cb);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &SingleStream::header_cb);
    set(CURLOPT_HEADERDATA, this);
    // A proxy's answer to CONNECT is no answer of the server's.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (rc != CURLE_OK) return fail(curl_error(rc, errbuf_).context("could not build the HTTP request"));
    return {};
  }

  // Runs the transfer until libcurl reports its end (its result), a pause (Cancelled) or the
  // chunk deadline passes ("connection timed out").
  Result<CURLcode> drive(MultiLoop& loop, const CancellationToken& cancel) {
    std::optional<CURLcode> done;
    while (true) {
      if (cancel.is_cancelled()) return fail(Cancelled());
      if (auto st = loop.perform(); !st) return fail(st.error());
      loop.drain([&](CURL*, CURLcode rc) { done = rc; });
      if (done) return *done;
      auto now = Clock::now();
      if (paused_ && now >= resume_at_) {
        paused_ = false;
        deadline_ = now + timing_.chunk_timeout;
        (void)curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
      } else if (!paused_ && now < resume_at_) {
        paused_ = true;
        (void)curl_easy_pause(easy_.get(), CURLPAUSE_RECV);
      } else if (!paused_ && now >= deadline_) {
        return fail("connection timed out");
      }
      if (auto st = loop.wait_until(paused_ ? resume_at_ : deadline_); !st) return fail(st.error());
    }
  }

  // The transfer's end: a failure found in a callback, libcurl's failure, or a body whose length
  // differs from the announced one.
  Status judge_end(CURLcode rc) {
    if (error_) return fail(*error_);
    auto early = [&] { return fail(fmt::format("connection closed early ({} of {} bytes)", count_, *length_)); };
    if (rc == CURLE_PARTIAL_FILE && length_) return early();
    if (rc != CURLE_OK) return fail(transfer_error(rc, errbuf_));
    if (!started_ && !on_answer()) return fail(*error_);  // an answer without a body
    if (length_ && count_ != *length_) return early();
    return {};
  }

  // The answer's head is known: check it, empty the part file, report the size.
  bool on_answer() {
    started_ = true;
    long code = head_.status();
    if (code == 0) (void)curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
      // Outside 2xx the body is an error page, never the file.
      error_ = Error(fmt::format("HTTP status {} for url ({})", status_text(code), url_));
      return false;
    }
    curl_off_t cl = -1;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) != CURLE_OK) cl = -1;
    if (cl >= 0) length_ = static_cast<std::uint64_t>(cl);
    if (auto st = empty_part_file(t_.fd()); !st) {
      error_ = st.error();
      return false;
    }
    accepted_ = true;
    begin_ = Clock::now();
    deadline_ = begin_ + timing_.chunk_timeout;
    if (status_) publish_single_stream_start(*status_, length_);
    return true;
  }

  // The final answer's head is taken at once, so the data file and the status exist even when no
  // body byte ever comes.
  std::size_t on_header(std::string_view line) {
    if (started_) return line.size();
    if (!head_.feed(line)) return line.size();
    return on_answer() ? line.size() : 0;
  }

  std::size_t on_body(const char* data, std::size_t len) {
    auto now = Clock::now();
    if (now < resume_at_) {
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!started_ && !on_answer()) return 0;
    std::size_t off = 0;
    while (off < len) {
      ssize_t w = ::pwrite(t_.fd(), data + off, len - off, static_cast<off_t>(count_ + off));
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = last_os_error();
        return 0;
      }
      off += static_cast<std::size_t>(w);
    }
    count_ += len;
    deadline_ = now + timing_.chunk_timeout;
    auto wait = limiter_->reserve(len, now);
    if (wait > Clock::duration::zero()) resume_at_ = now + wait;
    if (status_) {
      double secs = std::max(std::chrono::duration<double>(now - begin_).count(), 0.001);
      auto c = count_;
      status_->update([&](JobStatus& s) {
        s.downloaded = c;
        s.speed = static_cast<double>(c) / secs;
      });
    }
    return len;
  }

  static std::size_t header_cb(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept {
    auto* c = static_cast<SingleStream*>(self);
    try {
      return c->on_header(std::string_view(data, size * nmemb));
    } catch (...) {
      c->error_ = Error("internal error while receiving data");
      return 0;
    }
  }

  static std::size_t write_cb(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept {
    auto* c = static_cast<SingleStream*>(self);
    try {
      return c->on_body(data, size * nmemb);
    } catch (...) {
      c->error_ = Error("internal error while receiving data");
      return 0;
    }
  }

  const Target& t_;
  const std::string& url_;
  JobStatusSender* status_;
  HttpTiming timing_;
  std::shared_ptr<Limiter> limiter_;
  CurlEasy easy_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  ResponseHead head_;
  bool started_ = false;   // the final answer's head was judged
  bool accepted_ = false;  // ... and taken: the part file holds this answer's body
  std::optional<std::uint64_t> length_;
  std::uint64_t count_ = 0;
  Clock::time_point begin_{}, deadline_{}, resume_at_{};
  bool paused_ = false;
  std::optional<Error> error_;
};

// Empties the part file held by this download and reserves its full size on disk.
Status allocate_part_file(int fd, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return fail(fmt::format("server reported a size no file can have ({} bytes)", size));
  if (auto st = empty_part_file(fd); !st) return st;
  int rc = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
  if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
    rc = ::ftruncate(fd, static_cast<off_t>(size));  // a file system without real reservation
  }
  if (rc != 0) {
    Error e = last_os_error();
    // A failed reservation may keep what it took; give the space back.
    (void)::ftruncate(fd, 0);
    return fail(std::move(e).context("not enough disk space?"));
  }
  return {};
}

// Resume-state saves, one at a time and off the transfer loop: the data file is synced and then
// the state that claims its bytes is written, while the connections go on.
class StateSaver {
 public:
  StateSaver(fs::path state_file, int data_fd) : file_(std::move(state_file)), data_fd_(data_fd) {}
  ~StateSaver() { wait(); }
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // Starts a save unless the previous one is still running (the next tick saves instead).
  void start(SavedState s) {
    if (running_.valid() && running_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    wait();
    running_ = std::async(std::launch::async, [file = file_, fd = data_fd_, s = std::move(s)] {
      // A failed save leaves the previous state file as it was; the download goes on.
      (void)write_resume_state(file, s, fd);
    });
  }
  // Waits for a running save, then saves at once.
  void save_now(const SavedState& s) {
    wait();
    (void)write_resume_state(file_, s, data_fd_);
  }
  void wait() {
    if (running_.valid()) running_.get();
  }

 private:
  fs::path file_;
  int data_fd_;
  std::future<void> running_;
};

// A download over ranged connections into a preallocated part file, resumable from its state file.
class SegmentedRun {
 public:
  SegmentedRun(const Target& t, const std::string& url, const ProbeInfo& probe, const EngineOptions& options,
               const std::vector<HttpClient>& clients, JobStatusSender* status, const HttpTiming& timing)
      : t_(t),
        url_(url),
        probe_(probe),
        options_(options),
        clients_(clients),
        status_(status),
        timing_(timing),
        size_(*probe.size),
        saver_(t.state(), t.fd()) {}

  Result<fs::path> run(const fs::path& dir, const CancellationToken& cancel) {
    auto segments = prepare_part_file();
    if (!segments) return fail(segments.error());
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
      if (status_) publish_network_usage(*status_, networks());
      return fail(looped.error());
    }
    return conclude(dir);
  }

 private:
  // The saved state when it belongs to this link and still matches the server; otherwise an
  // emptied, preallocated part file and a fresh plan.
  Result<std::vector<Segment>> prepare_part_file() {
    if (auto loaded = load_resume_state(t_.state(), t_.part(), probe_, url_)) return std::move(*loaded);
    if (auto st = allocate_part_file(t_.fd(), size_); !st) return fail(st.error());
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
      buffer = std::clamp<long>(static_cast<long>(std::min<std::uint64_t>(share, 1u << 30)), 8L * 1024L, buffer);
      receive = static_cast<int>(buffer);
    }
    std::size_t gather = std::clamp<std::size_t>((8u << 20) / count, 256u * 1024u, 1u << 20);
    auto now = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      RangeWorker::Setup s;
      s.options = options_;
      s.url = probe_.final_url;
      s.part_file = t_.part();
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
    SavedState s{url_, size_, probe_.etag, probe_.last_modified, {}};
    for (const auto& g : state_->segments_snapshot()) s.segments.push_back({g.start, g.end, g.written});
    return s;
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
  Result<fs::path> conclude(const fs::path& dir) {
    SavedState last = snapshot();
    workers_.clear();
    bool complete = std::all_of(last.segments.begin(), last.segments.end(),
                                [](const SavedSegment& s) { return s.written >= s.end; });
    std::uint64_t total = state_->total.load();
    complete = complete && total >= size_;
    // A finished download deletes its state file right after the rename; saving it first would only
    // force the whole file to disk. The running save ends first, so it cannot bring the file back.
    if (complete) {
      saver_.wait();
    } else {
      saver_.save_now(last);
    }
    if (status_) publish_network_usage(*status_, networks());
    if (!complete) {
      if (kept_) return fail(*kept_);
      return fail(fmt::format("download incomplete ({} of {} bytes)", total, size_));
    }
    if (status_) publish_downloaded(*status_, size_);
    return finish_download(t_, dir, status_);
  }

  const Target& t_;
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

Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& dir, const std::string& name) {
  fs::path candidate = dir / name;
  std::error_code ec;
  if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec)
    candidate = unique_path(dir, name);
  for (int tries = 0;; ++tries) {
    // RENAME_NOREPLACE: a file that appeared since the name was picked is never overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
      return candidate;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the flag: link + unlink refuses an existing target just as well.
      if (::link(from.c_str(), candidate.c_str()) == 0) {
        ::unlink(from.c_str());
        return candidate;
      }
      err = errno;
    }
    if (err != EEXIST || tries > 1000) {
      return fail(
          os_error(err).context(fmt::format("could not move finished file to {}", candidate.string())));
    }
    candidate = unique_path(dir, name);
  }
}

Result<fs::path> http_download(const std::optional<std::string>& file_name, const std::string& url,
                               const ProbeInfo& probe, const fs::path& dir, const EngineOptions& options,
                               const std::vector<HttpClient>& clients, const CancellationToken& cancel,
                               JobStatusSender* status, const HttpTiming& timing) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows in the first file step instead
  std::string name = download_file_name(file_name, probe.file_name);
  if (clients.empty()) return fail("no HTTP client for the download");
  try {
    auto target = claim_target(dir, name);
    if (!target) return fail(target.error());
    const Target& t = **target;
    if (status) publish_http_start(*status, t.name(), probe.size);
    if (probe.size && *probe.size > 0 && probe.resumable) {
      SegmentedRun run(t, url, probe, options, clients, status, timing);
      return run.run(dir, cancel);
    }
    SingleStream stream(t, url, options, status, timing);
    return stream.run(dir, clients.front(), cancel);
  } catch (const std::exception& e) {
    return fail(fmt::format("internal error: {}", e.what()));
  }
}

}  // namespace kolv::core
