/*
 * Converts download records and their options to JSON, and reads options back with type checks on
 * the way. A record mixes stored fields with live ones: fill_live_fields copies progress from a
 * running job into it, stored_fields_only drops that progress again, and record_to_json writes
 * both kinds. Options travel through options_to_json one way and options_from_json the other, and
 * the two must agree on key names. The rest maps statuses to text and file names to categories and
 * folders.
 */
#include "app/records.hpp"

#include <array>
#include <cmath>

#include "common/text.hpp"

namespace kolv::app {

namespace {

// Indexed by the numeric value of DownloadStatus in status_name, so the order here must follow the
// enum.
constexpr std::array<const char*, 5> kStatusNames = {"Queued", "Downloading", "Paused", "Completed", "Failed"};

// The array length equals the longest list, video with 13 entries. A fourteenth extension does not
// compile until the length is raised.
struct CategoryExtensions {
  const char* category;
  std::array<std::string_view, 13> extensions;  // unused slots stay empty and never match
};

// An empty extension is looked up like any other and must miss: the table's empty slots are
// skipped explicitly.
constexpr CategoryExtensions kCategories[] = {
    {"video", {"ts", "mp4", "mkv", "avi", "mov", "wmv", "flv", "m4v", "3gp", "mpg", "webm", "mpeg", "m3u8"}},
    {"music", {"mp3", "m4a", "aac", "wav", "ogg", "wma", "flac", "opus"}},
    {"compressed", {"7z", "gz", "xz", "zip", "rar", "tar", "bz2", "iso"}},
    {"documents", {"pdf", "doc", "xls", "ppt", "txt", "csv", "rtf", "docx", "xlsx", "pptx", "epub"}},
    {"programs", {"exe", "msi", "apk", "dmg", "bat", "msix", "appx"}},
    {"images", {"jpg", "png", "gif", "svg", "bmp", "jpeg", "webp"}},
};

struct CategoryFolder {
  std::string_view category;
  const char* folder;
};

// "torrent" has a folder here but no extension list in kCategories, so that category has to be set
// by other means than the file extension.
constexpr CategoryFolder kCategoryFolders[] = {
    {"video", "Video"},         {"music", "Music"},         {"images", "Images"},
    {"torrent", "Torrents"},    {"programs", "Programs"},   {"documents", "Documents"},
    {"compressed", "Compressed"},
};

// Positions matter: options_from_json picks each field by its index in this table, 0 for
// connections up to 10 for force_site. Inserting or moving a key means renumbering the reads
// there.
constexpr std::array<std::string_view, 11> kOptionKeys = {
    "connections", "quality",   "referer",   "cookie",      "user_agent", "headers",
    "files",       "subtitles", "thumb_file", "thumb_embed", "force_site",
};

// An absent value becomes null instead of a missing key, so the written object has the same keys
// every time.
template <class T>
ordered_json optional_json(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// One malformed pair rejects the whole list, so a caller never gets part of the headers. Order and
// repeated names are kept: [["A","1"],["A","2"]] gives two entries.
Result<std::vector<std::pair<std::string, std::string>>> read_headers(const JsonValue& v, std::string_view field) {
  auto bad = [&] { return std::unexpected(json_type_error(field, "a list of [name, value] pairs of strings")); };
  if (v.kind != JsonValue::Kind::Array) return bad();
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(v.items.size());
  for (const auto& pair : v.items) {
    if (pair.kind != JsonValue::Kind::Array || pair.items.size() != 2 ||
        pair.items[0].kind != JsonValue::Kind::String || pair.items[1].kind != JsonValue::Kind::String)
      return bad();
    out.emplace_back(pair.items[0].string, pair.items[1].string);
  }
  return out;
}

Result<std::vector<std::uint64_t>> read_u64_list(const JsonValue& v, std::string_view field) {
  auto bad = [&] { return std::unexpected(json_type_error(field, "a list of unsigned integers")); };
  if (v.kind != JsonValue::Kind::Array) return bad();
  std::vector<std::uint64_t> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    // The kind must be exactly Unsigned; a string such as "3" fails the whole list.
    if (item.kind != JsonValue::Kind::Unsigned) return bad();
    out.push_back(item.unsigned_value);
  }
  return out;
}


}  // namespace

// A value outside the table gives "Paused", the same fallback parse_status uses for unknown text.
const char* status_name(DownloadStatus s) {
  auto i = static_cast<std::size_t>(s);
  return i < kStatusNames.size() ? kStatusNames[i] : "Paused";
}

// The match is exact and case-sensitive, so "queued" yields Paused just as "Paused" or an empty
// text does.
DownloadStatus parse_status(std::string_view text) {
  if (text == "Queued") return DownloadStatus::Queued;
  if (text == "Downloading") return DownloadStatus::Downloading;
  if (text == "Completed") return DownloadStatus::Completed;
  if (text == "Failed") return DownloadStatus::Failed;
  return DownloadStatus::Paused;
}

// Only the part after the last dot counts: "a.tar.gz" is looked up as "gz" and lands in
// compressed. A name without a dot is looked up whole, so a bare "mp4" counts as video, while
// "name." has an empty extension and falls to kCategoryOther.
DownloadCategory category_for_extension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  const std::string ext = ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  if (ext.empty()) return kCategoryOther;
  for (const auto& entry : kCategories)
    for (auto e : entry.extensions)
      if (!e.empty() && e == ext) return entry.category;
  return kCategoryOther;
}

