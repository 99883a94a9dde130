#include "app/settings.hpp"

namespace kolv::app {

std::optional<WhenDoneAction> parse_when_done(std::string_view) { return std::nullopt; }
const char* when_done_name(WhenDoneAction) { return kWhenDoneNone; }
Settings default_settings() { return Settings{}; }
std::string default_download_dir_text() { return "."; }
Result<Settings> settings_from_json(const JsonValue&) { return fail("not ready"); }
Result<Settings> settings_from_json(const json&) { return fail("not ready"); }
Result<Settings> read_settings_text(std::string_view) { return fail("not ready"); }
Settings load_settings(const std::filesystem::path&) { return default_settings(); }
Settings sanitize_settings(Settings s) { return s; }
std::string normalize_hhmm(std::string_view) { return {}; }
ordered_json settings_to_json(const Settings&) { return {}; }
std::string settings_file_text(const Settings&) { return "{}"; }
std::string settings_reply_text(const Settings&) { return "{}"; }
Status write_settings(const Settings&, const std::filesystem::path&) { return fail("not ready"); }
std::optional<std::uint64_t> speed_limit_bytes(const Settings&) { return std::nullopt; }
std::uint64_t torrent_upload_limit_bytes(const Settings&) { return 0; }
std::optional<std::uint64_t> data_cap_bytes(const Settings&, const std::string&) { return std::nullopt; }

}  // namespace kolv::app
