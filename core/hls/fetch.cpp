#include "core/hls/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fmt/core.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "core/hls/aes.hpp"

namespace kolv::core {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The answer as libcurl's callbacks see it: head lines, then body bytes.
struct Exchange {
  std::string body;
  long status = 0;
  bool has_location = false;
  bool head_done = false;
  bool bad_status = false;  // the final head carried 400 to 599; the body is not read
  std::optional<std::string> content_type;
  Clock::time_point started;
  Clock::time_point head_at;
  char errbuf[CURL_ERROR_SIZE] = {};
  // For a segment: its client's byte count, that network's allowance and the flag set once it is
  // spent. Playlists and keys count for nothing.
  std::atomic<std::uint64_t>* counted = nullptr;
  ByteBudget* budget = nullptr;
  std::atomic<bool>* over_budget = nullptr;

  void reset() {
    body.clear();
    status = 0;
    has_location = false;
    head_done = false;
    bad_status = false;
    content_type.reset();
    started = Clock::now();
    errbuf[0] = '\0';
    counted = nullptr;
    budget = nullptr;
    over_budget = nullptr;
  }

  Clock::time_point deadline(const HlsTiming& t) const {
    return head_done ? head_at + t.body_timeout : started + t.head_timeout;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept {
    std::size_t len = size * nmemb;
    try {
      auto* x = static_cast<Exchange*>(self);
      std::string_view line(data, len);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      if (line.substr(0, 5) == "HTTP/") {
        auto sp = line.find(' ');
        x->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1)).c_str(), nullptr, 10);
        x->has_location = false;
        x->content_type.reset();
        return len;
      }
      if (line.empty()) {
        if (x->status < 200) return len;                                   // interim head
        if (x->status >= 300 && x->status <= 399 && x->has_location) return len;  // followed
        x->head_done = true;
        x->head_at = Clock::now();
        if (x->status >= 400 && x->status <= 599) {
          x->bad_status = true;
          return 0;  // the error page is not wanted
        }
        return len;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return len;
      std::string name = ascii_lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (name == "location") x->has_location = true;
      if (name == "content-type") x->content_type = std::string(value);
      if (name == "content-length" && x->body.empty()) {
        unsigned long long n = std::strtoull(std::string(value).c_str(), nullptr, 10);
        if (n > 0 && n < (1ULL << 30)) x->body.reserve(static_cast<std::size_t>(n));
      }
      return len;
    } catch (...) {
      return 0;
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept {
    std::size_t len = size * nmemb;
    try {
      auto* x = static_cast<Exchange*>(self);
      if (!x->head_done) {
        x->head_done = true;
        x->head_at = Clock::now();
      }
      // Held back, these bytes are never counted: the queue stops at once.
      if (x->over_budget && x->over_budget->load()) return CURL_WRITEFUNC_PAUSE;
      x->body.append(data, len);
      if (x->counted) x->counted->fetch_add(len);
      if (x->budget && !x->budget->take(len)) x->over_budget->store(true);
      return len;
    } catch (...) {
      return 0;
    }
  }
};

// Sets up a reset handle for one GET of `url` through `client`.
Status prepare(CURL* e, Exchange& x, const HttpClient& client, const Url& url, const std::optional<ByteRange>& range) {
  x.reset();
  // Playlists name their segments and keys; only web addresses may be fetched, never local files.
  if (url.scheme() != "http" && url.scheme() != "https")
    return fail(fmt::format("unsupported address in playlist: {}", url.to_string()));
  if (auto st = client.configure(e, url.to_string(), x.errbuf); !st) return st;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  if (range) {
    std::string r = fmt::format("{}-{}", range->offset, range->offset + range->length - 1);
    curl_easy_setopt(e, CURLOPT_RANGE, r.c_str());  // copied by libcurl
  }
  return {};
}

// The outcome of a finished exchange.
Status outcome(CURL* e, const Exchange& x, CURLcode rc) {
  if (x.bad_status) {
    char* eff = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
    return fail(http_status_error(x.status, eff ? eff : ""));
  }
  if (rc != CURLE_OK) return fail(curl_error(rc, x.errbuf));
  return {};
}

struct BlockingCtx {
  Exchange* x;
  const HlsTiming* timing;
  const CancellationToken* cancel;
  bool timed_out = false;

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* c = static_cast<BlockingCtx*>(self);
    if (c->cancel && c->cancel->is_cancelled()) return 1;
    if (c->timing && Clock::now() >= c->x->deadline(*c->timing)) {
      c->timed_out = true;
      return 1;
    }
    return 0;
  }
};

Error file_error(const char* what, const fs::path& path, int err) {
  return os_error(err).context(fmt::format("could not {} {}", what, path.string()));
}

Status write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// Writes the bytes to "NNNNNN.tmp" and renames it to the segment's name, so a file with the final
// name always holds a whole segment.
Status store_segment(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  return write_file_atomic_via(path, tmp, bytes);
}

bool already_stored(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One segment task of the queue: a small state machine driven by the queue's loop.
struct Slot {
  enum class Phase { Fetch, Key, Backoff, Limit };
  bool busy = false;
  bool in_multi = false;
  std::size_t position = 0;
  const HlsSegment* segment = nullptr;
  fs::path path;
  std::uint32_t attempt = 0;
  std::size_t client = 0;
  Phase phase = Phase::Fetch;
  Clock::time_point wake;
  std::string data;
  Exchange x;
  CurlEasy easy{curl_easy_init()};
};

class SegmentQueue {
 public:
  SegmentQueue(const std::vector<HlsSegment>& segments, const fs::path& folder, HlsShared& shared,
               const CancellationToken& cancel, std::uint64_t limit)
      : segments_(segments), folder_(folder), shared_(shared), cancel_(cancel), multi_(shared.multi.get()) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(limit, 1), 1024));
    n = std::min(n, std::max<std::size_t>(segments.size(), 1));
    for (std::size_t i = 0; i < n; ++i) slots_.push_back(std::make_unique<Slot>());
  }

  ~SegmentQueue() {
    for (auto& s : slots_) {
      if (s->in_multi) curl_multi_remove_handle(multi_, s->easy.get());
    }
  }

  Status run() {
    CancelCallbackGuard wake(cancel_, [m = multi_] { curl_multi_wakeup(m); });
    for (;;) {
      if (failure_) return fail(std::move(*failure_));
      if (cancel_.is_cancelled()) return fail(Cancelled());
      fill();
      if (failure_) continue;
      bool any_busy = std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->busy; });
      if (!any_busy && next_ >= segments_.size()) return {};

      run_timers();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Slot* s = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&s));
        CURLcode rc = msg->data.result;
        if (s) on_done(*s, rc);
      }
      // A network's monthly allowance is spent: the stored segments stay for a later run.
      if (shared_.over_budget) return fail(Cancelled());
      if (failure_) continue;
      curl_multi_poll(multi_, nullptr, 0, poll_timeout_ms(), nullptr);
    }
  }

 private:
  void fill() {
    for (auto& sp : slots_) {
      Slot& s = *sp;
      if (s.busy) continue;
      while (next_ < segments_.size()) {
        std::size_t pos = next_++;
        fs::path path = folder_ / segment_file_name(pos);
        if (already_stored(path)) {
          shared_.parts_done.fetch_add(1);
          continue;
        }
        s.busy = true;
        s.position = pos;
        s.segment = &segments_[pos];
        s.path = std::move(path);
        s.attempt = 0;
        start_attempt(s);
        break;
      }
      if (failure_) return;
    }
  }

  void start_attempt(Slot& s) {
    s.client = (s.position + s.attempt) % shared_.clients.size();
    s.phase = Slot::Phase::Fetch;
    start_transfer(s, shared_.clients[s.client], s.segment->uri, s.segment->byte_range);
    // Every body byte received counts for its network as it comes, also of an attempt that fails.
    s.x.counted = &shared_.client_bytes[s.client];
    s.x.budget = s.client < shared_.budgets.size() ? shared_.budgets[s.client].get() : nullptr;
    s.x.over_budget = &shared_.over_budget;
  }

  void start_transfer(Slot& s, const HttpClient& client, const Url& url, const std::optional<ByteRange>& range) {
    if (!s.easy) {
      failure_ = Error("could not create an HTTP request");
      return;
    }
    curl_easy_reset(s.easy.get());
    if (auto st = prepare(s.easy.get(), s.x, client, url, range); !st) {
      attempt_failed(s, in_phase(s, std::move(st.error())));
      return;
    }
    curl_easy_setopt(s.easy.get(), CURLOPT_PRIVATE, &s);
    if (CURLMcode mc = curl_multi_add_handle(multi_, s.easy.get()); mc != CURLM_OK) {
      attempt_failed(s, in_phase(s, Error(curl_multi_strerror(mc))));
      return;
    }
    s.in_multi = true;
  }

  // A failure while the key is fetched says so, however early it comes.
  static Error in_phase(const Slot& s, Error e) {
    if (s.phase == Slot::Phase::Key) e.context("could not fetch decryption key");
    return e;
  }

  void remove(Slot& s) {
    if (s.in_multi) curl_multi_remove_handle(multi_, s.easy.get());
    s.in_multi = false;
  }

  void on_done(Slot& s, CURLcode rc) {
    remove(s);
    auto st = outcome(s.easy.get(), s.x, rc);
    if (s.phase == Slot::Phase::Fetch) {
      if (!st) return attempt_failed(s, std::move(st.error()));
      s.data = std::move(s.x.body);
      after_segment(s);
    } else if (s.phase == Slot::Phase::Key) {
      if (!st) return attempt_failed(s, in_phase(s, std::move(st.error())));
      std::string key = std::move(s.x.body);
      {
        std::lock_guard lock(shared_.keys_lock);
        shared_.keys[s.segment->key->uri->to_string()] = key;
      }
      decrypt(s, key);
    }
  }

  void after_segment(Slot& s) {
    const auto& key = s.segment->key;
    if (!key || key->method != "AES-128") return finish(s, std::move(s.data));
    if (!key->uri) return attempt_failed(s, Error("AES-128 key without URI"));
    std::optional<std::string> cached;
    {
      std::lock_guard lock(shared_.keys_lock);
      auto it = shared_.keys.find(key->uri->to_string());
      if (it != shared_.keys.end()) cached = it->second;
    }
    if (cached) return decrypt(s, *cached);
    s.phase = Slot::Phase::Key;
    start_transfer(s, shared_.clients[0], *key->uri, std::nullopt);
  }

  void decrypt(Slot& s, const std::string& key) {
    const HlsKey& k = *s.segment->key;
    auto iv = k.iv ? *k.iv : sequence_iv(s.segment->sequence);
    auto plain = decrypt_aes128_segment(s.data, key, iv);
    if (!plain) return attempt_failed(s, std::move(plain.error()));
    finish(s, std::move(*plain));
  }

  void finish(Slot& s, std::string bytes) {
    s.data = std::move(bytes);
    auto wait = shared_.limiter->reserve(s.data.size());
    if (wait > Clock::duration::zero()) {
      s.phase = Slot::Phase::Limit;
      s.wake = Clock::now() + wait;
      return;
    }
    store(s);
  }

  void store(Slot& s) {
    if (auto st = store_segment(s.path, s.data); !st) {
      failure_ = std::move(st.error());
      return;
    }
    shared_.bytes_done.fetch_add(s.data.size());
    shared_.parts_done.fetch_add(1);
    s.data.clear();
    s.data.shrink_to_fit();
    s.busy = false;
  }

  void attempt_failed(Slot& s, Error e) {
    remove(s);
    ++s.attempt;
    if (s.attempt <= shared_.retries) {
      s.phase = Slot::Phase::Backoff;
      s.wake = Clock::now() + hls_backoff(s.attempt, shared_.timing);
      return;
    }
    failure_ = std::move(e).context(fmt::format("segment {} failed", s.segment->uri.to_string()));
  }

  void run_timers() {
    auto now = Clock::now();
    for (auto& sp : slots_) {
      Slot& s = *sp;
      if (!s.busy || failure_) continue;
      switch (s.phase) {
        case Slot::Phase::Backoff:
          if (now >= s.wake) start_attempt(s);
          break;
        case Slot::Phase::Limit:
          if (now >= s.wake) store(s);
          break;
        case Slot::Phase::Fetch:
        case Slot::Phase::Key:
          if (s.in_multi && now >= s.x.deadline(shared_.timing)) {
            attempt_failed(s, in_phase(s, Error("timeout")));
          }
          break;
      }
    }
  }

  int poll_timeout_ms() const {
    auto now = Clock::now();
    auto until = now + std::chrono::seconds(1);
    bool any_busy = false;
    for (const auto& sp : slots_) {
      any_busy = any_busy || sp->busy;
      const Slot& s = *sp;
      if (!s.busy) {
        if (next_ < segments_.size()) return 0;
        continue;
      }
      if (s.phase == Slot::Phase::Backoff || s.phase == Slot::Phase::Limit)
        until = std::min(until, s.wake);
      else
        until = std::min(until, s.x.deadline(shared_.timing));
    }
    if (!any_busy || until <= now) return 0;  // done, or something to do at once
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
  }

  const std::vector<HlsSegment>& segments_;
  fs::path folder_;
  HlsShared& shared_;
  const CancellationToken& cancel_;
  CURLM* multi_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::size_t next_ = 0;
  std::optional<Error> failure_;
};

}  // namespace

