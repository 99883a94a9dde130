#include "core/hls/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include <fmt/core.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "core/hls/aes.hpp"
#include "core/hls/work_folder.hpp"
#include "core/http/response_head.hpp"
#include "core/url.hpp"

namespace kolv::core {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kind_name(FetchKind kind) {
  switch (kind) {
    case FetchKind::Playlist:
      return "playlist";
    case FetchKind::Key:
      return "key";
    case FetchKind::Segment:
      break;
  }
  return "segment";
}

Error range_refused(long status) {
  return Error(fmt::format("server did not honour the range request ({})", status_text(status)));
}

// The failure of a segment names its address without user info, which a segment may carry of its
// own or inherit from the stream's link.
Error segment_failed(Error e, const Url& uri) {
  return std::move(e).context(fmt::format("segment {} failed", text_without_user_info(uri.to_string())));
}

Error invalid_range(const ByteRange& range) {
  return Error(fmt::format("invalid byte range {}@{}", range.length, range.offset));
}

// Bytes are gathered into pieces of this size before they are written: a write per libcurl
// callback (16 KiB) would cost a system call for every few packets.
constexpr std::size_t kSinkChunk = 256 * 1024;

// Where a segment's body goes as it arrives: decrypted when it has a key, gathered, and written
// to its temporary file in the work folder. A segment is never held whole in memory, so what a job
// holds does not grow with the segments' sizes.
class SegmentSink {
 public:
  SegmentSink() = default;
  ~SegmentSink() { discard(); }
  SegmentSink(const SegmentSink&) = delete;
  SegmentSink& operator=(const SegmentSink&) = delete;

  // Makes the temporary file `tmp` in the held folder anew (whatever stood at its name goes first,
  // a link as a link), dropping the one of an earlier attempt.
  Status open(const HeldFolder& folder, std::string tmp, std::optional<Aes128CbcDecryptor> decryptor,
              OwnedFiles* files) {
    discard();
    auto made = fresh_file(folder, tmp, files);
    if (!made) return disk_error(std::move(made.error()));
    fd_ = made->fd.release();
    dir_fd_ = folder.fd();
    tmp_ = std::move(tmp);
    shown_ = std::move(made->path);
    decryptor_ = std::move(decryptor);
    written_ = 0;
    disk_failed_ = false;
    if (buf_.capacity() < kSinkChunk + (32 << 10)) buf_.reserve(kSinkChunk + (32 << 10));
    return {};
  }

  Status write(std::string_view data) {
    if (decryptor_) {
      if (auto st = decryptor_->update(data, buf_); !st) return st;
    } else {
      buf_.append(data);
    }
    return buf_.size() >= kSinkChunk ? flush() : Status{};
  }

  // The last bytes (the padding checked) go to the file.
  Status finish() {
    if (decryptor_) {
      if (auto st = decryptor_->finish(buf_); !st) return st;
    }
    return flush();
  }

  // Hands the open file over; the receiver syncs, closes and renames it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    tmp_.clear();
    shown_.clear();
    decryptor_.reset();
    return fd;
  }

  // Closes and removes the temporary file of an attempt that did not end well.
  void discard() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlinkat(dir_fd_, tmp_.c_str(), 0);
    }
    fd_ = -1;
    tmp_.clear();
    shown_.clear();
    buf_.clear();
    decryptor_.reset();
  }

  const std::string& tmp() const { return tmp_; }
  std::uint64_t written() const { return written_; }
  // The last failure was the file's, not the answer's: another attempt would meet it again.
  bool disk_failed() const { return disk_failed_; }

 private:
  Status disk_error(Error e) {
    disk_failed_ = true;
    return fail(std::move(e));
  }

  Status flush() {
    if (buf_.empty()) return {};
    if (auto w = write_all(fd_, {buf_.data(), buf_.size()}); !w)
      return disk_error(std::move(w.error()).context(fmt::format("could not write {}", shown_.string())));
    written_ += buf_.size();
    buf_.clear();
    return {};
  }

  int fd_ = -1;
  int dir_fd_ = -1;   // the held folder's, which outlives every sink of its queue
  std::string tmp_;   // the file's name in that folder
  fs::path shown_;    // its path, for messages
  std::string buf_;
  std::optional<Aes128CbcDecryptor> decryptor_;
  std::uint64_t written_ = 0;
  bool disk_failed_ = false;
};

