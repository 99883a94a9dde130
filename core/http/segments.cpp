#include "core/http/segments.hpp"

#include <fcntl.h>
#include <sys/socket.h>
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

void TransferState::keep_write_error(Error e) {
  std::lock_guard g(lock);
  if (!write_error_) write_error_ = std::move(e);
  write_failed = true;
}

Error TransferState::write_error() {
  std::lock_guard g(lock);
  return write_error_ ? *write_error_ : Error("could not write the part file");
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
  auto r = parse_content_range(v);
  if (!r) return std::nullopt;
  return r->first;
}

namespace {

// libcurl's result of a step that must not fail silently, as an error value.
std::optional<Error> easy_setup_error(CURLcode rc, const char* errbuf) {
  if (rc == CURLE_OK) return std::nullopt;
  return curl_error(rc, errbuf).context("could not build the HTTP request");
}

Error range_refused(long status) {
  return Error(fmt::format("server did not honour the range request ({})", status_text(status)));
}

}  // namespace

Error file_changed_error() {
  return Error("the file changed on the server while it was downloaded");
}

RangeWorker::RangeWorker(Setup setup, CURLM* multi) : s_(std::move(setup)), multi_(multi) {}

RangeWorker::~RangeWorker() {
  drop_transfer();
  if (fd_ >= 0) ::close(fd_);
}

void RangeWorker::start(Clock::time_point now) {
  // The download's own part file, as it was made or checked: never opened again by its name.
  fd_ = ::fcntl(s_.part_fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) {
    finish(fail(last_os_error()));
    return;
  }
  // The validator the probe saw: a server that holds another version of the file by now answers
  // a ranged request with the whole new file (200), never with a piece of it.
  std::vector<std::pair<std::string, std::string>> extra;
  // A weak ETag may not be sent there (the server would answer every range with the whole file).
  if (s_.etag && !s_.etag->starts_with("W/")) {
    extra.emplace_back("If-Range", *s_.etag);
  } else if (s_.last_modified) {
    extra.emplace_back("If-Range", *s_.last_modified);
  }
  if (!extra.empty()) {
    auto list = s_.client->header_list_with(extra);
    if (!list) {
      finish(fail(list.error()));
      return;
    }
    headers_ = std::move(*list);
  }
  gather_.reserve(s_.gather_size);
  claim_next(now);
}

void RangeWorker::claim_next(Clock::time_point now) {
  auto idx = claim_segment(*s_.state, s_.options.min_segment_size);
  if (!idx) {
    // Gathered bytes were written before the last segment was released, so nothing is left to
    // flush here; the engine makes the data durable before each resume-state save.
    finish({});
    return;
  }
  segment_ = idx;
  s_.state->active_workers.fetch_add(1);
  attempts_ = 0;
  begin_attempt(now);
}

Status RangeWorker::prepare_handle() {
  if (handle_) {
    curl_easy_reset(handle_.get());
  } else {
    handle_.reset(curl_easy_init());
    if (!handle_) return fail("could not create an HTTP request");
  }
  if (auto st = s_.client->configure(handle_.get(), s_.url, errbuf_, s_.buffer_size); !st) return st;
  CURL* e = handle_.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, o, v);
  };
  if (headers_) set(CURLOPT_HTTPHEADER, headers_.get());
  set(CURLOPT_RANGE, range_.c_str());
  set(CURLOPT_WRITEFUNCTION, &RangeWorker::write_cb);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_HEADERFUNCTION, &RangeWorker::header_cb);
  set(CURLOPT_HEADERDATA, this);
  // A proxy's answer to CONNECT is no answer of the server's.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_PRIVATE, this);
  if (s_.receive_buffer > 0) {
    set(CURLOPT_PREREQFUNCTION, &RangeWorker::prereq_cb);
    set(CURLOPT_PREREQDATA, this);
  }
  if (auto err = easy_setup_error(rc, errbuf_)) return fail(std::move(*err));
  return {};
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
  requested_from_ = written;
  requested_to_ = end - 1;
  range_ = fmt::format("{}-{}", written, end - 1);
  head_ = ResponseHead();
  answer_checked_ = false;
  file_changed_ = false;
  write_failed_ = false;
  stopped_ = false;
  attempt_error_.reset();
  paused_ = false;
  resume_at_ = {};
  gather_.clear();
  deadline_ = now + s_.timing.chunk_timeout;
  if (auto st = prepare_handle(); !st) {
    after_attempt(st.error(), false, now);
    return;
  }
  CURLMcode mc = curl_multi_add_handle(multi_, handle_.get());
  if (mc != CURLM_OK) {
    after_attempt(Error(curl_multi_strerror(mc)).context("could not start the HTTP request"), false, now);
    return;
  }
  easy_ = handle_.get();
  state_ = State::Running;
}

void RangeWorker::drop_transfer() {
  if (easy_) {
    // Removing a handle this worker added only fails on a misuse of the API; nothing to recover.
    (void)curl_multi_remove_handle(multi_, easy_);
    easy_ = nullptr;
  }
  paused_ = false;
}