std::chrono::milliseconds hls_backoff(std::uint32_t n, const HlsTiming& timing) {
  std::chrono::milliseconds d = timing.backoff_base * (1LL << std::min<std::uint32_t>(n, 5));
  return std::min(d, timing.backoff_cap);
}

std::array<std::uint8_t, 16> sequence_iv(std::uint64_t sequence) {
  std::array<std::uint8_t, 16> iv{};
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  return iv;
}

Error http_status_error(long code, const std::string& url) {
  return Error(fmt::format("server returned {} for {}", status_text(code), url));
}

Result<FetchedBody> fetch_url(const HttpClient& client, const Url& url, const std::optional<ByteRange>& range,
                              const HlsTiming* timing, const CancellationToken* cancel) {
  CurlEasy easy(curl_easy_init());
  if (!easy) return fail("could not create an HTTP request");
  Exchange x;
  if (auto st = prepare(easy.get(), x, client, url, range); !st) return fail(st.error());
  BlockingCtx ctx{&x, timing, cancel};
  curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, &BlockingCtx::on_progress);
  curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(easy.get());
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    if (ctx.timed_out) return fail("timeout");
    return fail(Cancelled());
  }
  if (auto st = outcome(easy.get(), x, rc); !st) return fail(st.error());
  FetchedBody out;
  out.body = std::move(x.body);
  char* eff = nullptr;
  curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &eff);
  out.final_url = eff ? eff : url.to_string();
  out.content_type = std::move(x.content_type);
  return out;
}