// The answer as libcurl's callbacks see it: head lines, then body bytes.
struct Exchange {
  FetchKind kind = FetchKind::Segment;
  std::optional<ByteRange> range;  // asked for; only those bytes are ever taken
  ResponseHead head;
  std::string body;                 // without a sink
  SegmentSink* sink = nullptr;      // when set, the body goes there instead
  std::uint64_t taken = 0;          // body bytes taken so far
  std::optional<Error> sink_error;  // the sink's file failed: no other attempt can do better
  std::uint64_t body_limit = 0;  // the range's length, else the declared length, else the kind's cap
  std::uint64_t skip = 0;        // bytes of a whole-file answer before the range
  bool cut = false;              // the range is cut from a whole-file answer
  bool cut_done = false;         // ... and every byte of it is here: the rest is not read
  bool head_done = false;
  bool bad_status = false;  // the final head carried 400 to 599; the body is not read
  std::optional<Error> refused;  // the answer was dropped for what it is (too large, another range)
  bool too_large = false;         // ... past the kind's cap: another attempt would only fetch as much again
  std::optional<std::string> content_type;
  Validators validators;
  Clock::time_point started;
  Clock::time_point head_at;
  Clock::time_point last_data;  // the head, then the latest body bytes
  char errbuf[CURL_ERROR_SIZE] = {};
  // For a segment: its client's byte count, that network's allowance and the flag set once it is
  // spent. Playlists and keys count for nothing.
  std::atomic<std::uint64_t>* counted = nullptr;
  ByteBudget* budget = nullptr;
  std::atomic<bool>* over_budget = nullptr;

  void reset(FetchKind k, const std::optional<ByteRange>& r) {
    kind = k;
    range = r;
    head = ResponseHead();
    body.clear();
    sink = nullptr;
    taken = 0;
    sink_error.reset();
    body_limit = undeclared_body_cap(kind);
    skip = 0;
    cut = cut_done = false;
    head_done = false;
    bad_status = false;
    refused.reset();
    too_large = false;
    content_type.reset();
    validators = {};
    started = Clock::now();
    errbuf[0] = '\0';
    counted = nullptr;
    budget = nullptr;
    over_budget = nullptr;
  }

  // The limit on the whole exchange, from the request: a playlist and a key are needed before
  // anything else can go on.
  std::optional<std::chrono::milliseconds> whole_limit(const HlsTiming& t) const {
    switch (kind) {
      case FetchKind::Playlist:
        return t.playlist_limit;
      case FetchKind::Key:
        return t.key_limit;
      case FetchKind::Segment:
        break;
    }
    return std::nullopt;
  }

  Clock::time_point deadline(const HlsTiming& t) const {
    Clock::time_point d = head_done ? last_data + t.stall_timeout : started + t.head_timeout;
    if (head_done && kind != FetchKind::Playlist) d = std::min(d, head_at + t.body_timeout);
    if (auto limit = whole_limit(t)) d = std::min(d, started + *limit);
    return d;
  }

  // The failure of an exchange whose deadline passed.
  Error timed_out(const HlsTiming& t) const {
    if (auto limit = whole_limit(t); limit && Clock::now() >= started + *limit)
      return Error(fmt::format("{} not received within {:g} s", kind_name(kind),
                               std::chrono::duration<double>(*limit).count()));
    return Error("timeout");
  }

  // The final head is complete: whether its body is wanted.
  bool accept_head() {
    head_done = true;
    head_at = last_data = Clock::now();
    if (head.status() >= 400 && head.status() <= 599) {
      bad_status = true;  // the error page is not wanted
      return false;
    }
    if (const std::string* type = head.header("content-type")) content_type = *type;
    validators = {head.visible_header("etag"), head.visible_header("last-modified")};
    std::optional<std::uint64_t> declared;
    if (const std::string* length = head.header("content-length")) {
      std::uint64_t n = 0;
      auto r = std::from_chars(length->data(), length->data() + length->size(), n);
      if (r.ec == std::errc() && r.ptr == length->data() + length->size()) declared = n;
    }
    if (range) {
      if (!accept_range(declared)) {
        refused = range_refused(head.status());
        return false;
      }
    } else if (declared) {
      body_limit = *declared;
    }
    if (!sink && body_limit < (1ULL << 30)) body.reserve(static_cast<std::size_t>(body_limit));
    return true;
  }

