#pragma once
// The HLS engine's entry: resolve the stream, fetch the video (and separate audio) rendition into a
// work folder beside the target, report progress, then convert to MP4 or move the joined stream to
// a free name. The work folder stays after a failure or a pause, so the next run of the same
// download resumes from it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "core/hls/fetch.hpp"
#include "core/job.hpp"

namespace kolv::core {

inline constexpr const char* kLiveStreamNote = "note: live stream - downloaded the segments available right now";

// The MP4 that ffmpeg writes inside the work folder before it takes its final name.
inline constexpr const char* kConvertedName = "converted.mp4";

// The name of the finished file before a free name is chosen (it also names the work folder):
// the given name, else the link's last path segment, else "video.mp4"; extension made "mp4"; sanitised.
std::string hls_base_name(const std::optional<std::string>& file_name, const Url& stream);

// What the stream downloads record of their entries: the HLS work folder, a .ts link's work folder,
// and a joined stream kept beside the MP4. The finished file itself is recorded as "final".
inline constexpr const char* kHlsWorkRole = "work";
inline constexpr const char* kTsWorkRole = "ts-work";
inline constexpr const char* kKeptStreamRole = "kept-ts";
// The joined audio rendition kept beside the MP4 with the video's.
inline constexpr const char* kKeptAudioRole = "kept-audio";

// "mp4" when a segment carries an initialisation section, else "ts".
std::string hls_stream_extension(const std::vector<HlsSegment>& segments);

// file_name, Downloading, parts_total and connections in one update.
void publish_hls_start(JobStatusSender& tx, std::string base_name, std::uint64_t parts_total,
                       const EngineOptions& options);

// networks, downloaded, parts_done and the average speed since `start` in one update.
void publish_hls_progress(JobStatusSender& tx, std::vector<std::pair<std::string, std::uint64_t>> networks,
                          std::uint64_t bytes, std::uint64_t parts_done, std::chrono::steady_clock::time_point start);

// Publishes the counters of `shared` every progress interval (the first one interval after the start)
// until `stop` fires; the speed is the average since the start.
void report_hls_progress(const HlsShared& shared, JobStatusSender* status, const CancellationToken& stop);

// Called with the name a finished file asks for (in its target folder) just before it is moved
// there; an empty function sets none. Tests use it to make a file take that name first.
void set_hls_before_move_hook(std::function<void(const std::filesystem::path&)> hook);

// Downloads the stream at `url` into `dir` and returns the finished file.
Result<std::filesystem::path> download_hls(const std::optional<std::string>& file_name, const std::string& url,
                                           const std::filesystem::path& dir, const EngineOptions& options,
                                           const CancellationToken& cancel, JobStatusSender* status,
                                           const HlsTiming& timing = {});

}  // namespace kolv::core