Result<std::string> fetch_bytes(const HttpClient& client, const Url& url, const std::optional<ByteRange>& range,
                                const HlsTiming& timing, const CancellationToken* cancel) {
  auto r = fetch_url(client, url, range, &timing, cancel);
  if (!r) return fail(r.error());
  return std::move(r->body);
}

HlsShared::HlsShared(std::vector<HttpClient> c, std::vector<std::string> l, std::optional<std::uint64_t> speed_limit,
                     std::uint32_t r, HlsTiming t)
    : clients(std::move(c)),
      client_bytes(new std::atomic<std::uint64_t>[clients.size()]),
      labels(std::move(l)),
      limiter(create_limiter(speed_limit)),
      retries(r),
      timing(t),
      multi(curl_multi_init()) {
  for (std::size_t i = 0; i < clients.size(); ++i) client_bytes[i].store(0);
  if (multi) curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, 64L);
}

std::vector<std::pair<std::string, std::uint64_t>> HlsShared::network_list() const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    out.emplace_back(i < labels.size() ? labels[i] : "default", client_bytes[i].load());
  }
  return out;
}

std::string segment_file_name(std::uint64_t position) { return fmt::format("{:06}.seg", position); }

Status run_segment_queue(const std::vector<HlsSegment>& segments, const fs::path& folder, HlsShared& shared,
                         const CancellationToken& cancel, std::uint64_t limit) {
  if (!shared.multi) return fail("could not create an HTTP request");
  if (shared.clients.empty()) return fail("no HTTP client for the download");
  SegmentQueue q(segments, folder, shared, cancel, limit);
  return q.run();
}

