#pragma once
// Making the program the current user's handler of magnet links and .torrent files: the classes,
// capabilities and backups in the registry, and for the desktop a .desktop entry with the defaults
// for x-scheme-handler/magnet and application/x-bittorrent in mimeapps.list.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/registry.hpp"

namespace kolv::app {

inline constexpr const char* kDesktopFileName = "com.orva.downloadmanager.desktop";
inline constexpr const char* kMagnetMime = "x-scheme-handler/magnet";
inline constexpr const char* kTorrentMime = "application/x-bittorrent";

// Where the desktop keeps its application entries and default handlers: the user's own, which the
// program writes, and the system's, which it only reads.
struct DesktopPlaces {
  std::filesystem::path applications_dir;  // $XDG_DATA_HOME/applications or ~/.local/share/applications
  std::filesystem::path mimeapps_file;     // $XDG_CONFIG_HOME/mimeapps.list or ~/.config/mimeapps.list
  // The desktops of $XDG_CURRENT_DESKTOP in order, in lower case: each one's own list
  // ("<desktop>-mimeapps.list") ranks above the common one of the same folder.
  std::vector<std::string> desktops;
  std::vector<std::filesystem::path> config_dirs;  // $XDG_CONFIG_DIRS, else /etc/xdg
  std::vector<std::filesystem::path> data_dirs;    // $XDG_DATA_DIRS, else /usr/local/share and /usr/share
};
// The places of the current user; none without a home folder.
std::optional<DesktopPlaces> user_desktop_places();

// The application entry (its desktop file ID) that opens `mime` by the desktop's own lookup: the
// lists of the user's configuration folder, then of the system's configuration folders, then of the
// data folders' "applications", each folder's desktop-specific lists before its mimeapps.list; in the
// first list that names a default, the first entry of it that is installed. None when no list names
// an installed default.
std::optional<std::string> desktop_default_handler(const DesktopPlaces& places, const std::string& mime);

struct TorrentHandlerStatus {
  bool magnet = false;
  bool torrent = false;
};
ordered_json to_json(const TorrentHandlerStatus& s);

// Registers `program` (its full path) as the handler; the first failing write ends the call.
[[nodiscard]] Status register_torrent_handler(platform::Registry& registry, const std::optional<DesktopPlaces>& desktop,
                                const std::filesystem::path& program);
// Gives the handling back to what it was before; fails only when a restore fails.
[[nodiscard]] Status unregister_torrent_handler(platform::Registry& registry, const std::optional<DesktopPlaces>& desktop);
// Whether magnet links and .torrent files are ours, in the registry and on the desktop.
TorrentHandlerStatus torrent_handler_status(platform::Registry& registry,
                                            const std::optional<DesktopPlaces>& desktop);

// The (default) value of `key` as text, or none.
std::optional<std::string> read_default_value(platform::Registry& registry, platform::Hive hive,
                                              const std::string& key);

// The default-handler list for `mime` in the [Default Applications] group of a mimeapps.list text,
// as written ("" when there is none).
std::string mimeapps_default(const std::string& text, const std::string& mime);
// The text with the default for `mime` set to `value` (or removed when `value` is empty); every
// other line stays as it was.
std::string mimeapps_with_default(const std::string& text, const std::string& mime, const std::string& value);

}  // namespace kolv::app
