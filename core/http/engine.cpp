#include "core/http/engine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "core/http/resume.hpp"
#include "core/http/segments.hpp"
#include "core/http/limiter.hpp"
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

class PartClaimGuard {
 public:
  explicit PartClaimGuard(fs::path p) : p_(std::move(p)) {}
  ~PartClaimGuard() { part_claims().release(p_); }
  PartClaimGuard(const PartClaimGuard&) = delete;
  PartClaimGuard& operator=(const PartClaimGuard&) = delete;

 private:
  fs::path p_;
};

// "stem (n).ext" the way unique_path numbers names.
std::string numbered_name(const std::string& name, std::uint64_t n) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

class FdGuard {
 public:
  explicit FdGuard(int fd = -1) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One multi handle per job; a cancellation wakes its poll at once.
class MultiLoop {
 public:
  explicit MultiLoop(const CancellationToken& cancel) : cancel_(cancel), multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
    CURLM* m = multi_;
    cb_ = cancel_.on_cancel([m] { curl_multi_wakeup(m); });
  }
  ~MultiLoop() {
    cancel_.remove_callback(cb_);
    curl_multi_cleanup(multi_);
  }
  MultiLoop(const MultiLoop&) = delete;
  MultiLoop& operator=(const MultiLoop&) = delete;

  CURLM* get() const { return multi_; }

  void perform() {
    int running = 0;
    curl_multi_perform(multi_, &running);
  }

  template <class F>
  void drain(F&& on_done) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) on_done(msg->easy_handle, msg->data.result);
    }
  }

  void wait_until(Clock::time_point until) {
    auto now = Clock::now();
    long ms = until <= now
                  ? 0
                  : static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    ms = std::min(ms, 1000L);
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(ms), nullptr);
  }

 private:
  CancellationToken cancel_;
  CURLM* multi_;
  CancellationToken::CallbackId cb_ = 0;
};

struct Target {
  std::string name;  // the sanitised name, possibly numbered to avoid another job's part file
  fs::path target;
  fs::path part;
  fs::path state;
};

Target choose_target(const fs::path& dir, const std::string& name) {
  for (std::uint64_t n = 0;; ++n) {
    std::string candidate = n == 0 ? name : numbered_name(name, n);
    auto [part, state] = part_file_paths(dir / candidate);
    if (part_claims().try_claim(part)) return {candidate, dir / candidate, part, state};
  }
}

Result<fs::path> finish_download(const Target& t, const fs::path& dir, JobStatusSender* status) {
  auto final_path = move_to_free_name(t.part, dir, t.name);
  if (!final_path) return final_path;
  std::error_code ec;
  fs::remove(t.state, ec);
  if (status) publish_stage_only(*status, JobStage::Done);
  return final_path;
}

