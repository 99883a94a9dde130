#pragma once
// Where the program keeps its files on this system.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kolv {

inline constexpr const char* kAppIdentifier = "com.orva.downloadmanager";

// Roaming application data: APPDATA, else $XDG_CONFIG_HOME or ~/.config; plus the identifier.
// Only resolves the path; see ensure_private_dir.
[[nodiscard]] Result<std::filesystem::path> roaming_app_dir();
// Local application data (the tools folder lives here): LOCALAPPDATA, else $XDG_DATA_HOME or
// ~/.local/share; plus the identifier.
[[nodiscard]] Result<std::filesystem::path> local_app_dir();
// KOLV_DOWNLOADS, else $USERPROFILE/Downloads, else $HOME/Downloads, else ".".
std::filesystem::path default_download_dir();
// $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
std::filesystem::path temp_dir();
// The folder the running program lies in.
[[nodiscard]] Result<std::filesystem::path> executable_dir();

// The folders of a PATH value (`:`-separated), in order. Empty and relative entries are skipped:
// they would search whatever folder the program happens to run in.
std::vector<std::filesystem::path> path_folders(std::string_view path_value);
// The first executable regular file called `name` in the folders of $PATH; none without one.
std::optional<std::filesystem::path> find_executable_on_path(std::string_view name);

// Creates the folder (and missing parents) with mode 0700; an existing folder must be owned by us
// and is narrowed to 0700. A link of ours to a folder of ours is accepted when no other user can
// write into that folder.
[[nodiscard]] Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace kolv