const char* category_folder_name(std::string_view category) {
  for (const auto& entry : kCategoryFolders)
    if (entry.category == category) return entry.folder;
  return "Other";
}

// Copies field by field into a fresh record, so live fields such as speed and segments keep their
// defaults. A new field that must be stored has to be added here too, or it is lost.
DownloadRecord stored_fields_only(const DownloadRecord& r) {
  DownloadRecord out;
  out.id = r.id;
  out.url = r.url;
  out.dir = r.dir;
  out.file_name = r.file_name;
  out.final_path = r.final_path;
  out.size = r.size;
  out.downloaded = r.downloaded;
  out.status = r.status;
  out.error = r.error;
  out.category = r.category;
  out.added_at = r.added_at;
  out.finished_at = r.finished_at;
  out.options = r.options;
  return out;
}

// Set r.status before calling, because it decides how much is copied. Stage and part counts are
// taken for every status; speed, connections, segments, networks and note only while Downloading,
// and otherwise they are reset so no old progress remains.
void fill_live_fields(DownloadRecord& r, const core::JobStatus& last,
                      const std::vector<std::pair<std::string, std::string>>& label_networks) {
  r.stage = last.stage;
  r.parts_done = last.parts_done;
  r.parts_total = last.parts_total;
  if (r.status != DownloadStatus::Downloading) {
    r.speed = 0.0;
    r.connections = 0;
    r.segments.clear();
    r.networks.clear();
    r.note.reset();
    return;
  }
  r.speed = last.speed;
  r.connections = last.connections;
  r.segments = last.segments;
  r.note = last.note;
  r.networks.clear();
  r.networks.reserve(last.networks.size());
  for (const auto& [label, bytes] : last.networks) {
    std::string name = label;
    // The first pair with this label wins, and a label without a pair is shown as it is. With the
    // pair ("a", "Home"), 500 bytes under "a" are listed as "Home", 500.
    for (const auto& [l, n] : label_networks) {
      if (l == label) {
        name = n;
        break;
      }
    }
    r.networks.emplace_back(std::move(name), bytes);
  }
}

ordered_json options_to_json(const DownloadOptions& o) {
  ordered_json j = ordered_json::object();
  j["connections"] = optional_json(o.connections);
  j["quality"] = optional_json(o.quality);
  j["referer"] = optional_json(o.referer);
  j["cookie"] = optional_json(o.cookie);
  j["user_agent"] = optional_json(o.user_agent);
  ordered_json headers = ordered_json::array();
  for (const auto& [name, value] : o.headers) headers.push_back(ordered_json::array({name, value}));
  j["headers"] = std::move(headers);
  // An unset list is written as null and an empty one as [], so the two can be told apart.
  j["files"] = o.files ? ordered_json(*o.files) : ordered_json(nullptr);
  j["subtitles"] = optional_json(o.subtitles);
  j["thumb_file"] = optional_json(o.thumb_file);
  j["thumb_embed"] = optional_json(o.thumb_embed);
  j["force_site"] = o.force_site;
  return j;
}

