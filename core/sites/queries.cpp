/*
 * Turns yt-dlp's "-J" documents into the small records shown to the user, and those records into
 * JSON for output. A query installs what is missing, locates yt-dlp, runs it under a time limit
 * and hands the parsed document to functions that only read JSON and start nothing. Those readers
 * treat a missing key and a value of the wrong type alike, as "not known", so odd metadata costs a
 * field or an entry and not the query. Failures come from the steps before: installing, locating,
 * running or parsing.
 */
#include "core/sites/queries.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/core.h>

#include "common/text.hpp"
#include "core/sites/detect.hpp"
#include "core/sites/ytdlp.hpp"
#include "core/tools/child_process.hpp"
#include "core/tools/install.hpp"
#include "core/tools/locate.hpp"
#include "core/tools/text.hpp"
#include "core/url.hpp"

namespace kolv::core::sites {

using nlohmann::json;

namespace {

constexpr const char* kNoYtdlp = "yt-dlp not found (needed for YouTube and other video sites)";

// The pointer leads into `obj`, so it lasts only as long as the document does. Anything but an
// object gives null, which lets callers pass array elements unchecked.
const json* key(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text(const json& obj, const char* name) {
  const json* v = key(obj, name);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<double> number(const json& obj, const char* name) {
  const json* v = key(obj, name);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

// A whole number of at least 0 written without fraction or exponent.
std::optional<std::uint64_t> whole(const json& obj, const char* name) {
  const json* v = key(obj, name);
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  return std::nullopt;
}

// A larger value is dropped, not cut: 4294967297 would otherwise become a height of 1.
std::optional<std::uint32_t> whole32(const json& obj, const char* name) {
  auto v = whole(obj, name);
  if (v && *v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*v);
  return std::nullopt;
}

// A missing key is no match, so the negated tests below read "not known to be none".
bool is_text(const json& obj, const char* name, std::string_view value) {
  auto t = text(obj, name);
  return t && *t == value;
}

bool storyboard_or_mhtml(const json& f) {
  if (is_text(f, "ext", "mhtml")) return true;
  auto note = text(f, "format_note");
  return note && note->find("storyboard") != std::string::npos;
}

// A height above 0 is the main evidence: a format that has one but names no video codec still
// counts as video.
bool is_video_format(const json& f) {
  auto h = whole32(f, "height");
  return h && *h > 0 && !is_text(f, "vcodec", "none") && !storyboard_or_mhtml(f);
}

// A format without a rate ranks as 0, so it wins only when nothing better is listed.
double tbr(const json& f) { return number(f, "tbr").value_or(0.0); }

// The highest "tbr" of the candidates, the later one winning a tie (total order of doubles).
const json* highest_rate(const std::vector<const json*>& candidates) {
  const json* best = nullptr;
  for (const json* f : candidates) {
    if (!best) {
      best = f;
      continue;
    }
    double a = tbr(*f), b = tbr(*best);
    // std::strong_order gives the IEEE total order, so NaN and -0.0 have their fixed places.
    if (std::strong_order(a, b) != std::strong_ordering::less) best = f;
  }
  return best;
}

// `s` is the shorter side of the picture when the caller knows it. 2160 gives "4K (2160p)", 1440
// "2K (1440p)" and 1080 "1080p"; a rate of 59.94 adds " 60fps", while 30 adds nothing.
std::string quality_label(std::uint32_t s, std::optional<double> fps) {
  std::string label = s > 2099 ? fmt::format("4K ({}p)", s) : s >= 1400 ? fmt::format("2K ({}p)", s) : fmt::format("{}p", s);
  if (fps && !std::isnan(*fps) && *fps >= 49.0) {
    double r = std::round(*fps);
    // Infinity or a huge rate must be brought into range first, as converting it to an integer
    // would be undefined.
    r = std::clamp(r, 0.0, 4294967295.0);
    label += fmt::format(" {}fps", static_cast<std::uint64_t>(r));
  }
  return label;
}

// Decodes one form-encoded name or value: "a+b%41" becomes "a bA". An incomplete or non-hex escape
// stays as written, and decoded bytes that are not UTF-8 are replaced at the end.
std::string percent_decode_form(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return tools::utf8_lossy(out);
}

Result<json> run_json_query(tools::ChildSpec spec, const SiteTiming& timing) {
  auto run = tools::run_captured(spec, timing.query_limit, tools::OverLimit::End);
  if (!run) return fail(std::move(run.error()).context("could not start yt-dlp"));
  // Two layers: the outer result says whether the run could be made, the inner one is empty when
  // the time limit ended it.
  if (!*run)
    return fail(fmt::format("yt-dlp gave no answer within {} s",
                            std::chrono::duration<double>(timing.query_limit).count()));
  const tools::CapturedRun& r = **run;
  // The exit code is looked at before the output, so the user gets yt-dlp's own message and not a
  // JSON parse error.
  if (r.exit_code != 0) return fail(ytdlp_error_text(tools::utf8_lossy(r.err)));
  try {
    return json::parse(r.out);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

// The two codecs are judged differently: video must be stated as "none", while an unstated audio
// codec is accepted.
bool is_audio_only_format(const json& f) {
  return is_text(f, "vcodec", "none") && !is_text(f, "acodec", "none") && !storyboard_or_mhtml(f);
}

// Prefers the exact size, then yt-dlp's approximation, and only then works it out from the rate,
// which needs a duration.
std::optional<std::uint64_t> estimate_format_size(const json& f, std::optional<double> duration) {
  if (auto s = whole(f, "filesize")) return s;
  if (auto s = whole(f, "filesize_approx")) return s;
  auto rate = number(f, "tbr");
  if (!rate || !duration) return std::nullopt;
  // "tbr" is in kilobits per second: 128 over 60 s gives 60 * 16000 = 960000 bytes.
  double bytes = *duration * ((*rate * 1000.0) * 0.125);
  std::uint64_t n = 0;
  // The range is checked before the cast, since converting NaN or a value outside 64 bits is
  // undefined.
  if (std::isnan(bytes) || bytes <= 0) {
    n = 0;
  } else if (bytes >= 18446744073709551615.0) {
    n = std::numeric_limits<std::uint64_t>::max();
  } else {
    n = static_cast<std::uint64_t>(bytes);
  }
  // A computed 0 means nothing useful was known, so it is reported as no size.
  if (n == 0) return std::nullopt;
  return n;
}

SiteInfo parse_site_info(const json& doc) {
  SiteInfo info;
  info.duration = number(doc, "duration");
  std::vector<const json*> formats;
  // The lists below hold pointers into `doc`, not copies, so `doc` must stay unchanged until the
  // function returns.
  if (const json* list = key(doc, "formats"); list && list->is_array())
    for (const auto& f : *list) formats.push_back(&f);

  std::vector<const json*> audio;
  for (const json* f : formats)
    if (is_audio_only_format(*f)) audio.push_back(f);
  // Settled before the video formats, because the size of a video without sound has this added to
  // it.
  if (const json* best = highest_rate(audio)) info.audio_size = estimate_format_size(*best, info.duration);

  // Sorted tallest first, the formats of one height stand together: each group is one run of the
  // list, so the whole table takes one pass after the sort, however many heights there are.
  std::vector<std::pair<std::uint32_t, const json*>> video;
  for (const json* f : formats)
    if (is_video_format(*f)) video.emplace_back(*whole32(*f, "height"), f);
  // Stable, so formats of one height keep their listed order, which decides ties in highest_rate.
  std::stable_sort(video.begin(), video.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::unordered_set<std::string> labels;
  std::vector<const json*> group, avc;
  // The inner loop moves `end` past at least the format at `begin`, so each round makes progress.
  for (std::size_t begin = 0, end = 0; begin < video.size(); begin = end) {
    const std::uint32_t h = video[begin].first;
    info.heights.push_back(h);
    group.clear();
    avc.clear();
    for (end = begin; end < video.size() && video[end].first == h; ++end) {
      const json* f = video[end].second;
      group.push_back(f);
      if (auto v = text(*f, "vcodec"); v && v->starts_with("avc1")) avc.push_back(f);
    }
    // H.264 ("avc1") goes before a higher rate: with avc1 at 2500 and another codec at 4000, the
    // avc1 format is taken.
    const json* chosen = highest_rate(avc.empty() ? group : avc);
    std::uint32_t s = h;
    // An upright video is labelled by its width: 1080 x 1920 reads "1080p", while its option value
    // stays "1920".
    if (auto w = whole32(*chosen, "width"); w && *w > 0 && *w < h) s = *w;
    std::string label = quality_label(s, number(*chosen, "fps"));
    std::optional<std::uint64_t> size = estimate_format_size(*chosen, info.duration);
    // A format without sound will be joined with an audio track, so the estimate covers both; the
    // sum stops at the 64-bit maximum instead of wrapping.
    if (size && is_text(*chosen, "acodec", "none")) {
      std::uint64_t add = info.audio_size.value_or(0);
      *size = add > std::numeric_limits<std::uint64_t>::max() - *size ? std::numeric_limits<std::uint64_t>::max() : *size + add;
    }
    // Two heights can share a label, such as upright 1080 x 1920 and wide 1920 x 1080. The taller
    // one comes first and keeps the option; `heights` still lists both.
    if (labels.insert(label).second) info.options.push_back({std::to_string(h), std::move(label), size});
  }
  auto title = text(doc, "title");
  info.title = title ? *title : "video";
  return info;
}

// A "url" that does not begin with "http" is not used as an address: the watch address is built
// from "id" instead. Without a usable address or id there is no entry.
std::optional<PlaylistEntry> playlist_entry_from_json(const json& e) {
  auto raw = text(e, "url");
  if (!raw) raw = text(e, "webpage_url");
  if (!raw) return std::nullopt;
  PlaylistEntry entry;
  if (raw->size() >= 4 && raw->starts_with("http")) {
    entry.url = *raw;
  } else {
    auto id = text(e, "id");
    if (!id) return std::nullopt;
    entry.url = std::string(kMainSiteWatch) + *id;
  }
  auto title = text(e, "title");
  entry.title = title ? *title : "video";
  entry.duration = number(e, "duration");
  return entry;
}

std::string playlist_query_link(const std::string& trimmed) {
  auto u = Url::parse(trimmed);
  if (!u || !is_video_site(trimmed) || !u->query()) return trimmed;
  std::optional<std::string> list;
  std::string_view q = *u->query();
  while (!list) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    // The name is decoded before comparing, so "li%73t" matches too; a bare "list" without "="
    // gives an empty value.
    if (percent_decode_form(pair.substr(0, eq)) == "list")
      list = eq == std::string_view::npos ? std::string() : percent_decode_form(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  if (!list) return trimmed;
  const std::string& host = u->host();
  if (host.find(kMainSiteName) == std::string::npos && host != kMainSiteShortHost) return trimmed;
  return std::string(kMainSitePlaylist) + *list;
}

Status ensure_site_tools() {
  std::vector<std::string> missing;
  if (!tools::locate_tool("yt-dlp")) missing.emplace_back("yt-dlp");
  if (!tools::locate_tool("deno") && !find_js_runtime()) missing.emplace_back("deno");
  // Held until the function returns, so the second lookup and the install happen under one lock.
  auto guard = tools::lock_installs();
  for (const auto& name : missing) {
    // Looked up again because another holder of the lock may have installed it since the first
    // check.
    if (tools::locate_tool(name)) continue;
    if (auto s = tools::install_tool(name, {}); !s) return s;
  }
  return {};
}

Result<SiteInfo> site_info(const std::string& url, const SiteTiming& timing) {
  // Must come before locate_ytdlp, which could otherwise miss a copy that is only now being
  // installed.
  if (auto s = ensure_site_tools(); !s) return fail(s.error());
  const std::string link(trim_white(url));
  auto ytdlp = locate_ytdlp();
  if (!ytdlp) return fail(kNoYtdlp);
  tools::ChildSpec spec = build_ytdlp_command(*ytdlp, false);
  // "--" ends the options, so a link beginning with "-" is still read as a link.
  spec.args.insert(spec.args.end(), {"-J", "--", link});
  auto doc = run_json_query(std::move(spec), timing);
  if (!doc) return fail(doc.error());
  return parse_site_info(*doc);
}

Result<SitePlaylist> site_playlist(const std::string& url, const SiteTiming& timing) {
  if (auto s = ensure_site_tools(); !s) return fail(s.error());
  const std::string link = playlist_query_link(std::string(trim_white(url)));
  auto ytdlp = locate_ytdlp();
  if (!ytdlp) return fail(kNoYtdlp);
  tools::ChildSpec spec = build_ytdlp_command(*ytdlp, true);
  // "--flat-playlist" lists the videos without querying each one's page, which keeps long
  // playlists quick; titles or durations may therefore be absent.
  spec.args.insert(spec.args.end(), {"--flat-playlist", "-J", "--", link});
  auto doc = run_json_query(std::move(spec), timing);
  if (!doc) return fail(doc.error());
  // Elements that give no entry are skipped, and a document without an "entries" array yields an
  // empty playlist, not an error.
  SitePlaylist out;
  if (const json* entries = key(*doc, "entries"); entries && entries->is_array())
    for (const auto& e : *entries)
      if (auto entry = playlist_entry_from_json(e)) out.entries.push_back(std::move(*entry));
  auto title = text(*doc, "title");
  out.title = title ? *title : "playlist";
  return out;
}

// Unknown values are written as null, so every key is present whatever was found, in the order set
// here.
ordered_json site_info_json(const SiteInfo& info) {
  ordered_json o;
  o["title"] = info.title;
  o["duration"] = info.duration ? ordered_json(*info.duration) : ordered_json(nullptr);
  o["heights"] = info.heights;
  ordered_json options = ordered_json::array();
  for (const auto& q : info.options) {
    ordered_json e;
    e["value"] = q.value;
    e["label"] = q.label;
    e["size"] = q.size ? ordered_json(*q.size) : ordered_json(nullptr);
    options.push_back(std::move(e));
  }
  o["options"] = std::move(options);
  o["audio_size"] = info.audio_size ? ordered_json(*info.audio_size) : ordered_json(nullptr);
  return o;
}

ordered_json site_playlist_json(const SitePlaylist& list) {
  ordered_json o;
  o["title"] = list.title;
  ordered_json entries = ordered_json::array();
  for (const auto& e : list.entries) {
    ordered_json j;
    j["url"] = e.url;
    j["title"] = e.title;
    // Null marks an unknown duration, distinct from a real 0.
    j["duration"] = e.duration ? ordered_json(*e.duration) : ordered_json(nullptr);
    entries.push_back(std::move(j));
  }
  o["entries"] = std::move(entries);
  return o;
}

}  // namespace kolv::core::sites