Result<fs::path> single_stream(const Target& t, const fs::path& dir, const std::string& url,
                               const EngineOptions& options, const HttpClient& client,
                               const CancellationToken& cancel, JobStatusSender* status,
                               const HttpTiming& timing) {
  auto limiter = create_limiter(options.speed_limit);
  MultiLoop loop(cancel);
  char errbuf[CURL_ERROR_SIZE];
  auto made = client.make_handle(url, errbuf);
  if (!made) return fail(made.error());
  CurlEasy easy = std::move(*made);

  struct Ctx {
    Ctx() = default;
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;
    ~Ctx() {
      if (fd >= 0) ::close(fd);
    }
    CURL* easy;
    int fd = -1;
    bool started = false;
    long code = 0;
    std::optional<std::uint64_t> length;
    std::uint64_t count = 0;
    Clock::time_point begin;
    Clock::time_point deadline;
    Clock::time_point resume_at{};
    bool paused = false;
    std::optional<Error> error;
    const fs::path* part;
    const std::string* url;
    Limiter* limiter;
    JobStatusSender* status;
    std::chrono::milliseconds chunk_timeout;

    // The answer's head is known: check it, create the data file, report the size.
    bool on_answer() {
      started = true;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200 || code > 299) {
        // Outside 2xx the body is an error page, never the file.
        error = Error(fmt::format("HTTP status {} for url ({})", status_text(code), *url));
        return false;
      }
      curl_off_t cl = -1;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
      if (cl >= 0) length = static_cast<std::uint64_t>(cl);
      fd = ::open(part->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        error = last_os_error();
        return false;
      }
      begin = Clock::now();
      deadline = begin + chunk_timeout;
      if (status) publish_single_stream_start(*status, length);
      return true;
    }

    // The end of a head: the final answer's is taken at once, so the data file and the status
    // exist even when no body byte ever comes. Interim and redirect heads are passed over (a 3xx
    // that is not followed is judged by its body or at the end).
    std::size_t on_header(const char* data, std::size_t len) {
      if (started) return len;
      std::string_view line(data, len);
      if (line != "\r\n" && line != "\n") return len;
      long c = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &c);
      if (c < 200 || (c >= 300 && c <= 399)) return len;
      return on_answer() ? len : 0;
    }

    static std::size_t header_cb(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept {
      auto* c = static_cast<Ctx*>(self);
      try {
        return c->on_header(data, size * nmemb);
      } catch (...) {
        c->error = Error("internal error while receiving data");
        return 0;
      }
    }

    std::size_t on_body(const char* data, std::size_t len) {
      auto now = Clock::now();
      if (now < resume_at) {
        paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      if (!started && !on_answer()) return 0;
      std::size_t off = 0;
      while (off < len) {
        ssize_t w = ::write(fd, data + off, len - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          error = last_os_error();
          return 0;
        }
        off += static_cast<std::size_t>(w);
      }
      count += len;
      deadline = now + chunk_timeout;
      auto wait = limiter->reserve(len, now);
      if (wait > Clock::duration::zero()) resume_at = now + wait;
      if (status) {
        double secs = std::max(std::chrono::duration<double>(now - begin).count(), 0.001);
        auto c = count;
        status->update([&](JobStatus& s) {
          s.downloaded = c;
          s.speed = static_cast<double>(c) / secs;
        });
      }
      return len;
    }

    static std::size_t write_cb(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept {
      auto* c = static_cast<Ctx*>(self);
      try {
        return c->on_body(data, size * nmemb);
      } catch (...) {
        c->error = Error("internal error while receiving data");
        return 0;
      }
    }
  } ctx;
  ctx.easy = easy.get();
  ctx.part = &t.part;
  ctx.url = &url;
  ctx.limiter = limiter.get();
  ctx.status = status;
  ctx.chunk_timeout = timing.chunk_timeout;
  ctx.deadline = Clock::now() + timing.chunk_timeout;
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Ctx::write_cb);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &Ctx::header_cb);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &ctx);
  curl_multi_add_handle(loop.get(), easy.get());

  std::optional<CURLcode> done;
  Status result;
  while (true) {
    if (cancel.is_cancelled()) {
      result = fail(Cancelled());
      break;
    }
    loop.perform();
    loop.drain([&](CURL*, CURLcode rc) { done = rc; });
    if (done) break;
    auto now = Clock::now();
    if (ctx.paused && now >= ctx.resume_at) {
      ctx.paused = false;
      ctx.deadline = now + timing.chunk_timeout;
      curl_easy_pause(easy.get(), CURLPAUSE_CONT);
    } else if (!ctx.paused && now < ctx.resume_at) {
      ctx.paused = true;
      curl_easy_pause(easy.get(), CURLPAUSE_RECV);
    } else if (!ctx.paused && now >= ctx.deadline) {
      result = fail("connection timed out");
      break;
    }
    loop.wait_until(ctx.paused ? ctx.resume_at : ctx.deadline);
  }
  curl_multi_remove_handle(loop.get(), easy.get());
  if (!result) return fail(result.error());
  if (ctx.error) return fail(*ctx.error);
  CURLcode rc = *done;
  if (rc == CURLE_PARTIAL_FILE && ctx.length) {
    return fail(fmt::format("connection closed early ({} of {} bytes)", ctx.count, *ctx.length));
  }
  if (rc != CURLE_OK) return fail(curl_error(rc, errbuf));
  if (!ctx.started && !ctx.on_answer()) return fail(*ctx.error);  // an answer without a body
  if (ctx.length && ctx.count != *ctx.length) {
    return fail(fmt::format("connection closed early ({} of {} bytes)", ctx.count, *ctx.length));
  }
  return finish_download(t, dir, status);
}

// Creates (or truncates) the part file and reserves its full size on disk.
Result<int> create_part_file(const fs::path& part, std::uint64_t size) {
  int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(last_os_error());
  int rc = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
  if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
    rc = ::ftruncate(fd, static_cast<off_t>(size));  // a file system without real reservation
  }
  if (rc != 0) {
    Error e = last_os_error();
    // A failed reservation may keep what it took; give the space back.
    (void)::ftruncate(fd, 0);
    ::close(fd);
    return fail(std::move(e).context("not enough disk space?"));
  }
  return fd;
}