ordered_json record_to_json(const DownloadRecord& r) {
  ordered_json j = ordered_json::object();
  j["id"] = r.id;
  j["url"] = r.url;
  j["dir"] = r.dir;
  j["file_name"] = optional_json(r.file_name);
  j["final_path"] = optional_json(r.final_path);
  j["size"] = optional_json(r.size);
  j["downloaded"] = r.downloaded;
  j["status"] = status_name(r.status);
  j["error"] = optional_json(r.error);
  j["category"] = r.category;
  j["added_at"] = r.added_at;
  j["finished_at"] = optional_json(r.finished_at);
  j["options"] = options_to_json(r.options);
  // JSON has no form for NaN or infinity, so such a speed is written as null.
  j["speed"] = std::isfinite(r.speed) ? ordered_json(r.speed) : ordered_json(nullptr);
  j["connections"] = r.connections;
  j["stage"] = core::job_stage_name(r.stage);
  j["parts_done"] = r.parts_done;
  j["parts_total"] = r.parts_total;
  ordered_json segments = ordered_json::array();
  // Each segment is a bare triple of start, end and written; readers depend on that order.
  for (const auto& s : r.segments) segments.push_back(ordered_json::array({s.start, s.end, s.written}));
  j["segments"] = std::move(segments);
  ordered_json networks = ordered_json::array();
  for (const auto& [name, bytes] : r.networks) networks.push_back(ordered_json::array({ordered_json(name), ordered_json(bytes)}));
  j["networks"] = std::move(networks);
  j["note"] = optional_json(r.note);
  return j;
}

std::string options_json_text(const DownloadOptions& o) { return dump_json(options_to_json(o)); }

std::string records_json_text(const std::vector<DownloadRecord>& records) {
  ordered_json list = ordered_json::array();
  for (const auto& r : records) list.push_back(record_to_json(r));
  return dump_json(list);
}

Result<DownloadOptions> options_from_json(const JsonValue& v) {
  auto fields = JsonFields::open(v, kOptionKeys, "download options");
  if (!fields) return std::unexpected(std::move(fields.error()));
  DownloadOptions o;
  // A null pointer from here skips the read, so the option keeps the default from DownloadOptions.
  auto field = [&](std::size_t i) { return fields->get(i); };
  if (auto* f = field(0)) KOLV_JSON_READ(o.connections, read_json_optional(*f, kOptionKeys[0], read_json_u64));
  if (auto* f = field(1)) KOLV_JSON_READ(o.quality, read_json_optional(*f, kOptionKeys[1], read_json_string));
  if (auto* f = field(2)) KOLV_JSON_READ(o.referer, read_json_optional(*f, kOptionKeys[2], read_json_string));
  if (auto* f = field(3)) KOLV_JSON_READ(o.cookie, read_json_optional(*f, kOptionKeys[3], read_json_string));
  if (auto* f = field(4)) KOLV_JSON_READ(o.user_agent, read_json_optional(*f, kOptionKeys[4], read_json_string));
  // Read without the optional wrapper, so null is an error here; options_to_json writes an empty
  // array when there are no headers.
  if (auto* f = field(5)) KOLV_JSON_READ(o.headers, read_headers(*f, kOptionKeys[5]));
  if (auto* f = field(6)) KOLV_JSON_READ(o.files, read_json_optional(*f, kOptionKeys[6], read_u64_list));
  if (auto* f = field(7)) KOLV_JSON_READ(o.subtitles, read_json_optional(*f, kOptionKeys[7], read_json_string));
  if (auto* f = field(8)) KOLV_JSON_READ(o.thumb_file, read_json_optional(*f, kOptionKeys[8], read_json_bool));
  if (auto* f = field(9)) KOLV_JSON_READ(o.thumb_embed, read_json_optional(*f, kOptionKeys[9], read_json_bool));
  if (auto* f = field(10)) KOLV_JSON_READ(o.force_site, read_json_bool(*f, kOptionKeys[10]));
  return o;
}

// Converts to JsonValue first, so parsed json and raw text go through the same field checks.
Result<DownloadOptions> options_from_json(const json& v) {
  auto value = to_json_value(v);
  if (!value) return std::unexpected(std::move(value.error()));
  return options_from_json(*value);
}

Result<DownloadOptions> read_options_text(std::string_view text) {
  auto value = parse_json_value(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return options_from_json(*value);
}

}  // namespace kolv::app
