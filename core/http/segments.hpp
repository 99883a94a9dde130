#pragma once
// Segment planning, claiming and the range workers of a segmented download. Workers are small
// state machines driven by the engine's loop over one libcurl multi handle: they start requests,
// consume body chunks from libcurl's callbacks, and wait out back-offs and speed-limit debts as
// deadlines the loop sleeps towards.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "common/error.hpp"
#include "core/http/client.hpp"
#include "core/job.hpp"
#include "core/http/limiter.hpp"
#include "core/http/response_head.hpp"

namespace kolv::core {

struct Segment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;      // exclusive; only ever lowered, by a split
  std::uint64_t next = 0;     // reservation cursor: bytes below it are written or being written
  std::uint64_t written = 0;  // absolute offset confirmed written
  bool active = false;        // a worker holds it
  bool operator==(const Segment&) const = default;
};

// What the engine shares with its workers.
struct TransferState {
  TransferState(std::size_t clients, std::vector<Segment> segs, std::uint64_t done,
                std::shared_ptr<Limiter> lim);

  std::vector<std::uint64_t> client_bytes_snapshot() const;
  std::vector<SegmentProgress> segments_snapshot();

  std::unique_ptr<std::atomic<std::uint64_t>[]> client_bytes;
  std::size_t client_count = 0;
  std::mutex lock;  // guards `segments`; never held across I/O or a wait
  std::vector<Segment> segments;
  std::atomic<std::uint64_t> total{0};
  std::shared_ptr<Limiter> limiter;
  std::atomic<std::uint64_t> active_workers{0};
  // A client's network went past its monthly allowance: no worker takes another byte.
  std::atomic<bool> over_budget{false};
  // An answer came from another version of the file than the probe's: the download ends.
  std::atomic<bool> file_changed{false};
  // Writing to the part file failed (a full disk, a file-size limit): another attempt would only
  // write the same bytes to the same file again, so the download ends with the first such error.
  std::atomic<bool> write_failed{false};
  void keep_write_error(Error e);
  Error write_error();

 private:
  std::optional<Error> write_error_;  // guarded by `lock`
};

// "the file changed on the server while it was downloaded".
Error file_changed_error();

// The initial plan: min(connections, size / max(min_segment_size, 1), 64) equal segments (at
// least one; exactly one for connections 0), the last taking the remainder.
std::vector<Segment> plan_segments(std::uint64_t size, std::uint64_t connections,
                                   std::uint64_t min_segment_size);

// Hands out the first idle unfinished segment; else splits the active segment with the most bytes
// left (the later one on a tie) at the middle of what is left, when at least
// 2 * max(min_segment_size, 65536) is left. The returned segment is marked active.
std::optional<std::size_t> claim_segment(TransferState& state, std::uint64_t min_segment_size);

// One range worker. Claims segments until none is left, fetching each with "bytes=written-(end-1)"
// and accepting only a 206 that is exactly the asked range of the file the probe saw: its
// Content-Range starts at the requested byte and names the probe's size as total, its length
// matches that range, it carries no Content-Encoding, and its ETag (when both sides have one)
// equals the probe's, as does its Last-Modified when the probe has no strong ETag. Received bytes are gathered and written in large pieces.
class RangeWorker {
 public:
  using Clock = std::chrono::steady_clock;

  struct Setup {
    EngineOptions options;
    std::string url;
    std::filesystem::path part_file;  // for messages: the worker writes through part_fd
    int part_fd = -1;
    const HttpClient* client = nullptr;
    std::size_t client_index = 0;
    std::shared_ptr<TransferState> state;
    HttpTiming timing;
    long buffer_size = HttpClient::kDefaultBufferSize;
    // What the probe saw; a ranged answer of another file is refused.
    std::optional<std::uint64_t> file_size;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    // Bytes gathered before one write to the part file.
    std::size_t gather_size = kDefaultGatherSize;
    // The kernel's receive buffer per connection (SO_RCVBUF); 0 leaves the system's choice.
    int receive_buffer = 0;
  };

  static constexpr std::size_t kDefaultGatherSize = 512 * 1024;

  RangeWorker(Setup setup, CURLM* multi);
  ~RangeWorker();
  RangeWorker(const RangeWorker&) = delete;
  RangeWorker& operator=(const RangeWorker&) = delete;

  // Takes its own descriptor of the part file and claims the first segment.
  void start(Clock::time_point now);
  // The loop's report that this worker's transfer ended with `rc`.
  void on_transfer_done(CURLcode rc, Clock::time_point now);
  // Back-off ends, speed-limit pauses, chunk deadlines.
  void on_time(Clock::time_point now);
  // The earliest instant on_time has something to do, if any.
  std::optional<Clock::time_point> next_wakeup() const;
  // Stops at once: the transfer is dropped, the segment released, the worker ends with Cancelled.
  void cancel();
  // Writes the gathered bytes out and confirms them, so a snapshot of the segments counts them.
  void flush_gathered();

  bool finished() const { return state_ == State::Finished; }
  const Status& result() const { return result_; }
  CURL* handle() const { return easy_; }
  bool holds_segment() const { return segment_.has_value(); }

 private:
  enum class State { Idle, Running, Backoff, Finished };

  static std::size_t write_cb(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept;
  static std::size_t header_cb(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept;
  static int prereq_cb(void* self, char*, char*, int, int) noexcept;
  std::size_t on_body(const char* data, std::size_t len);
  std::optional<Error> check_answer();
  // The answer's ETag differs from the probe's, or (without a strong ETag) its Last-Modified does.
  bool names_another_version() const;
  std::optional<Error> write_gathered();

  void claim_next(Clock::time_point now);
  void begin_attempt(Clock::time_point now);
  Status prepare_handle();
  void drop_transfer();
  void after_attempt(std::optional<Error> err, bool connect_failure, Clock::time_point now);
  void back_off_or(Error err, Clock::time_point now);
  void release(std::optional<Error> err, Clock::time_point now);
  void finish(Status s);

  Setup s_;
  CURLM* multi_;
  int fd_ = -1;
  State state_ = State::Idle;
  Status result_;
  std::optional<std::size_t> segment_;
  std::uint32_t attempts_ = 0;
  Clock::time_point backoff_until_{};
  // Kept across attempts (reset in between), so its receive buffer is allocated once.
  CurlEasy handle_;
  // The handle while it runs in the multi handle; null between attempts.
  CURL* easy_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::shared_ptr<curl_slist> headers_;  // the client's headers plus If-Range
  std::string range_;
  std::uint64_t requested_from_ = 0;
  std::uint64_t requested_to_ = 0;  // inclusive
  std::uint64_t range_end_ = 0;     // end (exclusive) of the range the accepted answer names
  ResponseHead head_;
  bool answer_checked_ = false;
  bool file_changed_ = false;           // the attempt's answer is of another version of the file
  bool write_failed_ = false;           // the attempt could not write to the part file
  bool stopped_ = false;                // the transfer was ended by us on purpose
  std::optional<Error> attempt_error_;  // an error found inside a callback
  Clock::time_point deadline_{};        // next chunk due by then
  Clock::time_point resume_at_{};       // speed-limit debt paid by then
  bool paused_ = false;
  // Reserved bytes not yet written: they belong at gather_at_ onwards of the held segment.
  std::vector<char> gather_;
  std::uint64_t gather_at_ = 0;
};

// The start byte of a Content-Range value ("bytes 100-199/1000" gives 100); none when unreadable.
std::optional<std::uint64_t> content_range_start(std::string_view value);

}  // namespace kolv::core
