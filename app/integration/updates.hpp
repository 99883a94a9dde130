#pragma once
// The program's own updates: the manifest check (30 s after start, then every six hours, or on
// request), the offer kept in `UpdateState` and sent as "update", and the installation of an offer:
// download into a private folder with "update-progress" events, SHA-256 check, start of the
// installer, and the end of the program 1.5 s later.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/version.hpp"

namespace kolv::app {

class AppContext;

// The key of this build's entry in latest.json.
inline constexpr const char* kUpdatePlatform = "linux";
// The maker's web site; update downloads and links must lie below it.
inline constexpr const char* kUpdateSiteBase = "https://kolv.orva.example/";
// The built-in manifest address, used unless KOLV_UPDATE_URL names another.
inline constexpr const char* kUpdateManifestUrl =
    "https://kolv.orva.example/wp-content/uploads/kolv/latest.json";

// latest.json is a few hundred bytes; a larger answer is refused before it costs memory.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// Every wait of the updater, with the real values as defaults; tests shrink them.
struct UpdateTiming {
  std::chrono::milliseconds first_check{30'000};
  std::chrono::milliseconds check_interval{21'600'000};
  std::chrono::milliseconds request_timeout{20'000};  // the whole manifest request
  std::chrono::seconds stall_timeout{60};       // an installer download that moves no byte this long ends
  std::chrono::milliseconds exit_delay{1'500};  // from the installer's start to the program's end
};

// A newer version on offer.
struct UpdateInfo {
  std::string current;
  std::string version;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // lower case; empty when the manifest gave none
  bool operator==(const UpdateInfo&) const = default;
};

ordered_json update_info_json(const UpdateInfo& info);
std::optional<UpdateInfo> update_info_from_json(const ordered_json& j);

// KOLV_UPDATE_URL when set and not blank, else the built-in address.
std::string update_manifest_url();
// Below the site, or, while KOLV_UPDATE_URL is set at all, any address beginning with "http".
bool is_trusted_update_url(std::string_view url);
// "v0.3.5-beta" -> {0, 3, 5}: leading "v"s dropped, cut at "-" or "+", a piece that is no number is 0.
std::vector<std::uint64_t> parse_version(std::string_view text);
// -1, 0, 1 as a is older than, equal to or newer than b (missing pieces count as 0).
int compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);
// The offer of `platform` when its version is newer than `current`; none when there is no such entry
// or it is not newer; an error when the manifest is malformed or the address is not on the site
// (any address passes while KOLV_UPDATE_URL is set).
[[nodiscard]] Result<std::optional<UpdateInfo>> evaluate_manifest(std::string_view text, std::string_view platform,
                                                    std::string_view current);
// "KOLV-0.3.5-Setup": the version keeps only dots, digits and ASCII letters.
std::string installer_file_name(std::string_view version);

// Fetches and evaluates the manifest, logs the outcome, replaces `UpdateState` and sends "update" on
// success; the whole error chain (also logged) on failure, leaving `UpdateState` as it was.
[[nodiscard]] Result<std::optional<UpdateInfo>> check_for_update(AppContext& app, const UpdateTiming& timing = {});
// Checks after `first_check` and then every `check_interval` until `stop` fires.
void update_check_loop(AppContext& app, const UpdateTiming& timing, const CancellationToken& stop);

// Downloads, verifies and starts the installer of the offer in `UpdateState`; then the program ends
// after `exit_delay`.
[[nodiscard]] Status update_install(AppContext& app, const UpdateTiming& timing = {});
// Opens a trusted update address with the desktop's opener ("invalid update address" otherwise).
[[nodiscard]] Status update_open(std::string_view url);

}  // namespace kolv::app
