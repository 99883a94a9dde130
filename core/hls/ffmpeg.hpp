#pragma once
// Running ffmpeg: locating it, one run with its standard error kept for the message, and the MP4
// conversion (a stream copy first, a re-encode to H.264/AAC when the copy fails or writes nothing).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"

namespace kolv::core {

inline constexpr const char* kFfmpegNotFound =
    "ffmpeg not found - put it next to the program, in tools/, or on PATH (or set KOLV_FFMPEG)";

// The ffmpeg program, found like every helper program (tools::locate_tool): KOLV_FFMPEG, the
// tools folder, the program's own tools/ folder and its own folder, then PATH; none when absent.
std::optional<std::filesystem::path> locate_ffmpeg();

// Runs the program with the arguments (no shell, standard input from /dev/null, its own process
// group, ended with this program) and waits for it; the descriptors in `inherited` stay open in it
// under their numbers. "could not start ffmpeg" around the system's error when it cannot run;
// "ffmpeg failed: {}" with its last six standard-error lines when it exits with another code than
// 0. A fired token kills the whole process group, reaps it and ends with Cancelled.
Status run_ffmpeg(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const CancellationToken* cancel = nullptr, const std::vector<int>& inherited = {});

// The last six lines of ffmpeg's standard error (decoded as UTF-8), joined by " | ".
std::string ffmpeg_error_tail(std::string_view text);

// A file ffmpeg reads or writes, open in this program: ffmpeg inherits the descriptor and is given
// "/dev/fd/N", so it reaches this very file whatever stands at the file's name by then (a link put
// there is never followed). `path` names the file in messages.
struct FfmpegFile {
  int fd = -1;
  std::filesystem::path path;
  // "/dev/fd/N" of the descriptor.
  std::string argument() const;
};

// The argument list of one conversion attempt: a stream copy, or the re-encode. The output is
// written as MP4 whatever its name says.
std::vector<std::string> mp4_arguments(const std::filesystem::path& video,
                                       const std::optional<std::filesystem::path>& audio,
                                       const std::filesystem::path& output, bool copy);

// Writes `output` (emptying it first) from `video`, with the first audio stream of `audio` when
// given. "MP4 conversion failed" around the re-encode's error; the inputs are never touched.
Status convert_to_mp4(const FfmpegFile& video, const std::optional<FfmpegFile>& audio, const FfmpegFile& output,
                      const CancellationToken* cancel = nullptr);

}  // namespace kolv::core
