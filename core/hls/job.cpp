#include "core/hls/job.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <fmt/core.h>

#include "common/json.hpp"
#include "core/hls/ffmpeg.hpp"
#include "core/hls/resolve.hpp"
#include "core/hls/work_folder.hpp"
#include "core/http/engine.hpp"
#include "core/http/part_file.hpp"
#include "core/util.hpp"

namespace kolv::core {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Stops the reporting thread when the segment phase ends, however it ends.
class ReporterThread {
 public:
  ReporterThread(const HlsShared& shared, JobStatusSender* status)
      : thread_([this, &shared, status] { report_hls_progress(shared, status, stop_); }) {}
  ~ReporterThread() {
    stop_.cancel();
    thread_.join();
  }
  ReporterThread(const ReporterThread&) = delete;
  ReporterThread& operator=(const ReporterThread&) = delete;

 private:
  CancellationToken stop_;
  std::thread thread_;
};

// The name from the link's last path segment; none when that segment is empty ("/videos/").
std::optional<std::string> last_segment_name(const Url& url) {
  auto segments = url.path_segments();
  if (!segments || segments->empty() || segments->back().empty()) return std::nullopt;
  return file_name_from_url(url);
}

std::function<void(const fs::path&)>& before_move_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

void before_move(const fs::path& name) {
  if (const auto& hook = before_move_hook()) hook(name);
}

// The segment whose version stands for the stream's: the first of its video segments whose answer
// carried validators, recorded with them. Kept with the download's record.
constexpr const char* kStreamSampleKey = "hls-sample";

std::string stream_sample_text(const Url& uri, const Validators& v) {
  ordered_json j;
  j["url"] = uri.to_string();
  j["etag"] = v.etag ? ordered_json(*v.etag) : ordered_json(nullptr);
  j["last_modified"] = v.last_modified ? ordered_json(*v.last_modified) : ordered_json(nullptr);
  return dump_json(j);
}

// Whether the server now names another version of the stream's recorded sample: the stream was
// replaced at its address since the segments were stored, as a file is when its ETag changes. An
// answer that cannot be had, or that carries no validators, tells nothing.
bool stream_replaced(OwnedFiles& files, const HttpClient& client, const HlsTiming& timing,
                     const CancellationToken& cancel) {
  auto text = files.value(kStreamSampleKey);
  if (!text || !*text) return false;
  auto j = parse_json(**text);
  if (!j || !j->is_object()) return false;
  auto field = [&](const char* name) -> std::optional<std::string> {
    auto it = j->find(name);
    if (it == j->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto url = field("url");
  auto address = url ? Url::parse(*url) : fail("no address");
  if (!address) return false;
  auto now = fetch_validators(client, *address, timing, &cancel);
  return now && other_version(Validators{field("etag"), field("last_modified")}, *now);
}

}  // namespace

void set_hls_before_move_hook(std::function<void(const std::filesystem::path&)> hook) {
  before_move_hook() = std::move(hook);
}

namespace {

// Outside text as an MP4's name: never a hidden file, never a name that climbs ("../../x.mp4" keeps
// "x.mp4"), "video.mp4" when nothing is left.
std::string visible_mp4_name(std::string_view name) {
  const std::string visible = visible_file_name(name);
  if (visible.empty()) return "video.mp4";
  return sanitized_or(with_extension(visible, "mp4"), "video.mp4");
}

}  // namespace

std::string hls_base_name(const std::optional<std::string>& file_name, const Url& stream) {
  std::string name;
  if (file_name) {
    name = *file_name;
  } else if (auto from_url = last_segment_name(stream)) {
    name = *from_url;
  } else {
    name = "video.mp4";
  }
  return visible_mp4_name(name);
}

std::string hls_stream_extension(const std::vector<HlsSegment>& segments) {
  for (const auto& s : segments) {
    if (s.init) return "mp4";
  }
  return "ts";
}

void publish_hls_start(JobStatusSender& tx, std::string base_name, std::uint64_t parts_total,
                       const EngineOptions& options) {
  tx.update([&](JobStatus& s) {
    s.file_name = std::move(base_name);
    s.stage = JobStage::Downloading;
    s.parts_total = parts_total;
    s.connections = options.connections;
  });
}

void publish_hls_progress(JobStatusSender& tx, std::vector<std::pair<std::string, std::uint64_t>> networks,
                          std::uint64_t bytes, std::uint64_t parts_done, Clock::time_point start) {
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  tx.update([&](JobStatus& s) {
    s.networks = std::move(networks);
    s.downloaded = bytes;
    s.parts_done = parts_done;
    s.speed = static_cast<double>(bytes) / std::max(seconds, 0.001);
  });
}

void report_hls_progress(const HlsShared& shared, JobStatusSender* status, const CancellationToken& stop) {
  const auto start = Clock::now();
  while (!stop.wait_for(shared.timing.progress_interval)) {
    if (status) publish_hls_progress(*status, shared.network_list(), shared.bytes_done.load(), shared.parts_done.load(), start);
  }
}

namespace {

// The renditions a stream resolved to: the video's media playlist, and the separate audio's.
struct Renditions {
  ResolvedStream video;
  std::optional<ResolvedStream> audio;
};

Result<Renditions> resolve_renditions(const EngineOptions& options, const HttpClient& client, const Url& stream,
                                      const CancellationToken& cancel, const HlsTiming& timing) {
  auto video = resolve_playlist(options.quality, client, stream, &cancel, timing);
  if (!video) return fail(video.error());
  Renditions r{std::move(*video), std::nullopt};
  if (r.video.audio) {
    // The audio's records share the stream's room with the video's.
    const std::uint64_t used = segment_records_size(r.video.segments);
    auto a = resolve_playlist(options.quality, client, *r.video.audio, &cancel, timing,
                              used < kStreamRecordsLimit ? kStreamRecordsLimit - used : 0);
    if (!a) return fail(a.error());
    r.audio = std::move(*a);
  }
  return r;
}

// The joined renditions in the work folder, open.
struct Joined {
  MadeHandle video;
  std::optional<MadeHandle> audio;
};

// Stores both renditions' segments in the work folder and joins each, reporting progress meanwhile.
// The stream's sample is recorded from the video's segments when the record holds none.
Result<Joined> fetch_renditions(const Renditions& r, std::vector<HttpClient> clients, OwnedFiles& files,
                                const WorkFolder& work, const EngineOptions& options, const CancellationToken& cancel,
                                JobStatusSender* status, const HlsTiming& timing) {
  std::vector<std::string> labels;
  for (const auto& a : options.local_addresses) labels.push_back(network_label(a));
  if (labels.empty()) labels.emplace_back("default");
  HlsShared shared(std::move(clients), std::move(labels), options.speed_limit, options.retries, timing);
  shared.budgets = options.budgets;
  shared.files = &files;
  if (auto sample = files.value(kStreamSampleKey); sample && !*sample) {
    shared.on_validators = [&files](const HlsSegment& segment, const Validators& v) {
      (void)files.put_value(kStreamSampleKey, stream_sample_text(segment.uri, v));
    };
  }

  std::optional<Error> failure;
  std::optional<Joined> joined;
  {
    ReporterThread reporter(shared, status);
    auto video = download_rendition(r.video.segments, shared, work.folder, "v",
                                    fmt::format("video.{}", hls_stream_extension(r.video.segments)), cancel,
                                    options.connections);
    shared.on_validators = nullptr;
    if (!video) {
      failure = std::move(video.error());
    } else {
      joined = Joined{std::move(*video), std::nullopt};
      if (r.audio) {
        auto audio = download_rendition(r.audio->segments, shared, work.folder, "a",
                                        fmt::format("audio.{}", hls_stream_extension(r.audio->segments)), cancel,
                                        options.connections);
        if (!audio)
          failure = std::move(audio.error());
        else
          joined->audio = std::move(*audio);
      }
    }
  }
  if (status) publish_hls_parts(*status, shared.network_list());
  if (failure) return fail(std::move(*failure));
  return std::move(*joined);
}

FfmpegFile ffmpeg_file(const MadeHandle& h) { return FfmpegFile{h.fd.get(), h.path}; }

// Converts the joined renditions into an MP4 the download made in its work folder, then moves it
// (and the joined stream, when the user keeps it) into the download folder.
Result<fs::path> convert_and_move(OwnedFiles& files, const WorkFolder& work, const Joined& joined,
                                  const std::string& base, const std::string& video_ext, const EngineOptions& options,
                                  const CancellationToken& cancel, JobStatusSender* status) {
  if (status) publish_stage_converting(*status);
  // ffmpeg writes inside the work folder, into a file made here and handed to it open, and the MP4
  // takes its final name only once ffmpeg succeeded: whatever stops it (a pause, a kill of the
  // program) leaves no part of an MP4 under that name, and the next run converts again. A pause
  // stops ffmpeg too; the joined files stay for the next run.
  auto converted = convert_in(files, work.folder, kConvertedName, [&](const FfmpegFile& output) {
    return convert_to_mp4(ffmpeg_file(joined.video),
                          joined.audio ? std::optional<FfmpegFile>(ffmpeg_file(*joined.audio)) : std::nullopt, output,
                          &cancel);
  });
  if (!converted) return fail(converted.error());
  if (options.keep_ts) {
    // What the user asked to keep goes first: when it cannot move, the download fails and the work
    // folder keeps it. Each joined rendition is kept under a name that says what it is, never the
    // MP4's own: "{stem}.ts" for a stream that holds everything, "{stem}.stream.mp4" for a joined
    // fMP4 stream, and "{stem}.video.{ext}" beside "{stem}.audio.{ext}" for separate audio.
    const std::string stem = fs::path(base).stem().string();
    struct Kept {
      const MadeHandle* file;
      std::string name;
      const char* role;
    };
    std::vector<Kept> keep;
    if (joined.audio) {
      keep.push_back({&joined.video, fmt::format("{}.video.{}", stem, video_ext), kKeptStreamRole});
      keep.push_back({&*joined.audio, fmt::format("{}.audio{}", stem, fs::path(joined.audio->name).extension().string()),
                      kKeptAudioRole});
    } else {
      keep.push_back({&joined.video, video_ext == "ts" ? stem + ".ts" : fmt::format("{}.stream.{}", stem, video_ext),
                      kKeptStreamRole});
    }
    for (const Kept& k : keep) {
      auto already_kept = files.open_own(k.role);  // by a run whose MP4 could not move
      if (!already_kept) return fail(already_kept.error());
      if (*already_kept) continue;
      before_move(work.dir.path() / k.name);
      auto kept = files.move_own(*k.file, work.dir, numbered_names(k.name), k.role);
      if (!kept) return fail(kept.error());
    }
  }
  before_move(work.dir.path() / base);
  return files.move_own(*converted, work.dir, numbered_names(base), "final");
}

// Moves the joined video rendition into the download folder as it is.
Result<fs::path> move_joined(OwnedFiles& files, const WorkFolder& work, const Joined& joined, const std::string& base,
                             const std::string& video_ext, JobStatusSender* status) {
  if (status) publish_stage_only(*status, JobStage::Merging);
  const std::string name = with_extension(base, video_ext);
  before_move(work.dir.path() / name);
  // Never over a file that took the name since it was found free: the next free name instead.
  return files.move_own(joined.video, work.dir, numbered_names(name), "final");
}

Result<fs::path> run_hls(const std::optional<std::string>& file_name, const std::string& url, const fs::path& dir,
                         const EngineOptions& options, const CancellationToken& cancel, JobStatusSender* status,
                         const HlsTiming& timing) {
  const auto files = files_of(options);
  // A run killed at the final move left its finished file: the download is done.
  auto done = finished_stream(*files, kHlsWorkRole);
  if (!done) return fail(done.error());
  if (*done) {
    if (status) publish_stage_only(*status, JobStage::Done);
    return **done;
  }
  auto clients = build_http_clients(options);
  if (!clients) return fail(clients.error());
  auto stream = Url::parse(url);
  if (!stream) return fail(stream.error());
  if (status) publish_stage_probing(*status);

  auto renditions = resolve_renditions(options, clients->front(), *stream, cancel, timing);
  if (!renditions) return fail(renditions.error());
  const ResolvedStream& video = renditions->video;
  const std::optional<ResolvedStream>& audio = renditions->audio;

  const std::string base = hls_base_name(file_name, *stream);
  const std::string video_ext = hls_stream_extension(video.segments);
  const std::uint64_t parts_total = video.segments.size() + (audio ? audio->segments.size() : 0);
  if (status) publish_hls_start(*status, base, parts_total, options);

  // The work folder is the one this download made, or a new one at a free name: a folder of that
  // name made by anyone else (the user, another download of a stream of the same name) is left alone.
  auto held = hold_download_folder(*files, dir);
  if (!held) return fail(held.error());
  auto work = hold_work_folder(*files, *held, base, kHlsWorkRole);
  if (!work) return fail(work.error());
  std::vector<std::string> own_names = {"v", "a", fmt::format("video.{}", video_ext), kConvertedName};
  if (audio) own_names.push_back(fmt::format("audio.{}", hls_stream_extension(audio->segments)));
  if (auto free = no_others_at(*files, *work, own_names); !free) return fail(free.error());
  const HlsStreamIdentity identity{stream->to_string(), video.playlist.to_string(),
                                   audio ? std::optional<std::string>(audio->playlist.to_string()) : std::nullopt,
                                   !video.ended || (audio && !audio->ended),
                                   segments_digest(video.segments) +
                                       (audio ? " " + segments_digest(audio->segments) : std::string())};
  const bool replaced = stream_replaced(*files, clients->front(), timing, cancel);
  auto ready = ready_hls_segments(*files, *work, identity, replaced);
  if (!ready) return fail(ready.error());
  if (!*ready) (void)files->drop_value(kStreamSampleKey);
  // A conversion cut short (the program killed while ffmpeg wrote) left a part of an MP4: never used.
  if (auto cleared = files->clear_at(work->folder, kConvertedName); !cleared) return fail(cleared.error());

  auto final_path = [&]() -> Result<fs::path> {
    auto joined = fetch_renditions(*renditions, std::move(*clients), *files, *work, options, cancel, status, timing);
    if (!joined) return fail(joined.error());
    if (status) status->update([&](JobStatus& s) { s.parts_done = parts_total; });
    if (!video.ended) std::fprintf(stderr, "%s\n", kLiveStreamNote);
    return options.convert_to_mp4
               ? convert_and_move(*files, *work, *joined, base, video_ext, options, cancel, status)
               : move_joined(*files, *work, *joined, base, video_ext, status);
  }();
  if (!final_path) return fail(final_path.error());
  // The joined files are closed by now: a FUSE drive keeps a file deleted while open under a
  // hidden name, which would keep the work folder.
  clear_work_folders(*files, kHlsWorkRole);
  if (status) publish_stage_only(*status, JobStage::Done);
  return final_path;
}

}  // namespace

Result<fs::path> download_hls(const std::optional<std::string>& file_name, const std::string& url,
                              const fs::path& dir, const EngineOptions& options, const CancellationToken& cancel,
                              JobStatusSender* status, const HlsTiming& timing) {
  auto result = run_hls(file_name, url, dir, options, cancel, status, timing);
  // A long stream's records are many small blocks, which the allocator keeps for itself once they
  // are freed: handed back, a paused or finished download leaves the program as small as before.
  malloc_trim(0);
  return result;
}

}  // namespace kolv::core
