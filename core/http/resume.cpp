#include "core/http/resume.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "core/util.hpp"

namespace kolv::core {

std::string download_file_name(const std::optional<std::string>& chosen, std::string_view probe_name) {
  // Outside text: never a hidden file, never a name that climbs ("../../x" keeps "x").
  std::string name = visible_file_name(chosen ? std::string_view(*chosen) : probe_name);
  if (name.empty()) name = visible_file_name(probe_name);
  if (name.empty()) name = std::string(kFallbackFileName);
  return name;
}

std::string saved_state_to_json(const SavedState& s) {
  ordered_json j;
  j["url"] = s.url;
  j["size"] = s.size;
  j["etag"] = s.etag ? ordered_json(*s.etag) : ordered_json(nullptr);
  j["last_modified"] = s.last_modified ? ordered_json(*s.last_modified) : ordered_json(nullptr);
  ordered_json segs = ordered_json::array();
  for (const auto& g : s.segments) {
    ordered_json o;
    o["start"] = g.start;
    o["end"] = g.end;
    o["written"] = g.written;
    segs.push_back(std::move(o));
  }
  j["segments"] = std::move(segs);
  return dump_json(j);
}

namespace {

Result<std::uint64_t> get_u64(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return fail(std::string("missing ") + key);
  if (!it->is_number_unsigned()) return fail(std::string("wrong type of ") + key);
  return it->get<std::uint64_t>();
}

Result<std::optional<std::string>> get_opt_string(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string("wrong type of ") + key);
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<SavedState> saved_state_from_json(std::string_view text) {
  auto parsed = parse_json(text, true);
  if (!parsed) return fail(parsed.error());
  const json& j = *parsed;
  if (!j.is_object()) return fail("not an object");
  SavedState s;
  auto url = j.find("url");
  if (url == j.end() || !url->is_string()) return fail("missing url");
  s.url = url->get<std::string>();
  auto size = get_u64(j, "size");
  if (!size) return fail(size.error());
  s.size = *size;
  auto etag = get_opt_string(j, "etag");
  if (!etag) return fail(etag.error());
  s.etag = *etag;
  auto lm = get_opt_string(j, "last_modified");
  if (!lm) return fail(lm.error());
  s.last_modified = *lm;
  auto segs = j.find("segments");
  if (segs == j.end() || !segs->is_array()) return fail("missing segments");
  for (const auto& g : *segs) {
    if (!g.is_object()) return fail("segment is not an object");
    auto a = get_u64(g, "start");
    auto b = get_u64(g, "end");
    auto w = get_u64(g, "written");
    if (!a || !b || !w) return fail("bad segment");
    s.segments.push_back({*a, *b, *w});
  }
  return s;
}

SavedState snapshot_state(const std::string& url, std::uint64_t size, const std::optional<std::string>& etag,
                          const std::optional<std::string>& last_modified, TransferState& state) {
  SavedState s{url, size, etag, last_modified, {}};
  for (const auto& g : state.segments_snapshot()) s.segments.push_back({g.start, g.end, g.written});
  return s;
}

std::uint64_t saved_bytes(const SavedState& s) {
  std::uint64_t n = 0;
  for (const auto& g : s.segments)
    if (g.written > g.start) n += g.written - g.start;
  return n;
}

std::vector<Segment> saved_segments_to_segments(const std::vector<SavedSegment>& saved) {
  std::vector<Segment> out;
  out.reserve(saved.size());
  for (const auto& g : saved) out.push_back({g.start, g.end, g.written, g.written, false});
  return out;
}

bool validators_allow_resume(const std::optional<std::string>& etag,
                             const std::optional<std::string>& last_modified) {
  // A weak ETag names the meaning of a file, not its bytes: two versions may share it, and their
  // pieces must not be joined. The date still tells versions apart.
  return !(etag && etag->starts_with("W/")) || last_modified.has_value();
}

namespace {

// Segments that leave a gap, overlap, or reach past the file would let the download end Completed
// with bytes that were never fetched; such a file is not trusted.
bool tiles_file(std::vector<SavedSegment> segs, std::uint64_t size) {
  std::sort(segs.begin(), segs.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::uint64_t at = 0;
  for (const auto& g : segs) {
    if (g.start != at || g.end < g.start || g.written < g.start || g.written > g.end) return false;
    at = g.end;
  }
  return at == size;
}

}  // namespace

std::optional<std::vector<Segment>> load_resume_state(const std::optional<std::string>& state_text,
                                                      std::uint64_t part_length, const ProbeInfo& probe,
                                                      const std::string& url) {
  if (!state_text) return std::nullopt;
  auto saved = saved_state_from_json(*state_text);
  if (!saved) return std::nullopt;
  // Another link's bytes under the same name, size and validators would make a mixed file.
  if (saved->url != url) return std::nullopt;
  if (!probe.size || saved->size != *probe.size || part_length != *probe.size) return std::nullopt;
  // A validator that appeared or vanished since the save says as little about the version as a
  // changed one: the file may have been replaced, and resuming would join two versions. Only when
  // neither side has one is nothing better known than the size.
  if (saved->etag != probe.etag || saved->last_modified != probe.last_modified) return std::nullopt;
  if (!validators_allow_resume(probe.etag, probe.last_modified)) return std::nullopt;
  if (!tiles_file(saved->segments, saved->size)) return std::nullopt;
  return saved_segments_to_segments(saved->segments);
}

}  // namespace kolv::core