  // Only the range asked for may become the segment: a 206 that names exactly that range, or a
  // whole file (200) long enough to cut the range from. Any other answer would put other bytes
  // under the segment's name.
  bool accept_range(const std::optional<std::uint64_t>& declared) {
    const std::uint64_t last = *byte_range_last(*range);
    if (const std::string* enc = head.header("content-encoding"); enc && !enc->empty() && *enc != "identity")
      return false;
    body_limit = range->length;
    if (head.status() == 206) {
      const std::string* cr = head.header("content-range");
      auto sent = cr ? parse_content_range(*cr) : std::nullopt;
      return sent && sent->first == range->offset && sent->last == last && (!declared || *declared == range->length);
    }
    if (head.status() != 200 || (declared && *declared <= last)) return false;
    cut = true;
    skip = range->offset;
    return true;
  }

  bool take(std::string_view data) {
    last_data = Clock::now();
    if (!head_done) {
      head_done = true;
      head_at = last_data;
    }
    if (cut) {
      std::size_t before = static_cast<std::size_t>(std::min<std::uint64_t>(skip, data.size()));
      skip -= before;
      data.remove_prefix(before);
      if (!put(data.substr(0, static_cast<std::size_t>(body_limit - taken)))) return false;
      cut_done = taken == body_limit;
      return !cut_done;
    }
    // An answer without a declared length could otherwise grow without end.
    if (data.size() > body_limit - std::min<std::uint64_t>(taken, body_limit)) {
      refused = range ? range_refused(head.status())
                      : Error(fmt::format("{} larger than {} MiB", kind_name(kind), undeclared_body_cap(kind) >> 20));
      too_large = !range;
      return false;
    }
    return put(data);
  }