Status download_rendition(const std::vector<HlsSegment>& segments, HlsShared& shared, const fs::path& folder,
                          const fs::path& output, const CancellationToken& cancel, std::uint64_t connections) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error(ec.value()).context(fmt::format("could not create {}", folder.string())));
  if (auto st = run_segment_queue(segments, folder, shared, cancel, std::max<std::uint64_t>(connections, 1)); !st)
    return st;

  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return fail(file_error("create", output, errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{out};

  std::optional<InitSection> last_init;
  std::vector<char> buf(1 << 20);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const HlsSegment& seg = segments[i];
    if (seg.init && (!last_init || !(*last_init == *seg.init))) {
      auto bytes = fetch_bytes(shared.clients[0], seg.init->uri, seg.init->byte_range, shared.timing);
      if (!bytes) return fail(std::move(bytes.error()).context("init segment"));
      if (auto w = write_all(out, bytes->data(), bytes->size()); !w)
        return fail(std::move(w.error()).context(fmt::format("could not write {}", output.string())));
      last_init = seg.init;
    }
    fs::path path = folder / segment_file_name(i);
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(file_error("open", path, errno));
    Closer in_closer{in};
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(file_error("read", path, errno));
      }
      if (n == 0) break;
      if (auto w = write_all(out, buf.data(), static_cast<std::size_t>(n)); !w)
        return fail(std::move(w.error()).context(fmt::format("could not write {}", output.string())));
    }
  }
  closer.fd = -1;
  if (::close(out) != 0) return fail(file_error("write", output, errno));
  return {};
}

}  // namespace kolv::core
