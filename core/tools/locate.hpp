#pragma once
// The process-wide tools folder and the one way the program finds a helper program: the override
// variable KOLV_<NAME>, then the tools folder, the program's own tools/ folder and its own folder,
// then PATH. Nothing is cached: every call looks at the environment and the disk afresh.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolv::core::tools {

// Replaces the tools folder (written once at start-up).
void set_tools_dir(std::filesystem::path dir);
// Back to no tools folder (tests start from there).
void clear_tools_dir();
// A copy of the tools folder; none while none was set.
std::optional<std::filesystem::path> tools_dir();

// "KOLV_" + the name in upper case without "-": yt-dlp -> KOLV_YTDLP.
std::string tool_env_var(std::string_view name);

// The executable of a helper program ("yt-dlp", "ffmpeg", "deno", "node", "bun", "qjs"), or none.
// Never fails: anything that goes wrong while looking counts as not found. The path is returned as
// joined, not made absolute or canonical.
std::optional<std::filesystem::path> locate_tool(std::string_view name);

// Where a located program lies: "bundled" (the program's own folder), "app" (the tools folder) or
// "system"; the tests are by whole path components.
std::string tool_source(const std::filesystem::path& path);

// The helper programs a download of `url` needs, in the order yt-dlp, ffmpeg, deno: none for a
// torrent; yt-dlp and ffmpeg (and deno when no script runtime is found) for a video site or a
// forced one; ffmpeg for an .m3u8/.ts link with conversion on; otherwise none.
std::vector<std::string> required_tools(const std::string& url, bool convert_to_mp4, bool force_site);

// The names, in order, that locate_tool does not find.
std::vector<std::string> missing_tools(const std::vector<std::string>& names);

}  // namespace kolv::core::tools