  bool put(std::string_view data) {
    taken += data.size();
    if (!sink) {
      body.append(data);
      return true;
    }
    if (auto st = sink->write(data); !st) {
      if (sink->disk_failed())
        sink_error = std::move(st.error());
      else
        refused = std::move(st.error());  // bytes that do not decrypt
      return false;
    }
    return true;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept {
    std::size_t len = size * nmemb;
    try {
      auto* x = static_cast<Exchange*>(self);
      if (x->head.feed(std::string_view(data, len)) && !x->accept_head()) return 0;
      return len;
    } catch (...) {
      return 0;
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept {
    std::size_t len = size * nmemb;
    try {
      auto* x = static_cast<Exchange*>(self);
      // Held back, these bytes are never counted: the queue stops at once.
      if (x->over_budget && x->over_budget->load()) return CURL_WRITEFUNC_PAUSE;
      if (x->counted) x->counted->fetch_add(len);
      if (x->budget && !x->budget->take(len)) x->over_budget->store(true);
      return x->take(std::string_view(data, len)) ? len : 0;
    } catch (...) {
      return 0;
    }
  }
};

// Sets up a reset handle for one GET of `url` through `client`.
Status prepare(CURL* e, Exchange& x, const HttpClient& client, const Url& url, const std::optional<ByteRange>& range,
               FetchKind kind) {
  x.reset(kind, range);
  // Playlists name their segments and keys; only web addresses may be fetched, never local files.
  if (url.scheme() != "http" && url.scheme() != "https")
    return fail(fmt::format("unsupported address in playlist: {}", text_without_user_info(url.to_string())));
  if (auto st = client.configure(e, url.to_string(), x.errbuf); !st) return st;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  if (range) {
    auto last = byte_range_last(*range);
    if (!last) return fail(invalid_range(*range));
    std::string r = fmt::format("{}-{}", range->offset, *last);
    curl_easy_setopt(e, CURLOPT_RANGE, r.c_str());  // copied by libcurl
  }
  return {};
}

// The outcome of a finished exchange.
Status outcome(CURL* e, const Exchange& x, CURLcode rc) {
  if (x.bad_status) {
    char* eff = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
    return fail(http_status_error(x.head.status(), eff ? eff : ""));
  }
  if (x.refused) return fail(*x.refused);
  if (x.cut_done) return {};  // the rest of the whole file was not wanted
  if (auto redirect = redirect_failure(rc, x.errbuf, x.head)) return fail(std::move(*redirect));
  if (rc != CURLE_OK) return fail(transfer_error(rc, x.errbuf));
  // An answer that ended before the range did.
  if (x.range && x.taken != x.range->length) return fail(range_refused(x.head.status()));
  return {};
}

Error file_error(const char* what, const fs::path& path, int err) {
  return os_error(err).context(fmt::format("could not {} {}", what, path.string()));
}

// "NNNNNN.tmp" beside the segment's file: where its bytes go while they arrive.
std::string segment_temp_name(std::uint64_t position) { return fmt::format("{:06}.tmp", position); }

// Syncs the written temporary file, closes it and renames it to the segment's name in the held
// folder, so a file with the final name always holds a whole segment, after a power cut too.
Status store_segment(int fd, int dir_fd, const std::string& tmp, const std::string& name, const fs::path& shown) {
  auto failed = [&](Error e, const char* what) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return fail(std::move(e).context(fmt::format("could not {} {}", what, shown.string())));
  };
  if (::fsync(fd) != 0) {
    Error e = last_os_error();
    ::close(fd);
    return failed(std::move(e), "write");
  }
  if (::close(fd) != 0) return failed(last_os_error(), "write");
  // Never over what stands at the name: another download may have put its file there.
  if (const int err = move_no_replace_at(dir_fd, tmp.c_str(), dir_fd, name.c_str()); err != 0)
    return failed(os_error(err), "store");
  // The rename itself made durable.
  (void)::fsync(dir_fd);
  return {};
}

// Stores fetched segments on threads of its own. A sync to disk takes milliseconds; on the loop it
// would hold up every transfer of the queue meanwhile.
class SegmentStorer {
 public:
  struct Stored {
    std::uint64_t bytes = 0;
    Status result;
  };

  // `threads` at most run at once; `multi` is woken whenever a store ends.
  SegmentStorer(std::size_t threads, CURLM* multi) : max_threads_(std::max<std::size_t>(threads, 1)), multi_(multi) {}

  // Every store handed over still ends (a file under its final name is always whole); only then
  // do the threads go.
  ~SegmentStorer() {
    {
      std::lock_guard lock(m_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  SegmentStorer(const SegmentStorer&) = delete;
  SegmentStorer& operator=(const SegmentStorer&) = delete;

  // Takes over the open temporary file `fd` named `tmp` in the open folder `dir_fd`, holding
  // `bytes` plain bytes, to become the segment file `name` (`shown` in messages).
  void put(int fd, int dir_fd, std::string tmp, std::string name, fs::path shown, std::uint64_t bytes) {
    {
      std::lock_guard lock(m_);
      jobs_.push_back(Job{fd, dir_fd, std::move(tmp), std::move(name), std::move(shown), bytes});
    }
    ++pending_;
    if (threads_.size() < std::min(max_threads_, pending_)) threads_.emplace_back([this] { work(); });
    cv_.notify_one();
  }

  // The stores that ended since the last call, in the order they ended.
  std::vector<Stored> take_ended() {
    std::vector<Stored> out;
    {
      std::lock_guard lock(m_);
      out.swap(ended_);
    }
    pending_ -= out.size();
    return out;
  }

  // Handed over and not yet taken back by take_ended.
  std::size_t pending() const { return pending_; }

 private:
  struct Job {
    int fd = -1;
    int dir_fd = -1;
    std::string tmp;
    std::string name;
    fs::path shown;
    std::uint64_t bytes = 0;
  };

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Stored s;
      s.bytes = job.bytes;
      try {
        s.result = store_segment(job.fd, job.dir_fd, job.tmp, job.name, job.shown);
      } catch (const std::exception& e) {
        s.result = fail(fmt::format("could not store {}: {}", job.shown.string(), e.what()));
      }
      {
        std::lock_guard lock(m_);
        ended_.push_back(std::move(s));
      }
      curl_multi_wakeup(multi_);
    }
  }

  const std::size_t max_threads_;
  CURLM* multi_;
  std::size_t pending_ = 0;  // the loop's own count
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<Stored> ended_;
  bool closing_ = false;
};

// A whole segment stands under the name (only a regular file is one: a link is never followed).
bool already_stored(const HeldFolder& folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// One segment task of the queue: a small state machine driven by the queue's loop.
struct Slot {
  // Key: this slot fetches the key its segment needs; KeyWait: another slot does, this one waits.
  enum class Phase { Fetch, Key, KeyWait, Backoff, Limit, Store };
  bool busy = false;
  bool in_multi = false;
  std::size_t position = 0;
  const HlsSegment* segment = nullptr;
  std::string name;  // of the segment's file
  std::uint32_t attempt = 0;
  std::size_t client = 0;
  Phase phase = Phase::Fetch;
  Clock::time_point wake;
  std::string key;  // the segment's AES-128 key, once known
  SegmentSink sink;
  Exchange x;
  CurlEasy easy{curl_easy_init()};
};

// Stores wait for the disk while the transfers go on, at most this many (each holds an open file):
// a sync that stalls for seconds (a busy disk) then holds up no connection.
constexpr std::size_t kPendingStores = 64;
// Syncs running at once share the file system's journal commits.
constexpr std::size_t kStoreThreads = 16;

class SegmentQueue {
 public:
  SegmentQueue(const std::vector<HlsSegment>& segments, const HeldFolder& folder, HlsShared& shared,
               const CancellationToken& cancel, std::uint64_t limit)
      : segments_(segments),
        folder_(folder),
        shared_(shared),
        cancel_(cancel),
        multi_(shared.multi.get()),
        slot_count_(std::min<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(limit, 1), 1024)),
                                          std::max<std::size_t>(segments.size(), 1))),
        storer_(kStoreThreads, multi_) {
    for (std::size_t i = 0; i < slot_count_; ++i) slots_.push_back(std::make_unique<Slot>());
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
      collect_stored();
      if (failure_) continue;
      fill();
      if (failure_) continue;
      if (!working() && next_ >= segments_.size()) return {};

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
        std::string name = segment_file_name(pos);
        if (already_stored(folder_, name)) {
          shared_.parts_done.fetch_add(1);
          continue;
        }
        s.busy = true;
        s.position = pos;
        s.segment = &segments_[pos];
        s.name = std::move(name);
        s.attempt = 0;
        start_attempt(s);
        break;
      }
      if (failure_) return;
    }
  }

  void start_attempt(Slot& s) {
    s.client = (s.position + s.attempt) % shared_.clients.size();
    const auto& key = s.segment->key;
    if (!key || key->method != "AES-128") return start_fetch(s);
    if (!key->uri) return attempt_failed(s, Error("AES-128 key without URI"));
    const std::string uri = key->uri->to_string();
    {
      std::lock_guard lock(shared_.keys_lock);
      auto it = shared_.keys.find(uri);
      if (it != shared_.keys.end()) {
        s.key = it->second;
        return start_fetch(s);
      }
    }
    // One request per key: the segments that need it while it comes wait for that one answer.
    auto [owner, first] = key_fetchers_.try_emplace(uri, &s);
    if (!first && owner->second != &s) {
      s.phase = Slot::Phase::KeyWait;
      return;
    }
    s.phase = Slot::Phase::Key;
    start_transfer(s, shared_.clients[0], *key->uri, std::nullopt, FetchKind::Key);
  }

  // The segment's own request, its bytes going to its temporary file as they come.
  void start_fetch(Slot& s) {
    s.phase = Slot::Phase::Fetch;
    std::optional<Aes128CbcDecryptor> decryptor;
    if (const auto& k = s.segment->key; k && k->method == "AES-128") {
      auto d = Aes128CbcDecryptor::start(s.key, k->iv ? *k->iv : sequence_iv(s.segment->sequence));
      if (!d) return attempt_failed(s, std::move(d.error()));
      decryptor = std::move(*d);
    }
    if (auto st = s.sink.open(folder_, segment_temp_name(s.position), std::move(decryptor), shared_.files); !st) {
      if (!failure_) failure_ = std::move(st.error());
      return;
    }
    start_transfer(s, shared_.clients[s.client], s.segment->uri, s.segment->byte_range, FetchKind::Segment);
    s.x.sink = &s.sink;
    // Every body byte received counts for its network as it comes, also of an attempt that fails.
    s.x.counted = &shared_.client_bytes[s.client];
    s.x.budget = s.client < shared_.budgets.size() ? shared_.budgets[s.client].get() : nullptr;
    s.x.over_budget = &shared_.over_budget;
  }

  void start_transfer(Slot& s, const HttpClient& client, const Url& url, const std::optional<ByteRange>& range,
                      FetchKind kind) {
    if (!s.easy) {
      failure_ = Error("could not create an HTTP request");
      return;
    }
    curl_easy_reset(s.easy.get());
    if (auto st = prepare(s.easy.get(), s.x, client, url, range, kind); !st) {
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
    if (s.phase == Slot::Phase::Fetch) {
      if (s.x.sink_error) return disk_failed(s, std::move(*s.x.sink_error));
      if (auto st = outcome(s.easy.get(), s.x, rc); !st) {
        // A body past the cap would be as large at every attempt: the stream fails at once.
        if (s.x.too_large) {
          s.sink.discard();
          if (!failure_)
            failure_ = segment_failed(std::move(st.error()), s.segment->uri);
          return;
        }
        return attempt_failed(s, std::move(st.error()));
      }
      if (auto st = s.sink.finish(); !st) {
        if (s.sink.disk_failed()) return disk_failed(s, std::move(st.error()));
        return attempt_failed(s, std::move(st.error()));
      }
      if (!told_validators_ && shared_.on_validators && !s.x.validators.empty()) {
        told_validators_ = true;
        shared_.on_validators(*s.segment, s.x.validators);
      }
      finish(s);
    } else if (s.phase == Slot::Phase::Key) {
      if (auto st = outcome(s.easy.get(), s.x, rc); !st)
        return attempt_failed(s, in_phase(s, std::move(st.error())));
      std::string key = std::move(s.x.body);
      // Only a key of the one length AES-128 takes is kept: an error page served in its place
      // would otherwise fail every later segment that uses it, each retry included.
      if (key.size() != 16)
        return attempt_failed(s, Error(fmt::format("invalid AES key length {}", key.size())));
      const std::string uri = s.segment->key->uri->to_string();
      {
        std::lock_guard lock(shared_.keys_lock);
        shared_.keys[uri] = key;
      }
      key_fetchers_.erase(uri);
      for (auto& sp : slots_) {
        Slot& other = *sp;
        if (other.busy && other.phase == Slot::Phase::KeyWait &&
            other.segment->key->uri->to_string() == uri) {
          other.key = key;
          start_fetch(other);
        }
      }
      s.key = std::move(key);
      start_fetch(s);
    }
  }

  // The file of a segment failed: another attempt would meet the same disk.
  void disk_failed(Slot& s, Error e) {
    s.sink.discard();
    if (!failure_) failure_ = std::move(e);
  }

  void finish(Slot& s) {
    auto wait = shared_.limiter->reserve(s.sink.written());
    if (wait > Clock::duration::zero()) {
      s.phase = Slot::Phase::Limit;
      s.wake = Clock::now() + wait;
      return;
    }
    store(s);
  }

  // Hands the written file to the storer and frees the slot for the next segment; while too many
  // stores wait for the disk, the slot waits instead.
  void store(Slot& s) {
    if (storer_.pending() >= kPendingStores) {
      s.phase = Slot::Phase::Store;  // taken up again when a store ends
      return;
    }
    const std::uint64_t bytes = s.sink.written();
    std::string tmp = s.sink.tmp();
    storer_.put(s.sink.release(), folder_.fd(), std::move(tmp), s.name, folder_.path() / s.name, bytes);
    s.busy = false;
  }

  void collect_stored() {
    for (auto& stored : storer_.take_ended()) {
      if (!stored.result) {
        if (!failure_) failure_ = std::move(stored.result.error());
        continue;
      }
      shared_.bytes_done.fetch_add(stored.bytes);
      shared_.parts_done.fetch_add(1);
    }
    for (auto& sp : slots_) {
      if (failure_) return;
      if (sp->busy && sp->phase == Slot::Phase::Store) store(*sp);
    }
  }

  // A segment is in flight or its store has not ended yet.
  bool working() const {
    return storer_.pending() > 0 || std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->busy; });
  }

  void attempt_failed(Slot& s, Error e) {
    remove(s);
    s.sink.discard();
    // A handle whose transfer failed may refuse the next set-up (after a refused redirect libcurl
    // will not take a new receive buffer size on it): the next attempt gets a fresh one.
    s.easy.reset(curl_easy_init());
    ++s.attempt;
    if (s.attempt <= shared_.retries) {
      s.phase = Slot::Phase::Backoff;
      s.wake = Clock::now() + hls_backoff(s.attempt, shared_.timing);
      return;
    }
    failure_ = segment_failed(std::move(e), s.segment->uri);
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
            attempt_failed(s, in_phase(s, s.x.timed_out(shared_.timing)));
          }
          break;
        case Slot::Phase::KeyWait:
        case Slot::Phase::Store:
          break;
      }
    }
  }

  int poll_timeout_ms() const {
    auto now = Clock::now();
    auto until = now + std::chrono::seconds(1);  // an ended store wakes the poll itself
    for (const auto& sp : slots_) {
      const Slot& s = *sp;
      if (!s.busy) {
        if (next_ < segments_.size()) return 0;
        continue;
      }
      if (s.phase == Slot::Phase::Backoff || s.phase == Slot::Phase::Limit)
        until = std::min(until, s.wake);
      else if (s.phase == Slot::Phase::Fetch || s.phase == Slot::Phase::Key)
        until = std::min(until, s.x.deadline(shared_.timing));
    }
    if (!working() || until <= now) return 0;  // done, or something to do at once
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
  }

  const std::vector<HlsSegment>& segments_;
  HeldFolder folder_;
  HlsShared& shared_;
  const CancellationToken& cancel_;
  CURLM* multi_;
  const std::size_t slot_count_;
  SegmentStorer storer_;  // its threads wake only the job's multi handle, which outlives the queue
  std::vector<std::unique_ptr<Slot>> slots_;
  std::size_t next_ = 0;
  std::optional<Error> failure_;
  std::map<std::string, Slot*> key_fetchers_;  // key URL → the slot whose request fetches it
  bool told_validators_ = false;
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
  return Error(fmt::format("server returned {} for {}", status_text(code), text_without_user_info(url)));
}

