#pragma once
// The job dispatcher: decides which engine serves a link (torrent, video site, HLS, plain HTTP,
// MPEG-TS with conversion), probes plain links with a one-byte range request, and runs the engine.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "core/dispatch.hpp"
#include "core/hls/ffmpeg.hpp"
#include "core/http/client.hpp"
#include "core/job.hpp"

namespace kolv::core {

enum class StreamKind { Plain = 0, MpegTs = 1, Hls = 2 };

// Hls when the link's path (or the whole text, when it is no absolute address) ends ".m3u8" or the
// content type holds "mpegurl"; MpegTs for ".ts", a file name with extension ts, or "mp2t";
// otherwise Plain. ASCII letter case is ignored throughout.
StreamKind detect_stream_kind(std::string_view url, const std::optional<std::string>& content_type,
                              const std::optional<std::string>& file_name);

// The engines that live in their own subsystems, reached through one interface each. Until a
// subsystem provides its engine, the default fails the job with an error saying so.
struct EngineBranches {
  std::function<bool(const std::string& url)> is_torrent_url;
  std::function<bool(const std::string& url)> is_video_site;
  std::function<bool(const std::string& message)> is_retryable_site_error;
  DownloadFunction torrent;
  DownloadFunction video_site;
  DownloadFunction hls;
  // Writes `output` from the stream (and audio), each a file open here; a fired token stops it with
  // Cancelled.
  std::function<Status(const FfmpegFile& video, const FfmpegFile& output, const std::optional<FfmpegFile>& audio,
                       const CancellationToken* cancel)>
      convert_to_mp4;
};

// The branches this build offers: torrents, video sites and HLS streams each go to their engine,
// and MPEG-TS files are converted to MP4.
EngineBranches default_branches();

// The one-byte probe ("Range: bytes=0-0") on `client`: size, resumability, final address, file
// name, content type and validators. "could not connect to {}" when no answer came (its cause
// "connection timed out" when no head came within timing.chunk_timeout), "could not fetch {}" when
// only redirects came that lead nowhere (a loop, an address that is refused), "server returned {}"
// for a status outside 2xx; Cancelled when the token fires while it waits.
Result<ProbeInfo> probe_url(const std::string& url, const HttpClient& client,
                            const CancellationToken& cancel, const HttpTiming& timing = {});

// The dispatcher with the given branches and timing; smart_download is this with the defaults.
DownloadFunction make_smart_download(EngineBranches branches, HttpTiming timing = {});

// Routes one job to its engine and returns the finished file (or folder). Matches DownloadFunction.
Result<std::filesystem::path> smart_download(const std::optional<std::string>& file_name,
                                             const std::string& url, const std::filesystem::path& dir,
                                             const EngineOptions& options, const CancellationToken& cancel,
                                             JobStatusSender* status);

}  // namespace kolv::core
