#pragma once
// What a job is handed (options, token, status channel) and what it reports.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/watch.hpp"
#include "core/byte_budget.hpp"

namespace kolv::core {

class OwnedFiles;

struct QualityChoice {
  enum class Kind { Best, Worst, MaxHeight };
  Kind kind = Kind::Best;
  std::uint32_t max_height = 0;  // meaningful for MaxHeight only

  static QualityChoice best() { return {}; }
  static QualityChoice worst() { return {Kind::Worst, 0}; }
  static QualityChoice at_most(std::uint32_t h) { return {Kind::MaxHeight, h}; }
  bool operator==(const QualityChoice&) const = default;
};

struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

struct EngineOptions {
  std::optional<std::uint64_t> speed_limit;  // bytes per second; none or 0 = unlimited
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
  std::vector<std::string> local_addresses;  // IPv4 or IPv6 text
  // The adapter (interface name) of each local address, same order; a client whose entry is
  // missing or empty binds by its address alone.
  std::vector<std::string> local_interfaces;
  // The monthly allowance of each client's network, in the order of the clients (the local
  // addresses, or the one unbound client); a missing or null entry is a network without a cap. A
  // download whose client goes past its allowance stops as if paused.
  std::vector<std::shared_ptr<ByteBudget>> budgets;
  std::vector<SocketAddress> peers;
  std::optional<std::string> proxy;
  std::optional<std::string> subtitle_langs;
  std::optional<std::filesystem::path> cookies_file;
  std::optional<std::vector<std::uint64_t>> files;
  // The download's record of what it made (core/owned.hpp); null for a job run without a list,
  // which then keeps a record of its own for the run.
  std::shared_ptr<OwnedFiles> owned;
  // Told, once, why a finished torrent stopped seeding on an error (e.g. a file of it no longer
  // the download's). Called from the seeding thread, which outlives the job; may be empty.
  std::function<void(const std::string&)> seeding_stopped;
  QualityChoice quality;
  std::uint64_t connections = 8;
  std::uint64_t min_segment_size = 1'048'576;
  std::uint32_t retries = 10;
  bool convert_to_mp4 = true;
  bool keep_ts = false;
  bool audio_only = false;
  bool thumb_file = false;
  bool thumb_embed = false;
  bool force_site = false;
};

inline constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 Safari/537.36";

EngineOptions default_engine_options();

enum class JobStage { Probing = 0, Downloading = 1, Merging = 2, Converting = 3, Done = 4 };
const char* job_stage_name(JobStage s);

struct SegmentProgress {
  std::uint64_t start = 0;    // range start
  std::uint64_t end = 0;      // exclusive end
  std::uint64_t written = 0;  // absolute offset written up to
  bool operator==(const SegmentProgress&) const = default;
};

struct JobStatus {
  JobStage stage = JobStage::Probing;
  std::string file_name;
  // The name an HTTP download holds its part file under (the asked name, or the next free one when
  // another download has that): the download's record names it from then on, so a later run resumes
  // those files and a removal deletes those and no other download's.
  std::optional<std::string> claimed_name;
  std::optional<std::uint64_t> size;
  std::uint64_t downloaded = 0;
  double speed = 0.0;
  std::uint64_t connections = 0;
  std::uint64_t parts_done = 0;
  std::uint64_t parts_total = 0;
  std::vector<SegmentProgress> segments;
  std::vector<std::pair<std::string, std::uint64_t>> networks;
  std::optional<std::string> note;
};

using JobStatusSender = WatchSender<JobStatus>;
using JobStatusReceiver = WatchReceiver<JobStatus>;
std::pair<JobStatusSender, JobStatusReceiver> make_job_status_channel();

// The publish operations: each changes only the named fields, in one update.
void publish_stage_probing(JobStatusSender& tx);
void publish_stage_converting(JobStatusSender& tx);
void publish_stage_done(JobStatusSender& tx, std::uint64_t parts_done);
void publish_stage_only(JobStatusSender& tx, JobStage stage);
void publish_http_start(JobStatusSender& tx, std::string file_name, std::optional<std::uint64_t> size);
void publish_single_stream_start(JobStatusSender& tx, std::optional<std::uint64_t> size);
void publish_http_progress(JobStatusSender& tx, std::vector<std::pair<std::string, std::uint64_t>> networks,
                           std::uint64_t downloaded, double speed, std::uint64_t connections,
                           std::vector<SegmentProgress> segments);
void publish_network_usage(JobStatusSender& tx, std::vector<std::pair<std::string, std::uint64_t>> networks);
void publish_downloaded(JobStatusSender& tx, std::uint64_t downloaded);
void publish_hls_parts(JobStatusSender& tx, std::vector<std::pair<std::string, std::uint64_t>> networks);
void clear_job_note(JobStatusSender& tx);
void publish_torrent_probing(JobStatusSender& tx, std::string file_name);
void publish_torrent_start(JobStatusSender& tx, std::string file_name, std::uint64_t size, std::uint64_t parts_total);
void publish_torrent_progress(JobStatusSender& tx, std::uint64_t downloaded, std::uint64_t total, double speed,
                              std::uint64_t peers, std::uint64_t parts_done, std::optional<std::string> note);
void publish_no_peers_note(JobStatusSender& tx);
// The job waits for another job of the same torrent to end.
void publish_waiting_same_torrent_note(JobStatusSender& tx);
void publish_installing_tools_note(JobStatusSender& tx);

struct ProbeInfo {
  std::optional<std::uint64_t> size;
  std::string final_url;
  std::string file_name = "download";
  std::optional<std::string> content_type;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool resumable = false;
};

inline constexpr const char* kCancelledText = "download paused/cancelled - progress saved, run again to resume";

// The error a job ends with when its token fired.
inline Error Cancelled() { return Error(kCancelledText, ErrorKind::Cancelled); }
// True for Cancelled beneath any number of context layers; decided by kind, never by text.
inline bool is_cancelled_error(const Error& e) { return e.kind() == ErrorKind::Cancelled; }

}  // namespace kolv::core
