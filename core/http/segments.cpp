#include "core/http/segments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/core.h>

namespace kolv::core {

TransferState::TransferState(std::size_t clients, std::vector<Segment> segs, std::uint64_t done,
                             std::shared_ptr<Limiter> lim)
    : client_bytes(new std::atomic<std::uint64_t>[clients]),
      client_count(clients),
      segments(std::move(segs)),
      total(done),
      limiter(std::move(lim)) {
  for (std::size_t i = 0; i < clients; ++i) client_bytes[i] = 0;
}

std::vector<std::uint64_t> TransferState::client_bytes_snapshot() const {
  std::vector<std::uint64_t> out(client_count);
  for (std::size_t i = 0; i < client_count; ++i) out[i] = client_bytes[i].load();
  return out;
}

std::vector<SegmentProgress> TransferState::segments_snapshot() {
  std::lock_guard g(lock);
  std::vector<SegmentProgress> out;
  out.reserve(segments.size());
  for (const auto& s : segments) out.push_back({s.start, s.end, s.written});
  return out;
}

std::vector<Segment> plan_segments(std::uint64_t size, std::uint64_t connections,
                                   std::uint64_t min_segment_size) {
  std::uint64_t m = std::max<std::uint64_t>(min_segment_size, 1);
  std::uint64_t q = std::max<std::uint64_t>(size / m, 1);
  std::uint64_t count = connections == 0 ? 1 : std::min({connections, q, std::uint64_t{64}});
  std::uint64_t part = size / count;
  std::vector<Segment> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t a = part * i;
    std::uint64_t b = i + 1 == count ? size : part * (i + 1);
    out.push_back({a, b, a, a, false});
  }
  return out;
}

std::optional<std::size_t> claim_segment(TransferState& state, std::uint64_t min_segment_size) {
  std::lock_guard g(state.lock);
  auto& segs = state.segments;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (!segs[i].active && segs[i].next < segs[i].end) {
      segs[i].active = true;
      return i;
    }
  }
  std::optional<std::size_t> best;
  std::uint64_t best_left = 0;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (!segs[i].active) continue;
    std::uint64_t left = segs[i].next < segs[i].end ? segs[i].end - segs[i].next : 0;
    if (!best || left >= best_left) {
      best = i;
      best_left = left;
    }
  }
  if (!best) return std::nullopt;
  std::uint64_t threshold = std::max<std::uint64_t>(min_segment_size, 65536);
  if (best_left < 2 * threshold) return std::nullopt;
  Segment& s = segs[*best];
  std::uint64_t mid = s.next + best_left / 2;
  Segment piece{mid, s.end, mid, mid, true};
  s.end = mid;
  segs.push_back(piece);
  return segs.size() - 1;
}

std::optional<std::uint64_t> content_range_start(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (v.size() < 6) return std::nullopt;
  std::string unit(v.substr(0, 5));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit != "bytes" || (v[5] != ' ' && v[5] != '=')) return std::nullopt;
  v.remove_prefix(6);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  std::uint64_t a = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), a);
  if (r.ec != std::errc() || r.ptr == v.data() + v.size() || *r.ptr != '-') return std::nullopt;
  return a;
}

RangeWorker::RangeWorker(Setup setup, CURLM* multi) : s_(std::move(setup)), multi_(multi) {}

RangeWorker::~RangeWorker() {
  drop_transfer();
  if (fd_ >= 0) ::close(fd_);
}

void RangeWorker::start(Clock::time_point now) {
  fd_ = ::open(s_.part_file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) {
    finish(fail(last_os_error()));
    return;
  }
  claim_next(now);
}

void RangeWorker::claim_next(Clock::time_point now) {
  auto idx = claim_segment(*s_.state, s_.options.min_segment_size);
  if (!idx) {
    // Writes go straight to the kernel through pwrite, so there is nothing left to flush here; the
    // engine makes the data durable before each resume-state save.
    finish({});
    return;
  }
  segment_ = idx;
  s_.state->active_workers.fetch_add(1);
  attempts_ = 0;
  begin_attempt(now);
}

