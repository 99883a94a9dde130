/*
 * Builds the default engine options and the status channel of a job, and gives the writes a job
 * makes to that channel. Each publish function changes its own few fields of the shared JobStatus
 * inside one update call and leaves the others at their last value, so a reader sees related
 * fields change together. The callbacks capture arguments by reference, so update has to run them
 * before it returns.
 */
#include "core/job.hpp"

namespace kolv::core {

// A plain EngineOptions has an empty user agent; the other defaults, such as 8 connections, come
// from the member initialisers.
EngineOptions default_engine_options() {
  EngineOptions o;
  o.user_agent = kDefaultUserAgent;
  return o;
}

const char* job_stage_name(JobStage s) {
  switch (s) {
    case JobStage::Probing: return "Probing";
    case JobStage::Downloading: return "Downloading";
    case JobStage::Merging: return "Merging";
    case JobStage::Converting: return "Converting";
    case JobStage::Done: return "Done";
  }
  // Reached only by a value outside the enum, for instance one cast from an integer.
  return "Probing";
}

// The channel starts from a default JobStatus: stage Probing, zero counters, no size and no note.
std::pair<JobStatusSender, JobStatusReceiver> make_job_status_channel() { return make_watch(JobStatus{}); }

void publish_stage_probing(JobStatusSender& tx) { publish_stage_only(tx, JobStage::Probing); }
void publish_stage_converting(JobStatusSender& tx) { publish_stage_only(tx, JobStage::Converting); }

void publish_stage_only(JobStatusSender& tx, JobStage stage) {
  tx.update([&](JobStatus& s) { s.stage = stage; });
}

// Speed, connections and note keep their last values here; a caller that wants them reset does so
// itself.
void publish_stage_done(JobStatusSender& tx, std::uint64_t parts_done) {
  tx.update([&](JobStatus& s) {
    s.stage = JobStage::Done;
    s.parts_done = parts_done;
  });
}

void publish_http_start(JobStatusSender& tx, std::string file_name, std::optional<std::uint64_t> size) {
  tx.update([&](JobStatus& s) {
    // Copied before the move on the next line, which leaves file_name unspecified.
    s.claimed_name = file_name;
    s.file_name = std::move(file_name);
    s.size = size;
    s.stage = JobStage::Downloading;
  });
}

// An empty size overwrites one published earlier, so the size then reads as unknown.
void publish_single_stream_start(JobStatusSender& tx, std::optional<std::uint64_t> size) {
  tx.update([&](JobStatus& s) {
    s.size = size;
    s.connections = 1;
  });
}

void publish_http_progress(JobStatusSender& tx, std::vector<std::pair<std::string, std::uint64_t>> networks,
                           std::uint64_t downloaded, double speed, std::uint64_t connections,
                           std::vector<SegmentProgress> segments) {
  tx.update([&](JobStatus& s) {
    s.networks = std::move(networks);
    s.downloaded = downloaded;
    s.speed = speed;
    s.connections = connections;
    s.segments = std::move(segments);
  });
}

void publish_network_usage(JobStatusSender& tx, std::vector<std::pair<std::string, std::uint64_t>> networks) {
  publish_hls_parts(tx, std::move(networks));
}

void publish_downloaded(JobStatusSender& tx, std::uint64_t downloaded) {
  tx.update([&](JobStatus& s) { s.downloaded = downloaded; });
}

void publish_hls_parts(JobStatusSender& tx, std::vector<std::pair<std::string, std::uint64_t>> networks) {
  tx.update([&](JobStatus& s) { s.networks = std::move(networks); });
}

void clear_job_note(JobStatusSender& tx) {
  tx.update([](JobStatus& s) { s.note.reset(); });
}

void publish_torrent_probing(JobStatusSender& tx, std::string file_name) {
  tx.update([&](JobStatus& s) {
    s.stage = JobStage::Probing;
    s.file_name = std::move(file_name);
  });
}

void publish_torrent_start(JobStatusSender& tx, std::string file_name, std::uint64_t size, std::uint64_t parts_total) {
  tx.update([&](JobStatus& s) {
    s.file_name = std::move(file_name);
    s.size = size;
    s.parts_total = parts_total;
    s.stage = JobStage::Downloading;
  });
}

// The note is replaced on each call: passing none clears an earlier "no_peers". Peers are reported
// through the connections field.
void publish_torrent_progress(JobStatusSender& tx, std::uint64_t downloaded, std::uint64_t total, double speed,
                              std::uint64_t peers, std::uint64_t parts_done, std::optional<std::string> note) {
  tx.update([&](JobStatus& s) {
    s.downloaded = downloaded;
    s.size = total;
    s.speed = speed;
    s.connections = peers;
    s.parts_done = parts_done;
    s.note = std::move(note);
  });
}

// There is one note slot, so this replaces whatever note stood there.
void publish_no_peers_note(JobStatusSender& tx) {
  tx.update([](JobStatus& s) { s.note = "no_peers"; });
}

void publish_waiting_same_torrent_note(JobStatusSender& tx) {
  tx.update([](JobStatus& s) { s.note = "waiting_same_torrent"; });
}

void publish_installing_tools_note(JobStatusSender& tx) {
  tx.update([](JobStatus& s) { s.note = "installing_tools"; });
}

}  // namespace kolv::core
