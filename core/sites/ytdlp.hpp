#pragma once
// The small, stateless pieces around yt-dlp that the job runner and the two site queries share:
// finding yt-dlp and a script runtime, the common first part of its command line, the format
// expression of a quality, and reading its failures.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/job.hpp"
#include "core/tools/child_process.hpp"

namespace kolv::core::sites {

struct JsRuntime {
  std::string_view tool;   // the name locate_tool knows
  std::string_view label;  // the name yt-dlp knows
};
// Sought in this order.
inline constexpr std::array<JsRuntime, 4> JS_RUNTIMES = {{{"deno", "deno"}, {"node", "node"}, {"bun", "bun"}, {"qjs", "quickjs"}}};

// The texts that mark a passing failure, tested in this order.
inline constexpr std::array<std::string_view, 6> RETRY_MARKERS = {
    "HTTP Error 403", "HTTP Error 429", "HTTP Error 5", "timed out", "Connection reset", "IncompleteRead"};

// locate_tool("yt-dlp").
std::optional<std::filesystem::path> locate_ytdlp();

// The first script runtime found: (label, path).
std::optional<std::pair<std::string, std::filesystem::path>> find_js_runtime();

// yt-dlp with PYTHONIOENCODING=utf-8 and PYTHONUTF8=1 added to the environment and the arguments
// --encoding utf-8 --no-warnings --ignore-config, --yes-playlist or --no-playlist, and
// --js-runtimes "<label>:<path>" when a runtime is found. Callers append their own arguments.
tools::ChildSpec build_ytdlp_command(const std::filesystem::path& program, bool playlist);
inline tools::ChildSpec ytdlp_command(const std::filesystem::path& program) { return build_ytdlp_command(program, false); }

// yt-dlp's format expression for a quality.
std::string format_selector(const QualityChoice& quality);

// The line of yt-dlp's standard error that tells what went wrong: the first holding "ERROR",
// else the first that is not blank (trimmed), else "yt-dlp failed"; a link in it (yt-dlp names the
// page it could not take) without its user name and password.
std::string ytdlp_error_text(std::string_view stderr_text);

// Whether a failure message holds one of the retry markers.
bool is_retryable_ytdlp_error(std::string_view message);

}  // namespace kolv::core::sites