int RangeWorker::prereq_cb(void* self, char*, char*, int, int) noexcept {
  // The connection stands and nothing was asked yet: under a speed limit, a small kernel buffer
  // keeps a paused transfer from pulling megabytes across the wire that the limit then holds back.
  auto* w = static_cast<RangeWorker*>(self);
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(w->easy_, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK && sock != CURL_SOCKET_BAD) {
    int size = w->s_.receive_buffer;
    // Best effort: a socket that refuses the size still transfers correctly, only less evenly.
    (void)::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return CURL_PREREQFUNC_OK;
}

std::size_t RangeWorker::header_cb(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept {
  std::size_t len = size * nmemb;
  auto* w = static_cast<RangeWorker*>(self);
  try {
    // The end of the final answer's head: it is judged now, not when (or whether) its body comes.
    if (w->head_.feed(std::string_view(data, len)) && !w->answer_checked_) {
      if (auto err = w->check_answer()) {
        w->attempt_error_ = std::move(err);
        w->stopped_ = true;
      }
    }
  } catch (...) {
    w->attempt_error_ = Error("internal error while receiving data");
    return 0;
  }
  return w->attempt_error_ ? 0 : len;
}

std::optional<Error> RangeWorker::check_answer() {
  answer_checked_ = true;
  long status = head_.status();
  if (status == 0) (void)curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  auto refused = [&] { return range_refused(status); };
  // An answer of another version than the probe's (a 200 to If-Range says so too) stops the whole
  // download: every later request gets that version, and none of its bytes may join the others.
  if ((status == 200 || status == 206) && names_another_version()) {
    file_changed_ = true;
    return file_changed_error();
  }
  if (status != 206) return refused();
  // Each of these would put bytes of another range, another version of the file or an encoded
  // form of it into the part file, and the download would end Completed with corrupted content.
  const std::string* cr = head_.header("content-range");
  auto range = cr ? parse_content_range(*cr) : std::nullopt;
  if (!range || range->first != requested_from_) return refused();
  if (s_.file_size && range->total != s_.file_size) return refused();
  if (const std::string* enc = head_.header("content-encoding"); enc && !enc->empty() && *enc != "identity")
    return refused();
  if (const std::string* length = head_.header("content-length")) {
    std::uint64_t n = 0;
    auto r = std::from_chars(length->data(), length->data() + length->size(), n);
    if (r.ec != std::errc() || r.ptr != length->data() + length->size() ||
        n != range->last - range->first + 1)
      return refused();
  }
  range_end_ = range->last + 1;
  return std::nullopt;
}

bool RangeWorker::names_another_version() const {
  if (s_.etag) {
    if (const std::string* etag = head_.header("etag"); etag && *etag != *s_.etag) return true;
  }
  // Without a strong ETag the date is the version's name (it went out as If-Range); a server that
  // ignores If-Range still dates the version it serves.
  bool strong_etag = s_.etag && !s_.etag->starts_with("W/");
  if (!strong_etag && s_.last_modified) {
    if (const std::string* date = head_.header("last-modified"); date && *date != *s_.last_modified)
      return true;
  }
  return false;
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

std::optional<Error> RangeWorker::write_gathered() {
  if (gather_.empty()) return std::nullopt;
  std::uint64_t off = 0, n = gather_.size();
  while (off < n) {
    ssize_t w = ::pwrite(fd_, gather_.data() + off, n - off, static_cast<off_t>(gather_at_ + off));
    if (w < 0) {
      if (errno == EINTR) continue;
      // The reservation is rolled back to `written` on release or at the next attempt.
      gather_.clear();
      write_failed_ = true;
      return last_os_error().context(fmt::format("could not write {}", s_.part_file.string()));
    }
    off += static_cast<std::uint64_t>(w);
  }
  TransferState& st = *s_.state;
  {
    std::lock_guard g(st.lock);
    st.segments[*segment_].written = gather_at_ + n;
  }
  st.total.fetch_add(n);
  if (s_.client_index < st.client_count) st.client_bytes[s_.client_index].fetch_add(n);
  gather_.clear();
  return std::nullopt;
}

void RangeWorker::flush_gathered() {
  if (gather_.empty() || !segment_ || state_ != State::Running) return;
  if (auto err = write_gathered()) {
    drop_transfer();
    after_attempt(std::move(err), false, Clock::now());
  }
}

std::size_t RangeWorker::on_body(const char* data, std::size_t len) {
  auto now = Clock::now();
  if (attempt_error_) return 0;
  if (now < resume_at_) {
    // Still paying a speed-limit debt; libcurl keeps this data for later. What was gathered is
    // written now, so a slow download confirms its bytes as it goes.
    if (auto err = write_gathered()) {
      attempt_error_ = std::move(err);
      stopped_ = true;
      return 0;
    }
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  TransferState& st = *s_.state;
  // The engine stops the whole download at once; held back, these bytes are never counted.
  if (st.over_budget) return CURL_WRITEFUNC_PAUSE;
  if (!answer_checked_) {
    if (auto err = check_answer()) {
      attempt_error_ = std::move(err);
      stopped_ = true;
      return 0;
    }
  }
  std::uint64_t old_next, n;
  bool segment_full, past_range;
  {
    std::lock_guard g(st.lock);
    Segment& seg = st.segments[*segment_];
    // `next` is where this answer's body has reached: it started at the range's first byte.
    std::uint64_t segment_left = seg.next < seg.end ? seg.end - seg.next : 0;
    std::uint64_t range_left = range_end_ > seg.next ? range_end_ - seg.next : 0;
    // A body without a length can run past the range its answer names; those bytes are not what
    // the server said they are, and none of them may reach the file.
    past_range = range_left < std::min<std::uint64_t>(len, segment_left);
    n = std::min({static_cast<std::uint64_t>(len), segment_left, range_left});
    old_next = seg.next;
    seg.next += n;
    segment_full = seg.next >= seg.end;
  }
  auto write_out = [&] {
    if (auto err = write_gathered()) {
      attempt_error_ = std::move(err);
      stopped_ = true;
      return false;
    }
    return true;
  };
  // The gathering buffer never grows past its size: what it holds goes out first.
  if (gather_.size() + n > s_.gather_size && !write_out()) return 0;
  if (n > 0) {
    if (gather_.empty()) gather_at_ = old_next;
    gather_.insert(gather_.end(), data, data + n);
    const auto& budgets = s_.options.budgets;
    if (s_.client_index < budgets.size() && budgets[s_.client_index] && !budgets[s_.client_index]->take(n))
      st.over_budget = true;
  }
  if ((gather_.size() >= s_.gather_size || segment_full || n < len) && !write_out()) return 0;
  if (past_range) {
    attempt_error_ = range_refused(206);
    stopped_ = true;
    return 0;
  }
  if (n == 0) {
    stopped_ = true;
    return 0;
  }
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
  // What arrived before the end is good whatever ended the transfer: keep it.
  std::optional<Error> write_err = write_gathered();
  if (attempt_error_) {
    err = std::move(attempt_error_);
  } else if (write_err) {
    err = std::move(write_err);
  } else if (stopped_) {
    // ended on purpose: the segment is complete or was cut short by a split
  } else if (rc != CURLE_OK) {
    err = transfer_error(rc, errbuf_);
    connect_failure = is_connect_failure_code(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      curl_off_t connected = 0;
      (void)curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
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
  if (err && file_changed_) {
    // No retry brings the probe's version back.
    s_.state->file_changed = true;
    release(std::move(err), now);
    return;
  }
  if (err && write_failed_) {
    // No retry makes room on the disk or lifts a size limit.
    s_.state->keep_write_error(*err);
    release(std::move(err), now);
    return;
  }
  if (err) {
    // A worker that cannot even connect while another one is busy gives its segment back quietly:
    // the server is likely limiting connections, and the busy worker will take the segment up.
    if (connect_failure && s_.state->active_workers.load() >= 2) {
      release(std::move(err), now);
      return;
    }
    back_off_or(std::move(*err).context(fmt::format("segment failed after {} retries", s_.options.retries)),
                now);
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
  back_off_or(Error("server keeps closing the connection early"), now);
}

// Another attempt after the back-off while attempts are left; otherwise the segment is given up
// with `final_error`.
void RangeWorker::back_off_or(Error final_error, Clock::time_point now) {
  if (++attempts_ <= s_.options.retries) {
    auto delay = std::min<std::chrono::milliseconds>(
        s_.timing.backoff_base * (1u << std::min<std::uint32_t>(attempts_, 5)), s_.timing.backoff_cap);
    backoff_until_ = now + delay;
    state_ = State::Backoff;
    return;
  }
  release(std::move(final_error), now);
}

void RangeWorker::release(std::optional<Error> err, Clock::time_point now) {
  gather_.clear();  // written out by every path that ends a transfer; what is left was refused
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
          (void)curl_easy_pause(easy_, CURLPAUSE_CONT);
        }
      } else if (now < resume_at_) {
        paused_ = true;
        if (auto err = write_gathered()) {
          drop_transfer();
          after_attempt(std::move(err), false, now);
          break;
        }
        (void)curl_easy_pause(easy_, CURLPAUSE_RECV);
      } else if (now >= deadline_) {
        std::optional<Error> write_err = write_gathered();
        drop_transfer();
        after_attempt(write_err ? std::move(write_err) : Error("connection timed out"), false, now);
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
  if (segment_) (void)write_gathered();  // bytes already here are kept for the resume
  drop_transfer();
  if (segment_) {
    release(Cancelled(), Clock::now());
  } else {
    finish(fail(Cancelled()));
  }
}

}  // namespace kolv::core
