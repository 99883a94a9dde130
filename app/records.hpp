#pragma once
// The values that describe one download everywhere: as a row of the database, as sent to the page,
// and as the options chosen when it was added.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_fields.hpp"
#include "core/job.hpp"

namespace kolv::app {

// Ordinals are fixed: Queued and Downloading (ordinal at most 1) count as active.
enum class DownloadStatus { Queued = 0, Downloading = 1, Paused = 2, Completed = 3, Failed = 4 };

// "Queued", "Downloading", "Paused", "Completed" or "Failed": the stored text and the page's text.
const char* status_name(DownloadStatus s);
// Exact and case-sensitive; "Paused" and every unknown text give Paused.
DownloadStatus parse_status(std::string_view text);
// Queued or Downloading.
constexpr bool is_active(DownloadStatus s) { return static_cast<int>(s) <= 1; }

// A short lower-case text: "video", "music", "compressed", "documents", "programs", "images",
// "other", or "torrent" (set by add_download, never recomputed). Rows may hold any text.
using DownloadCategory = std::string;

inline constexpr const char* kCategoryTorrent = "torrent";
inline constexpr const char* kCategoryOther = "other";

// The category of a file name by its last extension (ASCII letters folded); "other" when unknown.
DownloadCategory category_for_extension(std::string_view file_name);
// The sub-folder of the download folder for a category ("Video", "Torrents", ...; "Other" for any
// text not in the table).
const char* category_folder_name(std::string_view category);

// The choices made when the download was added. Stored as compact JSON in the `options` column.
struct DownloadOptions {
  std::optional<std::uint64_t> connections;
  std::optional<std::string> quality;
  std::optional<std::string> referer;
  std::optional<std::string> cookie;
  std::optional<std::string> user_agent;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::vector<std::uint64_t>> files;
  std::optional<std::string> subtitles;
  std::optional<bool> thumb_file;
  std::optional<bool> thumb_embed;
  bool force_site = false;

  bool operator==(const DownloadOptions&) const = default;
};

// One download: thirteen stored fields, then eight live ones that are never stored and are filled
// only when the download list is built (fill_live_fields).
struct DownloadRecord {
  std::int64_t id = 0;
  std::string url;
  std::string dir;
  std::optional<std::string> file_name;
  std::optional<std::string> final_path;
  std::optional<std::uint64_t> size;
  std::uint64_t downloaded = 0;
  DownloadStatus status = DownloadStatus::Queued;
  std::optional<std::string> error;
  DownloadCategory category = kCategoryOther;
  std::int64_t added_at = 0;
  std::optional<std::int64_t> finished_at;
  DownloadOptions options;

  // Live fields.
  double speed = 0.0;
  std::uint64_t connections = 0;
  core::JobStage stage = core::JobStage::Probing;
  std::uint64_t parts_done = 0;
  std::uint64_t parts_total = 0;
  std::vector<core::SegmentProgress> segments;
  std::vector<std::pair<std::string, std::uint64_t>> networks;
  std::optional<std::string> note;

  bool operator==(const DownloadRecord&) const = default;
};

// A copy with the stored fields only: live fields zero, empty or none, stage Probing.
DownloadRecord stored_fields_only(const DownloadRecord& r);

// Fills the live fields from the download's last job status. Stage and part counts always come from
// it; speed, connections, segments, networks and note only while the record is Downloading. Each
// network label is replaced by the first network name `label_networks` pairs with it (label, name),
// or kept when none does.
void fill_live_fields(DownloadRecord& r, const core::JobStatus& last,
                      const std::vector<std::pair<std::string, std::string>>& label_networks);

// JSON forms: every key always written, in the fixed order, null for an absent optional value.
ordered_json options_to_json(const DownloadOptions& o);
ordered_json record_to_json(const DownloadRecord& r);
// Compact text of the options (the `options` column).
std::string options_json_text(const DownloadOptions& o);
// Compact text of a list of records as one array, in the given order (`list_downloads`, "downloads").
std::string records_json_text(const std::vector<DownloadRecord>& records);

// Reads options from a parsed value (object, or array in key order); a rejection is whole.
[[nodiscard]] Result<DownloadOptions> options_from_json(const JsonValue& v);
[[nodiscard]] Result<DownloadOptions> options_from_json(const json& v);
// Reads options from text (the `options` column): white space around the value only.
[[nodiscard]] Result<DownloadOptions> read_options_text(std::string_view text);

}  // namespace kolv::app