void RangeWorker::begin_attempt(Clock::time_point now) {
  std::uint64_t end, written;
  {
    std::lock_guard g(s_.state->lock);
    Segment& seg = s_.state->segments[*segment_];
    seg.next = seg.written;
    end = seg.end;
    written = seg.written;
  }
  if (written >= end) {
    release(std::nullopt, now);
    return;
  }
  if (handle_) {
    curl_easy_reset(handle_.get());
  } else {
    handle_.reset(curl_easy_init());
    if (!handle_) {
      after_attempt(Error("could not create an HTTP request"), false, now);
      return;
    }
  }
  if (auto st = s_.client->configure(handle_.get(), s_.url, errbuf_, s_.buffer_size); !st) {
    after_attempt(st.error(), false, now);
    return;
  }
  requested_from_ = written;
  range_ = fmt::format("{}-{}", written, end - 1);
  status_ = 0;
  content_range_.reset();
  answer_checked_ = false;
  stopped_ = false;
  attempt_error_.reset();
  paused_ = false;
  resume_at_ = {};
  deadline_ = now + s_.timing.chunk_timeout;
  CURL* e = handle_.get();
  curl_easy_setopt(e, CURLOPT_RANGE, range_.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &RangeWorker::write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &RangeWorker::header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  CURLMcode mc = curl_multi_add_handle(multi_, e);
  if (mc != CURLM_OK) {
    after_attempt(Error(curl_multi_strerror(mc)), false, now);
    return;
  }
  easy_ = e;
  state_ = State::Running;
}

void RangeWorker::drop_transfer() {
  if (easy_) {
    curl_multi_remove_handle(multi_, easy_);
    easy_ = nullptr;
  }
  paused_ = false;
}

std::size_t RangeWorker::header_cb(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept {
  std::size_t len = size * nmemb;
  auto* w = static_cast<RangeWorker*>(self);
  try {
    w->on_header(std::string_view(data, len));
  } catch (...) {
    return 0;
  }
  return w->attempt_error_ ? 0 : len;
}

void RangeWorker::on_header(std::string_view line) {
  // A new status line starts the headers of the next answer of a redirect chain.
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    content_range_.reset();
    return;
  }
  // The end of a head: the final answer is judged now, not when (or whether) its body comes.
  // Interim and redirect heads are passed over; a 3xx that is not followed is judged at the end.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (!answer_checked_ && code >= 200 && (code < 300 || code > 399)) {
      if (auto err = check_answer()) {
        attempt_error_ = std::move(err);
        stopped_ = true;
      }
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name != "content-range") return;
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  content_range_ = std::string(v);
}

std::optional<Error> RangeWorker::check_answer() {
  answer_checked_ = true;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
  if (status_ != 206)
    return Error(fmt::format("server did not honour the range request ({})", status_text(status_)));
  // A 206 for other bytes than asked would land at the wrong offsets and end Completed with
  // corrupted content.
  auto start = content_range_ ? content_range_start(*content_range_) : std::nullopt;
  if (!start || *start != requested_from_) {
    return Error(fmt::format("server did not honour the range request ({})", status_text(status_)));
  }
  return std::nullopt;
}