std::uint64_t undeclared_body_cap(FetchKind kind) {
  switch (kind) {
    case FetchKind::Playlist:
      return 16ULL << 20;
    case FetchKind::Key:
      return 1ULL << 20;
    case FetchKind::Segment:
      break;
  }
  return 256ULL << 20;
}

namespace {

// One request on a handle of its own; with `head_only`, a HEAD request.
Result<FetchedBody> fetch_one(const HttpClient& client, const Url& url, const std::optional<ByteRange>& range,
                              FetchKind kind, const HlsTiming& timing, const CancellationToken* cancel,
                              bool head_only) {
  CurlEasy easy(curl_easy_init());
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("could not create an HTTP request");
  Exchange x;
  if (auto st = prepare(easy.get(), x, client, url, range, kind); !st) return fail(st.error());
  if (head_only) curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
  if (CURLMcode mc = curl_multi_add_handle(multi.get(), easy.get()); mc != CURLM_OK)
    return fail(curl_multi_strerror(mc));
  struct Removal {
    CURLM* m;
    CURL* e;
    ~Removal() { curl_multi_remove_handle(m, e); }
  } removal{multi.get(), easy.get()};
  // A pause wakes the wait at once, whatever the server does meanwhile.
  std::optional<CancelCallbackGuard> wake;
  if (cancel) wake.emplace(*cancel, [m = multi.get()] { curl_multi_wakeup(m); });

  CURLcode rc = CURLE_OK;
  for (;;) {
    if (cancel && cancel->is_cancelled()) return fail(Cancelled());
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    CURLMsg* msg = nullptr;
    while ((msg = curl_multi_info_read(multi.get(), &left)) && msg->msg != CURLMSG_DONE) {
    }
    if (msg) {
      rc = msg->data.result;
      break;
    }
    auto now = Clock::now();
    auto deadline = x.deadline(timing);
    if (now >= deadline) return fail(x.timed_out(timing));
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(deadline - now, std::chrono::seconds(1)));
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  if (auto st = outcome(easy.get(), x, rc); !st) return fail(st.error());
  FetchedBody out;
  out.body = std::move(x.body);
  char* eff = nullptr;
  curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &eff);
  out.final_url = eff ? eff : url.to_string();
  out.content_type = std::move(x.content_type);
  out.validators = std::move(x.validators);
  return out;
}

}  // namespace

