#pragma once
// A video-site page downloaded by yt-dlp: the command line from the job's options, progress read
// from yt-dlp's marked output lines into the job's status, the error line from its standard error,
// then the cover picture, all inside the job's own work folder, and the move of the finished files
// into the download folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "core/job.hpp"

namespace kolv::core::sites {

// yt-dlp's "-o" value: the chosen name's stem (".mp4"/".mp3" dropped, "%" doubled) + ".%(ext)s",
// or "%(title).150B.%(ext)s" when there is no usable name.
std::string output_template(const std::optional<std::string>& file_name);

// The byte counts of one run as yt-dlp reports them, format after format.
struct ProgressState {
  std::uint64_t base_bytes = 0;
  std::string last_format_id;
  std::uint64_t format_total = 0;
  std::uint64_t parts_done = 0;
};

struct ProgressUpdate {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> size;
  double speed = 0;
  std::uint64_t parts_done = 0;
};

// Reads the part of a "KOLVPROG" line after the marker and its blank; none for a line of four
// fields or fewer.
std::optional<ProgressUpdate> apply_progress_line(ProgressState& state, std::string_view fields);

// The name of the folder a job makes in the download folder, where yt-dlp does all its work (the
// first free one of this name and its numbered forms). It is hidden, and named after the link only
// to tell it apart in a listing: the job finds its folder by its download's record, never by name.
std::string site_work_name(const std::string& url);

// Runs yt-dlp for one page into `dir` and returns the finished file. Matches DownloadFunction.
// Everything the job makes (its work folder, the finished video, the kept cover picture) is
// recorded in the download's record (EngineOptions::owned); a later run of the download goes on
// in the folder it made before, or ends with the video it moved out before it was stopped.
Result<std::filesystem::path> run_ytdlp_job(const std::optional<std::string>& file_name, const std::string& url,
                                            const std::filesystem::path& dir, const EngineOptions& options,
                                            const CancellationToken& cancel, JobStatusSender* status);

}  // namespace kolv::core::sites