Result<fs::path> segmented(const Target& t, const fs::path& dir, const std::string& url,
                           const ProbeInfo& probe, const EngineOptions& options,
                           const std::vector<HttpClient>& clients, const CancellationToken& cancel,
                           JobStatusSender* status, const HttpTiming& timing) {
  const std::uint64_t size = *probe.size;
  std::vector<Segment> segments;
  int data_fd = -1;
  if (auto loaded = load_resume_state(t.state, t.part, probe)) {
    segments = std::move(*loaded);
    data_fd = ::open(t.part.c_str(), O_RDWR | O_CLOEXEC);
    if (data_fd < 0) return fail(last_os_error());
  } else {
    auto created = create_part_file(t.part, size);
    if (!created) return fail(created.error());
    data_fd = *created;
    segments = plan_segments(size, options.connections, options.min_segment_size);
  }
  FdGuard data_guard(data_fd);
  std::uint64_t done = 0;
  for (const auto& s : segments) done += s.written - s.start;

  auto state = std::make_shared<TransferState>(clients.size(), std::move(segments), done,
                                               create_limiter(options.speed_limit));
  auto save = [&] {
    (void)save_resume_state(t.state, url, size, probe.etag, probe.last_modified, *state, data_fd);
  };
  auto networks = [&] { return network_usage_list(options, state->client_bytes_snapshot()); };

  MultiLoop loop(cancel);
  std::size_t count = options.connections == 0 ? 1 : std::min<std::uint64_t>(options.connections, 64);
  std::vector<std::unique_ptr<RangeWorker>> workers;
  std::vector<bool> seen(count, false);
  auto now = Clock::now();
  // Every new receive buffer costs page faults on first touch; with many connections a smaller
  // buffer each keeps the total near 4 MiB.
  long buffer =
      std::clamp<long>(static_cast<long>((4u << 20) / count), 64L * 1024L, HttpClient::kDefaultBufferSize);
  for (std::size_t i = 0; i < count; ++i) {
    RangeWorker::Setup s{options, probe.final_url, t.part, &clients[i % clients.size()], i % clients.size(),
                         state,   timing,          buffer};
    workers.push_back(std::make_unique<RangeWorker>(std::move(s), loop.get()));
  }
  for (auto& w : workers) w->start(now);

  std::optional<Error> kept;
  auto collect = [&] {
    bool all = true;
    for (std::size_t i = 0; i < workers.size(); ++i) {
      if (!workers[i]->finished()) {
        all = false;
        continue;
      }
      if (seen[i]) continue;
      seen[i] = true;
      const Status& r = workers[i]->result();
      if (!r && !kept && !is_cancelled_error(r.error())) kept = r.error();
    }
    return all;
  };

  std::uint64_t ticks = 0;
  auto next_tick = now;
  auto prev_time = now;
  std::uint64_t prev_total = done;
  double speed = 0.0;
  while (true) {
    if (cancel.is_cancelled()) {
      for (auto& w : workers) w->cancel();
      workers.clear();
      save();
      if (status) publish_network_usage(*status, networks());
      return fail(Cancelled());
    }
    loop.perform();
    loop.drain([&](CURL* h, CURLcode rc) {
      void* p = nullptr;
      curl_easy_getinfo(h, CURLINFO_PRIVATE, &p);
      if (p) static_cast<RangeWorker*>(p)->on_transfer_done(rc, Clock::now());
    });
    now = Clock::now();
    for (auto& w : workers) {
      if (!w->finished()) w->on_time(now);
    }
    bool all_done = collect();
    if (now >= next_tick) {
      ++ticks;
      std::uint64_t total = state->total.load();
      double dt = std::chrono::duration<double>(now - prev_time).count();
      double instant = static_cast<double>(total - prev_total) / std::max(dt, 0.001);
      speed = speed == 0.0 ? instant : 0.7 * speed + 0.3 * instant;
      prev_total = total;
      prev_time = now;
      if (status) {
        publish_http_progress(*status, networks(), total, speed, state->active_workers.load(),
                              state->segments_snapshot());
      }
      if (ticks % 2 == 0) save();
      next_tick += timing.progress_interval;
      if (next_tick <= now) next_tick = now + timing.progress_interval;
    }
    if (all_done) break;
    auto wake = next_tick;
    for (auto& w : workers) {
      if (auto t = w->next_wakeup()) wake = std::min(wake, *t);
    }
    loop.wait_until(wake);
  }
  workers.clear();
  bool complete;
  {
    std::lock_guard g(state->lock);
    complete = std::all_of(state->segments.begin(), state->segments.end(),
                           [](const Segment& s) { return s.written >= s.end; });
  }
  std::uint64_t total = state->total.load();
  complete = complete && total >= size;
  // A finished download deletes its state file right after the rename; saving it first would only
  // force the whole file to disk. The last periodic save stays valid until then.
  if (!complete) save();
  if (status) publish_network_usage(*status, networks());
  if (!complete) {
    if (kept) return fail(*kept);
    return fail(fmt::format("download incomplete ({} of {} bytes)", total, size));
  }
  if (status) publish_downloaded(*status, size);
  return finish_download(t, dir, status);
}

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
  std::string name = sanitize_file_name(file_name ? *file_name : probe.file_name);
  if (name.empty()) name = sanitize_file_name(probe.file_name);
  if (name.empty()) name = std::string(kFallbackFileName);
  if (clients.empty()) return fail("no HTTP client for the download");
  Target t = choose_target(dir, name);
  PartClaimGuard claim(t.part);
  if (status) publish_http_start(*status, t.name, probe.size);
  try {
    if (probe.size && *probe.size > 0 && probe.resumable) {
      return segmented(t, dir, url, probe, options, clients, cancel, status, timing);
    }
    return single_stream(t, dir, url, options, clients.front(), cancel, status, timing);
  } catch (const std::exception& e) {
    return fail(fmt::format("internal error: {}", e.what()));
  }
}

}  // namespace kolv::core