bool other_version(const Validators& before, const Validators& now) {
  if (before.etag && now.etag) return *before.etag != *now.etag;
  if (before.last_modified && now.last_modified) return *before.last_modified != *now.last_modified;
  return false;
}

Result<FetchedBody> fetch_url(const HttpClient& client, const Url& url, const std::optional<ByteRange>& range,
                              FetchKind kind, const HlsTiming& timing, const CancellationToken* cancel) {
  return fetch_one(client, url, range, kind, timing, cancel, false);
}

Result<Validators> fetch_validators(const HttpClient& client, const Url& url, const HlsTiming& timing,
                                    const CancellationToken* cancel) {
  auto r = fetch_one(client, url, std::nullopt, FetchKind::Segment, timing, cancel, true);
  if (!r) return fail(std::move(r.error()));
  return std::move(r->validators);
}

Result<std::string> fetch_bytes(const HttpClient& client, const Url& url, const std::optional<ByteRange>& range,
                                const HlsTiming& timing, const CancellationToken* cancel) {
  auto r = fetch_url(client, url, range, FetchKind::Segment, timing, cancel);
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

Status run_segment_queue(const std::vector<HlsSegment>& segments, const HeldFolder& folder, HlsShared& shared,
                         const CancellationToken& cancel, std::uint64_t limit) {
  if (!shared.multi) return fail("could not create an HTTP request");
  if (shared.clients.empty()) return fail("no HTTP client for the download");
  SegmentQueue q(segments, folder, shared, cancel, limit);
  return q.run();
}

Result<MadeHandle> download_rendition(const std::vector<HlsSegment>& segments, HlsShared& shared,
                                      const HeldFolder& work, const std::string& folder_name,
                                      const std::string& output_name, const CancellationToken& cancel,
                                      std::uint64_t connections) {
  // A range no request can ask for fails the rendition before anything is fetched, not after
  // every retry of its segment.
  for (const auto& seg : segments) {
    if (seg.byte_range && !byte_range_last(*seg.byte_range))
      return fail(segment_failed(invalid_range(*seg.byte_range), seg.uri));
    if (seg.init && seg.init->byte_range && !byte_range_last(*seg.init->byte_range))
      return fail(invalid_range(*seg.init->byte_range).context("init segment"));
  }
  if (::mkdirat(work.fd(), folder_name.c_str(), 0755) != 0 && errno != EEXIST)
    return fail(file_error("create", work.path() / folder_name, errno));
  auto folder = work.sub(folder_name);  // a link put at its name is refused, never followed
  if (!folder) return fail(std::move(folder.error()));
  if (auto st = run_segment_queue(segments, *folder, shared, cancel, std::max<std::uint64_t>(connections, 1)); !st)
    return fail(std::move(st.error()));

  auto made = fresh_file(work, output_name, shared.files);
  if (!made) return fail(std::move(made.error()));
  const fs::path& output = made->path;
  UniqueFd out = std::move(made->fd);

  std::optional<InitSection> last_init;
  std::vector<char> buf(1 << 20);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const HlsSegment& seg = segments[i];
    if (seg.init && (!last_init || !(*last_init == *seg.init))) {
      auto bytes = fetch_bytes(shared.clients[0], seg.init->uri, seg.init->byte_range, shared.timing, &cancel);
      if (!bytes) return fail(std::move(bytes.error()).context("init segment"));
      if (auto w = write_all(out.get(), {bytes->data(), bytes->size()}); !w)
        return fail(std::move(w.error()).context(fmt::format("could not write {}", output.string())));
      last_init = *seg.init;
    }
    const std::string name = segment_file_name(i);
    const fs::path path = folder->path() / name;
    const UniqueFd in(::openat(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return fail(file_error("open", path, errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(file_error("open", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(file_error("open", path, EINVAL));
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(file_error("read", path, errno));
      }
      if (n == 0) break;
      if (auto w = write_all(out.get(), {buf.data(), static_cast<std::size_t>(n)}); !w)
        return fail(std::move(w.error()).context(fmt::format("could not write {}", output.string())));
    }
  }
  if (::close(out.release()) != 0) return fail(file_error("write", output, errno));
  // Open again for what reads it next, and only while it is still the file written here.
  auto again = open_made_in(work, output_name, made->id);
  if (!again) return fail(std::move(again.error()));
  if (!*again) return fail(fmt::format("could not open {}: it was replaced", output.string()));
  return std::move(**again);
}

}  // namespace kolv::core
