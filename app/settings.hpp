#pragma once
// The user's preferences: the `Settings` value, its file `settings.json`, the lenient reader, the
// sanitiser every loaded or saved value passes through, and the unit conversions of its numbers.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_fields.hpp"
#include "common/numbers.hpp"

namespace kolv::app {

inline constexpr const char* kSettingsFileName = "settings.json";
// Where a settings file that could not be read is kept, so that the first save does not destroy
// what the user had; when that name is taken, the first free numbered form of it.
inline constexpr const char* kDamagedSettingsFileName = "settings.json.damaged";
// The notice that tells the page the settings were damaged and the defaults apply.
inline constexpr const char* kSettingsDamagedNotice = "settings_damaged";

// Daily start and stop. `start`/`stop` are "HH:MM" or empty for never; `days` 0 = Sunday .. 6,
// empty = every day. A bare Schedule{} is what a `schedule` object with no keys reads as; the
// default Settings carry default_schedule().
struct Schedule {
  bool enabled = false;
  std::string start;
  std::string stop;
  std::vector<std::uint8_t> days;

  bool operator==(const Schedule&) const = default;
};

// Off, 02:00 to 08:00, every day.
inline Schedule default_schedule() { return Schedule{false, "02:00", "08:00", {}}; }

// The one-time action when all downloads are done, as the texts "none", "exit", "sleep", "shutdown".
enum class WhenDoneAction { None, Exit, Sleep, Shutdown };
inline constexpr const char* kWhenDoneNone = "none";
// Exact, case-sensitive; none for any other text.
std::optional<WhenDoneAction> parse_when_done(std::string_view text);
const char* when_done_name(WhenDoneAction a);

// Member defaults are the file's defaults except `download_dir`, which default_settings() fills.
struct Settings {
  std::string download_dir;
  bool category_folders = false;
  std::uint64_t max_concurrent = 3;
  std::uint64_t connections = 8;
  std::uint64_t speed_limit_kbps = 0;
  bool convert_to_mp4 = true;
  bool keep_ts = false;
  std::string language = "bn";
  std::string theme = "system";
  bool minimize_to_tray = true;
  bool browser_confirm = true;
  bool torrent_dht = true;
  bool torrent_listen = false;
  double torrent_seed_ratio = 0.0;
  std::uint64_t torrent_upload_kbps = 100;
  bool auto_update_tools = true;
  std::string subtitle_langs;
  bool thumb_file = false;
  bool thumb_embed = true;
  bool multi_network = false;
  std::vector<std::string> networks;
  std::map<std::string, std::uint64_t> data_caps;  // network name → MB; byte order of the name
  Schedule schedule = default_schedule();
  std::string when_done = kWhenDoneNone;
  bool wifi_only = false;

  bool operator==(const Settings&) const = default;
};

// Every key at its default; `download_dir` is default_download_dir_text().
Settings default_settings();

// KOLV_DOWNLOADS when set and not empty, else the user's Downloads folder; computed at each call,
// neither checked nor created.
std::string default_download_dir_text();

// Reads a Settings value (object, or array in key order) by the lenient rules; a rejection is whole.
[[nodiscard]] Result<Settings> settings_from_json(const JsonValue& v);
[[nodiscard]] Result<Settings> settings_from_json(const json& v);
// The same from text; white space around the value only.
[[nodiscard]] Result<Settings> read_settings_text(std::string_view text);

// What reading settings.json found.
struct SettingsFileRead {
  Settings settings;              // the file's value; the defaults when it is missing or rejected
  std::optional<Error> rejected;  // the file was read but its content refused: why
};
// Reads the file by the lenient rules, telling a file whose content was refused from one that is
// missing or cannot be read. Never writes.
SettingsFileRead read_settings_file(const std::filesystem::path& path);

// The file's value, or the defaults when it is missing, unreadable or rejected. Never writes.
Settings load_settings(const std::filesystem::path& path);

// Moves a rejected settings file to kDamagedSettingsFileName in its folder, or to the first free
// numbered form of that name ("settings.json (1).damaged"), never over a file kept earlier, so that
// the next save starts a new file instead of overwriting it. Returns the name it got.
[[nodiscard]] Result<std::string> set_damaged_settings_aside(const std::filesystem::path& path);

// Corrects out-of-range values (never rejects): counts clamped, unknown when_done → "none", bad
// times emptied, weekdays above 6 dropped, zero caps dropped, blank folder → default.
Settings sanitize_settings(Settings s);

// "HH:MM" (or a "+" and one digit in either half) unchanged; anything else the empty text.
std::string normalize_hhmm(std::string_view text);

// JSON form with keys in file order.
ordered_json settings_to_json(const Settings& s);
// The file's bytes: two-space indentation, no final line break.
std::string settings_file_text(const Settings& s);
// Compact form: the reply of `get_settings` and `save_settings`.
std::string settings_reply_text(const Settings& s);

// Replaces the file whole through a sibling temporary file, so a crash never leaves a half-written
// file; concurrent writers each leave one complete value. A file that cannot be opened for writing
// (read-only) refuses the save and keeps its content. Errors carry the system's text.
[[nodiscard]] Status write_settings(const Settings& s, const std::filesystem::path& path);

// Unit products of user numbers, saturating instead of wrapping.
constexpr std::uint64_t kib_per_second_to_bytes(std::uint64_t kib) { return saturating_mul(kib, 1024); }
constexpr std::uint64_t megabytes_to_bytes(std::uint64_t mb) { return saturating_mul(mb, 1'048'576); }
// Per-download speed limit in bytes per second; none when the setting is 0.
std::optional<std::uint64_t> speed_limit_bytes(const Settings& s);
// Upload limit of the torrent engine in bytes per second (0 = none).
std::uint64_t torrent_upload_limit_bytes(const Settings& s);
// The monthly cap of a network in bytes, or none when it has no cap.
std::optional<std::uint64_t> data_cap_bytes(const Settings& s, const std::string& network);

}  // namespace kolv::app
