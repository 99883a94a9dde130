#pragma once
// The Add dialog's two questions about a video-site link, each answered by one metadata-only
// yt-dlp run ("-J"): which qualities the page offers (with estimated sizes), and which videos a
// playlist holds. Both first make sure yt-dlp and a script runtime are installed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kolv::core::sites {

struct QualityOption {
  std::string value;  // the height in decimal digits
  std::string label;  // "1080p", "2K (1440p)", "4K (2160p) 60fps", ...
  std::optional<std::uint64_t> size;
};

struct SiteInfo {
  std::string title;
  std::optional<double> duration;
  std::vector<std::uint32_t> heights;
  std::vector<QualityOption> options;
  std::optional<std::uint64_t> audio_size;
};

struct PlaylistEntry {
  std::string url;
  std::string title;
  std::optional<double> duration;
};

struct SitePlaylist {
  std::string title;
  std::vector<PlaylistEntry> entries;
};

// The main video site: the playlist rewrite and the watch address of bare ids.
inline constexpr std::string_view kMainSiteName = "youtube";
inline constexpr std::string_view kMainSiteShortHost = "youtu.be";
inline constexpr std::string_view kMainSitePlaylist = "https://www.youtube.com/playlist?list=";
inline constexpr std::string_view kMainSiteWatch = "https://www.youtube.com/watch?v=";

bool is_audio_only_format(const nlohmann::json& format);
std::optional<std::uint64_t> estimate_format_size(const nlohmann::json& format, std::optional<double> duration);
// Condenses a "-J" document; never fails (odd or missing keys leave fields empty).
SiteInfo parse_site_info(const nlohmann::json& document);
std::optional<PlaylistEntry> playlist_entry_from_json(const nlohmann::json& element);
// The link handed to yt-dlp for a playlist query: a main-site link with a "list" parameter
// becomes the site's canonical playlist address; any other link stays as it is.
std::string playlist_query_link(const std::string& trimmed_url);

// The tools step of both queries: yt-dlp, and deno unless some script runtime is found, installed
// under the install lock (taken even when nothing is missing); the first failure is the error.
Status ensure_site_tools();

// The queries' waits, with the real values as defaults; tests shrink them.
struct SiteTiming {
  // A yt-dlp run that has not answered by then is ended (with its process group) and the query
  // fails, so a hanging yt-dlp never keeps the Add dialog waiting or stays behind.
  std::chrono::milliseconds query_limit{60'000};
};

Result<SiteInfo> site_info(const std::string& url, const SiteTiming& timing = {});
Result<SitePlaylist> site_playlist(const std::string& url, const SiteTiming& timing = {});

ordered_json site_info_json(const SiteInfo& info);
ordered_json site_playlist_json(const SitePlaylist& list);

}  // namespace kolv::core::sites
