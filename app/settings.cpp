/*
 * Turns settings between JSON text and a Settings value and keeps them in a file. Reading runs
 * from text to a parsed value to settings_from_json, which starts from the defaults and overwrites
 * the keys it is given. Range rules are a separate step: sanitize_settings applies them, and
 * neither load_settings nor write_settings calls it, so a value straight from a reader can still
 * hold 0 connections or weekday 9. Writing goes through settings_to_json and replaces the file
 * whole. No state is kept between calls.
 */
#include "app/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "core/util.hpp"

namespace kolv::app {

namespace {

// settings_from_json picks these by position, so this order and the order of its reading lines
// must match: index 2 is max_concurrent in both. A new key needs an entry here, a reading line at
// the same place and a line in settings_to_json.
constexpr std::array<std::string_view, 25> kSettingsKeys = {
    "download_dir",     "category_folders",  "max_concurrent",     "connections",     "speed_limit_kbps",
    "convert_to_mp4",   "keep_ts",           "language",           "theme",           "minimize_to_tray",
    "browser_confirm",  "torrent_dht",       "torrent_listen",     "torrent_seed_ratio", "torrent_upload_kbps",
    "auto_update_tools", "subtitle_langs",   "thumb_file",         "thumb_embed",     "multi_network",
    "networks",         "data_caps",         "schedule",           "when_done",       "wifi_only",
};

// read_schedule uses these by index, so a changed order would put one key's value into another's
// field.
constexpr std::array<std::string_view, 4> kScheduleKeys = {"enabled", "start", "stop", "days"};

// Indexed by the ordinal of WhenDoneAction in both directions, so the order must follow the enum:
// index 2 is "sleep" and WhenDoneAction::Sleep.
constexpr std::array<const char*, 4> kWhenDoneNames = {"none", "exit", "sleep", "shutdown"};

// Takes any byte, so weekday 9 passes here and is dropped later by sanitize_settings; one item
// that is not a byte fails the whole list.
Result<std::vector<std::uint8_t>> read_days(const JsonValue& v, std::string_view field) {
  if (v.kind != JsonValue::Kind::Array) return std::unexpected(json_type_error(field, "a list of integers from 0 to 255"));
  std::vector<std::uint8_t> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto d = read_json_u8(item, field);
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(*d);
  }
  return out;
}

Result<Schedule> read_schedule(const JsonValue& v, std::string_view /*field*/) {
  auto fields = JsonFields::open(v, kScheduleKeys, "schedule");
  if (!fields) return std::unexpected(std::move(fields.error()));
  // Keys missing inside a given schedule read as off, never, never, every day: not as the defaults
  // of a missing schedule.
  Schedule s;
  if (auto* f = fields->get(0)) KOLV_JSON_READ(s.enabled, read_json_bool(*f, kScheduleKeys[0]));
  if (auto* f = fields->get(1)) KOLV_JSON_READ(s.start, read_json_string(*f, kScheduleKeys[1]));
  if (auto* f = fields->get(2)) KOLV_JSON_READ(s.stop, read_json_string(*f, kScheduleKeys[2]));
  if (auto* f = fields->get(3)) KOLV_JSON_READ(s.days, read_days(*f, kScheduleKeys[3]));
  return s;
}

// Values are read under the outer field's name for errors, and one bad value refuses the whole
// map. A cap of 0 is accepted here and removed by sanitize_settings.
Result<std::map<std::string, std::uint64_t>> read_caps(const JsonValue& v, std::string_view field) {
  if (v.kind != JsonValue::Kind::Object)
    return std::unexpected(json_type_error(field, "an object of unsigned integers"));
  std::map<std::string, std::uint64_t> out;
  for (const auto& [name, value] : v.members) {
    auto mb = read_json_u64(value, field);
    if (!mb) return std::unexpected(std::move(mb.error()));
    out[name] = *mb;  // a name given twice keeps its last value, as a map does
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Two bytes that read as a number up to `max`: two digits, or "+" and one digit.
bool clock_part(char a, char b, int max) {
  // The limit needs no check here: one digit is at most 9, below both limits in use, 23 and 59.
  if (a == '+') return is_digit(b);
  // The digit checks come first, so the sum is built from real digits: "23" gives 2 * 10 + 3 = 23
  // and passes a limit of 23, "24" does not.
  return is_digit(a) && is_digit(b) && (a - '0') * 10 + (b - '0') <= max;
}

}  // namespace

std::optional<WhenDoneAction> parse_when_done(std::string_view text) {
  for (std::size_t i = 0; i < kWhenDoneNames.size(); ++i)
    if (text == kWhenDoneNames[i]) return static_cast<WhenDoneAction>(i);
  return std::nullopt;
}

const char* when_done_name(WhenDoneAction a) {
  auto i = static_cast<std::size_t>(a);
  // An enum value can be cast from any integer, so one outside the table gives "none" instead of
  // reading past its end.
  return i < kWhenDoneNames.size() ? kWhenDoneNames[i] : kWhenDoneNone;
}

std::string default_download_dir_text() { return kolv::default_download_dir().string(); }

// Only the folder is worked out at run time, since it depends on the environment; the rest comes
// from the member defaults.
Settings default_settings() {
  Settings s;
  s.download_dir = default_download_dir_text();
  return s;
}

Result<Settings> settings_from_json(const JsonValue& v) {
  auto fields = JsonFields::open(v, kSettingsKeys, "settings");
  if (!fields) return std::unexpected(std::move(fields.error()));
  Settings s = default_settings();
  auto key = [](std::size_t i) { return kSettingsKeys[i]; };
  // The index moves on in the condition of each line, before the test, so an absent key still uses
  // up its position and key(i) in the body names the key just looked up. A line added or removed
  // without the same change in kSettingsKeys shifts every later field.
  std::size_t i = 0;
  if (auto* f = fields->get(i)) KOLV_JSON_READ(s.download_dir, read_json_string(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.category_folders, read_json_bool(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.max_concurrent, read_json_u64(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.connections, read_json_u64(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.speed_limit_kbps, read_json_u64(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.convert_to_mp4, read_json_bool(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.keep_ts, read_json_bool(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.language, read_json_string(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.theme, read_json_string(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.minimize_to_tray, read_json_bool(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.browser_confirm, read_json_bool(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.torrent_dht, read_json_bool(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.torrent_listen, read_json_bool(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.torrent_seed_ratio, read_json_number(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.torrent_upload_kbps, read_json_u64(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.auto_update_tools, read_json_bool(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.subtitle_langs, read_json_string(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.thumb_file, read_json_bool(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.thumb_embed, read_json_bool(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.multi_network, read_json_bool(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.networks, read_json_string_list(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.data_caps, read_caps(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.schedule, read_schedule(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.when_done, read_json_string(*f, key(i)));
  if (auto* f = fields->get(++i)) KOLV_JSON_READ(s.wifi_only, read_json_bool(*f, key(i)));
  return s;
}

// Converts first, so that both input forms obey the one set of rules above.
Result<Settings> settings_from_json(const json& v) {
  auto value = to_json_value(v);
  if (!value) return std::unexpected(std::move(value.error()));
  return settings_from_json(*value);
}

Result<Settings> read_settings_text(std::string_view text) {
  auto value = parse_json_value(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return settings_from_json(*value);
}

// Bytes that cannot be read give the defaults with no rejection; refused content gives the
// defaults and the reason. A caller needs that difference to set aside only a file whose content
// was seen and refused.
SettingsFileRead read_settings_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return {default_settings(), std::nullopt};
  auto s = read_settings_text(*bytes);
  if (!s) return {default_settings(), std::move(s.error())};
  return {std::move(*s), std::nullopt};
}

// Drops the reason of a rejection; a caller that must keep a refused file needs
// read_settings_file.
Settings load_settings(const std::filesystem::path& path) {
  return read_settings_file(path).settings;
}

Result<std::string> set_damaged_settings_aside(const std::filesystem::path& path) {
  // A rename keeps the very bytes (and a link as a link); the next settings write syncs the folder.
  // Each damaged file gets a free name of its own: an earlier one kept aside may be the user's only
  // copy of their settings.
  for (std::uint64_t n = 0;; ++n) {
    std::string name = n == 0 ? std::string(kDamagedSettingsFileName)
                              : core::numbered_file_name(kDamagedSettingsFileName, n);
    const std::filesystem::path target = path.parent_path() / name;
    // The move itself refuses a taken name, so no file can slip in between a check and the rename
    // and be overwritten.
    const int err = move_no_replace_at(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str());
    if (err == 0) return name;
    // Only a taken name is worth another number; with any other error, such as a missing
    // permission, the loop could go on without end.
    if (err != EEXIST)
      return fail(os_error(err).context(fmt::format("could not keep {} aside", path.string())));
  }
}

// The length is tested first, which makes the fixed positions valid to read. "02:00" and "+7:30"
// come back as they are; "2:00" has four bytes and "24:00" fails the hour limit, so both become
// empty, which means never.
std::string normalize_hhmm(std::string_view t) {
  if (t.size() == 5 && t[2] == ':' && clock_part(t[0], t[1], 23) && clock_part(t[3], t[4], 59))
    return std::string(t);
  return {};
}

// Each correction stands alone and leaves a value already in range as it is, so a second pass
// changes nothing more.
Settings sanitize_settings(Settings s) {
  if (s.max_concurrent == 0) s.max_concurrent = 1;
  if (s.max_concurrent > 20) s.max_concurrent = 20;
  if (s.connections == 0) s.connections = 1;
  if (s.connections > 64) s.connections = 64;
  // NaN compares false with both limits, so only the finite check catches it. Infinity also
  // becomes 0.0 here, not 10.0, while 12.5 is cut to 10.0 on the next line.
  if (!std::isfinite(s.torrent_seed_ratio) || s.torrent_seed_ratio < 0.0) s.torrent_seed_ratio = 0.0;
  if (s.torrent_seed_ratio > 10.0) s.torrent_seed_ratio = 10.0;
  if (!parse_when_done(s.when_done)) s.when_done = kWhenDoneNone;
  s.schedule.start = normalize_hhmm(s.schedule.start);
  s.schedule.stop = normalize_hhmm(s.schedule.stop);
  // The remaining days keep their order and any repeats: 0, 7, 6 becomes 0, 6.
  std::erase_if(s.schedule.days, [](std::uint8_t d) { return d > 6; });
  std::erase_if(s.data_caps, [](const auto& cap) { return cap.second == 0; });
  if (is_blank(s.download_dir)) s.download_dir = default_download_dir_text();
  return s;
}

// Keys are kept in the order they are inserted, so the order of these lines is the order in the
// file.
ordered_json settings_to_json(const Settings& s) {
  ordered_json schedule = ordered_json::object();
  schedule["enabled"] = s.schedule.enabled;
  schedule["start"] = s.schedule.start;
  schedule["stop"] = s.schedule.stop;
  // Made an array before the loop so that an empty list is written as [] and not as null;
  // `networks` below needs the same.
  schedule["days"] = ordered_json::array();
  for (auto d : s.schedule.days) schedule["days"].push_back(d);
  ordered_json caps = ordered_json::object();
  for (const auto& [name, mb] : s.data_caps) caps[name] = mb;  // map order: ascending bytes of the name

  ordered_json j = ordered_json::object();
  j["download_dir"] = s.download_dir;
  j["category_folders"] = s.category_folders;
  j["max_concurrent"] = s.max_concurrent;
  j["connections"] = s.connections;
  j["speed_limit_kbps"] = s.speed_limit_kbps;
  j["convert_to_mp4"] = s.convert_to_mp4;
  j["keep_ts"] = s.keep_ts;
  j["language"] = s.language;
  j["theme"] = s.theme;
  j["minimize_to_tray"] = s.minimize_to_tray;
  j["browser_confirm"] = s.browser_confirm;
  j["torrent_dht"] = s.torrent_dht;
  j["torrent_listen"] = s.torrent_listen;
  j["torrent_seed_ratio"] = s.torrent_seed_ratio;
  j["torrent_upload_kbps"] = s.torrent_upload_kbps;
  j["auto_update_tools"] = s.auto_update_tools;
  j["subtitle_langs"] = s.subtitle_langs;
  j["thumb_file"] = s.thumb_file;
  j["thumb_embed"] = s.thumb_embed;
  j["multi_network"] = s.multi_network;
  j["networks"] = ordered_json::array();
  for (const auto& n : s.networks) j["networks"].push_back(n);
  j["data_caps"] = std::move(caps);
  j["schedule"] = std::move(schedule);
  j["when_done"] = s.when_done;
  j["wifi_only"] = s.wifi_only;
  return j;
}

std::string settings_file_text(const Settings& s) { return dump_json(settings_to_json(s), 2); }

std::string settings_reply_text(const Settings& s) { return dump_json(settings_to_json(s)); }

Status write_settings(const Settings& s, const std::filesystem::path& path) {
  // A rename would replace a file the user made read-only; such a file refuses the save, as
  // writing it in place would.
  int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  // The descriptor serves only as the test: without O_TRUNC the content stays untouched, and
  // O_NONBLOCK keeps the open from waiting if the path is a FIFO. ENOENT is let through because
  // the first save has no file yet.
  if (probe >= 0) {
    ::close(probe);
  } else if (errno != ENOENT) {
    return fail(os_error_text(errno));
  }
  auto written = write_file_atomic_keeping(path, settings_file_text(s));
  if (!written) {
    // The caller shows only the outermost message: make that the system's own text.
    const auto& chain = written.error().chain();
    return fail(chain.empty() ? std::string("could not write settings") : chain.back());
  }
  return {};
}

// 0 in the settings means no limit and is told as none, so a caller never gets a limit of 0 bytes.
// A setting of 500 gives 512000.
std::optional<std::uint64_t> speed_limit_bytes(const Settings& s) {
  if (s.speed_limit_kbps == 0) return std::nullopt;
  return kib_per_second_to_bytes(s.speed_limit_kbps);
}

// Here 0 stays 0, this limit's own form of none; 100 gives 102400.
std::uint64_t torrent_upload_limit_bytes(const Settings& s) { return kib_per_second_to_bytes(s.torrent_upload_kbps); }

// The test for 0 covers settings that have not passed sanitize_settings. A cap of 2000 gives
// 2097152000 bytes.
std::optional<std::uint64_t> data_cap_bytes(const Settings& s, const std::string& network) {
  auto it = s.data_caps.find(network);
  if (it == s.data_caps.end() || it->second == 0) return std::nullopt;
  return megabytes_to_bytes(it->second);
}

}  // namespace kolv::app