std::size_t RangeWorker::write_cb(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept {
  auto* w = static_cast<RangeWorker*>(self);
  try {
    return w->on_body(data, size * nmemb);
  } catch (...) {
    w->attempt_error_ = Error("internal error while receiving data");
    w->stopped_ = true;
    return 0;
  }
}

std::size_t RangeWorker::on_body(const char* data, std::size_t len) {
  auto now = Clock::now();
  if (now < resume_at_) {
    paused_ = true;  // still paying a speed-limit debt; libcurl keeps this data for later
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!answer_checked_) {
    if (auto err = check_answer()) {
      attempt_error_ = std::move(err);
      stopped_ = true;
      return 0;
    }
  }
  TransferState& st = *s_.state;
  std::uint64_t old_next, n;
  {
    std::lock_guard g(st.lock);
    Segment& seg = st.segments[*segment_];
    n = seg.next < seg.end ? std::min<std::uint64_t>(len, seg.end - seg.next) : 0;
    old_next = seg.next;
    seg.next += n;
  }
  if (n == 0) {
    stopped_ = true;
    return 0;
  }
  std::uint64_t off = 0;
  while (off < n) {
    ssize_t w = ::pwrite(fd_, data + off, n - off, static_cast<off_t>(old_next + off));
    if (w < 0) {
      if (errno == EINTR) continue;
      attempt_error_ = last_os_error();
      stopped_ = true;
      return 0;  // the reservation is rolled back to `written` on release or the next attempt
    }
    off += static_cast<std::uint64_t>(w);
  }
  {
    std::lock_guard g(st.lock);
    st.segments[*segment_].written = old_next + n;
  }
  st.total.fetch_add(n);
  if (s_.client_index < st.client_count) st.client_bytes[s_.client_index].fetch_add(n);
  auto wait = st.limiter->reserve(n, now);
  deadline_ = now + s_.timing.chunk_timeout;
  if (wait > Clock::duration::zero()) resume_at_ = now + wait;
  if (n < len) {
    stopped_ = true;  // the segment's end was reached, usually because it was split meanwhile
    return 0;
  }
  return len;
}

void RangeWorker::on_transfer_done(CURLcode rc, Clock::time_point now) {
  std::optional<Error> err;
  bool connect_failure = false;
  if (attempt_error_) {
    err = std::move(attempt_error_);
  } else if (stopped_) {
    // ended on purpose: the segment is complete or was cut short by a split
  } else if (rc != CURLE_OK) {
    err = curl_error(rc, errbuf_);
    connect_failure = is_connect_failure_code(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      curl_off_t connected = 0;
      curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
      connect_failure = connected == 0;
    }
  } else if (!answer_checked_) {
    err = check_answer();  // an answer without a body (a 200 of length 0, a 416)
  }
  drop_transfer();
  after_attempt(std::move(err), connect_failure, now);
}

void RangeWorker::after_attempt(std::optional<Error> err, bool connect_failure, Clock::time_point now) {
  state_ = State::Idle;
  if (err) {
    // A worker that cannot even connect while another one is busy gives its segment back quietly:
    // the server is likely limiting connections, and the busy worker will take the segment up.
    if (connect_failure && s_.state->active_workers.load() >= 2) {
      release(std::move(err), now);
      return;
    }
    retry_or_fail(std::move(*err), now);
    return;
  }
  bool complete;
  {
    std::lock_guard g(s_.state->lock);
    const Segment& seg = s_.state->segments[*segment_];
    complete = seg.written >= seg.end;
  }
  if (complete) {
    release(std::nullopt, now);
    return;
  }
  if (++attempts_ <= s_.options.retries) {
    auto delay = std::min<std::chrono::milliseconds>(
        s_.timing.backoff_base * (1u << std::min<std::uint32_t>(attempts_, 5)), s_.timing.backoff_cap);
    backoff_until_ = now + delay;
    state_ = State::Backoff;
    return;
  }
  release(Error("server keeps closing the connection early"), now);
}

void RangeWorker::retry_or_fail(Error err, Clock::time_point now) {
  if (++attempts_ <= s_.options.retries) {
    auto delay = std::min<std::chrono::milliseconds>(
        s_.timing.backoff_base * (1u << std::min<std::uint32_t>(attempts_, 5)), s_.timing.backoff_cap);
    backoff_until_ = now + delay;
    state_ = State::Backoff;
    return;
  }
  release(std::move(err).context(fmt::format("segment failed after {} retries", s_.options.retries)), now);
}

void RangeWorker::release(std::optional<Error> err, Clock::time_point now) {
  s_.state->active_workers.fetch_sub(1);
  {
    std::lock_guard g(s_.state->lock);
    Segment& seg = s_.state->segments[*segment_];
    seg.next = seg.written;
    seg.active = false;
  }
  segment_.reset();
  state_ = State::Idle;
  if (!err) {
    claim_next(now);
    return;
  }
  if (is_cancelled_error(*err)) {
    finish(fail(std::move(*err)));
    return;
  }
  // Only the last worker holding a segment reports a failure; otherwise the others finish the work
  // and the engine's completeness test decides.
  if (s_.state->active_workers.load() == 0) {
    finish(fail(std::move(*err)));
  } else {
    finish({});
  }
}

void RangeWorker::finish(Status s) {
  drop_transfer();
  result_ = std::move(s);
  state_ = State::Finished;
}

void RangeWorker::on_time(Clock::time_point now) {
  switch (state_) {
    case State::Backoff:
      if (now >= backoff_until_) begin_attempt(now);
      break;
    case State::Running:
      if (paused_) {
        if (now >= resume_at_) {
          paused_ = false;
          deadline_ = now + s_.timing.chunk_timeout;
          // Unpausing may deliver the held data at once, through write_cb.
          curl_easy_pause(easy_, CURLPAUSE_CONT);
        }
      } else if (now < resume_at_) {
        paused_ = true;
        curl_easy_pause(easy_, CURLPAUSE_RECV);
      } else if (now >= deadline_) {
        drop_transfer();
        after_attempt(Error("connection timed out"), false, now);
      }
      break;
    default:
      break;
  }
}

std::optional<RangeWorker::Clock::time_point> RangeWorker::next_wakeup() const {
  switch (state_) {
    case State::Backoff:
      return backoff_until_;
    case State::Running:
      if (paused_ || resume_at_ > Clock::now()) return resume_at_;
      return deadline_;
    default:
      return std::nullopt;
  }
}

void RangeWorker::cancel() {
  if (state_ == State::Finished) return;
  drop_transfer();
  if (segment_) {
    release(Cancelled(), Clock::now());
  } else {
    finish(fail(Cancelled()));
  }
}

}  // namespace kolv::core
