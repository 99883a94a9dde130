#include "core/http/single_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "core/http/limiter.hpp"
#include "core/http/multi_loop.hpp"
#include "core/http/response_head.hpp"
#include "core/url.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// One plain request read to the end: no size known beforehand, or no ranges.
class SingleStream {
 public:
  SingleStream(const DownloadTarget& t, const std::string& url, std::optional<std::uint64_t> known_size,
               const EngineOptions& options, JobStatusSender* status, const HttpTiming& timing)
      : t_(t),
        url_(url),
        known_size_(known_size),
        status_(status),
        timing_(timing),
        limiter_(create_limiter(options.speed_limit)),
        label_(network_usage_list(options, {0}).front().first),
        budget_(options.budgets.empty() ? nullptr : options.budgets.front()) {}

  Result<fs::path> run(const HttpClient& client, const CancellationToken& cancel) {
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
      // A plain stream always starts again from the first byte: what a failed run wrote can never
      // be resumed, and would only hold its disk space (a full disk stays full). A pause keeps it.
      if (count_ > 0 && !is_cancelled_error(judged.error())) {
        t_.discard();
      } else if (count_ == 0) {
        t_.discard_unused();
      }
      return fail(judged.error());
    }
    const SavedState whole{url_, count_, std::nullopt, std::nullopt, {{0, count_, count_}}};
    return finish_download(t_, whole, status_);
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
      // The network's monthly allowance is used up: the download stops as a pause does.
      if (over_budget_) return fail(Cancelled());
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
    auto early = [&] {
      return fail(fmt::format("connection closed early ({} of {} bytes)", count_, *length_));
    };
    if (rc == CURLE_PARTIAL_FILE && length_) return early();
    if (rc != CURLE_OK) return fail(transfer_error(rc, errbuf_));
    if (!started_ && !on_answer()) return fail(*error_);  // an answer without a body
    if (length_ && count_ > *length_)
      return fail(fmt::format("server sent more than the file's size ({} of {} bytes)", count_, *length_));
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
      error_ =
          Error(fmt::format("HTTP status {} for url ({})", status_text(code), text_without_user_info(url_)));
      return false;
    }
    curl_off_t cl = -1;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) != CURLE_OK) cl = -1;
    if (cl >= 0) length_ = static_cast<std::uint64_t>(cl);
    if (code == 206 && !whole_file_range()) {
      // Nothing was asked for but the whole file; a piece of it would end as the finished file.
      error_ = Error(fmt::format("server sent only part of the file ({})", status_text(code)));
      return false;
    }
    // An answer without a length still has the size the probe was told: a body that ends short of
    // it was cut, however cleanly the connection closed.
    if (!length_) length_ = known_size_;
    std::optional<std::uint64_t> announced = length_;
    Status emptied = forget_saved_state(t_);
    if (emptied) emptied = empty_part_file(t_.fd());
    if (!emptied) {
      error_ = emptied.error();
      return false;
    }
    begin_ = Clock::now();
    deadline_ = begin_ + timing_.chunk_timeout;
    if (status_) publish_single_stream_start(*status_, announced);
    return true;
  }

  // A 206 is the whole file when its Content-Range runs from byte 0 to the last byte of the total
  // it names. Its body is then held to that span: a missing Content-Length takes the span's value,
  // a different one is refused.
  bool whole_file_range() {
    const std::string* cr = head_.header("content-range");
    auto range = cr ? parse_content_range(*cr) : std::nullopt;
    if (!range || range->first != 0 || !range->total || range->last + 1 != *range->total) return false;
    if (length_ && *length_ != *range->total) return false;
    length_ = *range->total;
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
    if (over_budget_) return CURL_WRITEFUNC_PAUSE;
    if (!started_ && !on_answer()) return 0;
    std::size_t off = 0;
    while (off < len) {
      ssize_t w = ::pwrite(t_.fd(), data + off, len - off, static_cast<off_t>(count_ + off));
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = last_os_error().context(fmt::format("could not write {}", t_.part().string()));
        return 0;
      }
      off += static_cast<std::size_t>(w);
    }
    count_ += len;
    if (budget_ && !budget_->take(len)) over_budget_ = true;
    deadline_ = now + timing_.chunk_timeout;
    auto wait = limiter_->reserve(len, now);
    if (wait > Clock::duration::zero()) resume_at_ = now + wait;
    if (status_) {
      double secs = std::max(std::chrono::duration<double>(now - begin_).count(), 0.001);
      auto c = count_;
      status_->update([&](JobStatus& s) {
        s.downloaded = c;
        s.speed = static_cast<double>(c) / secs;
        // The one client's bytes count against its network, as the segmented engine's do.
        if (s.networks.empty()) s.networks.emplace_back(label_, c);
        s.networks.front() = {label_, c};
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

  const DownloadTarget& t_;
  const std::string& url_;
  std::optional<std::uint64_t> known_size_;  // the probe's
  JobStatusSender* status_;
  HttpTiming timing_;
  std::shared_ptr<Limiter> limiter_;
  std::string label_;                   // the client's network label
  std::shared_ptr<ByteBudget> budget_;  // its network's monthly allowance; null: no cap
  bool over_budget_ = false;
  CurlEasy easy_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  ResponseHead head_;
  bool started_ = false;  // the final answer's head was judged
  std::optional<std::uint64_t> length_;
  std::uint64_t count_ = 0;
  Clock::time_point begin_{}, deadline_{}, resume_at_{};
  bool paused_ = false;
  std::optional<Error> error_;
};

}  // namespace

Result<fs::path> single_stream_download(const DownloadTarget& t, const std::string& url,
                                        std::optional<std::uint64_t> known_size, const EngineOptions& options,
                                        const HttpClient& client, const CancellationToken& cancel,
                                        JobStatusSender* status, const HttpTiming& timing) {
  SingleStream stream(t, url, known_size, options, status, timing);
  return stream.run(client, cancel);
}

}  // namespace kolv::core
