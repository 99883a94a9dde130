#pragma once
// The browsers' side of the integration: registering kolv-native-host as the native-messaging host
// "com.orva.kolv", the record the host leaves when the extension reaches it, the unpacked
// extensions shipped beside the program, and finding and opening the known browsers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/registry.hpp"

namespace kolv::app {

inline constexpr const char* kNativeHostName = "com.orva.kolv";
inline constexpr const char* kHostProgram = "kolv-native-host";
inline constexpr const char* kChromiumExtensionId = "lkpjmahcgnobifedlkahpjnmcogbeifd";
inline constexpr const char* kFirefoxExtensionId = "kolv@orva";

// One row of the built-in table of known browsers.
struct BrowserEntry {
  const char* id;
  const char* name;
  const char* program;                  // its App Paths name
  std::vector<const char*> path_names;  // the names its program goes by on PATH
  const char* page;                     // its extensions page
};
const std::vector<BrowserEntry>& browser_table();

// Writes native-host-chromium.json and native-host-firefox.json into `app_dir`, the four browsers'
// registry keys, and the manifests in the NativeMessagingHosts folders of the browsers whose
// settings folder exists in the user's home. `program_dir` is the running program's folder, where
// kolv-native-host must lie. Returns the host's path; the first failure ends the call and leaves
// what was written before.
[[nodiscard]] Result<std::filesystem::path> register_native_host(platform::Registry& registry,
                                                   const std::filesystem::path& app_dir,
                                                   const Result<std::filesystem::path>& program_dir);

// (time in seconds, browser family) from browser-seen.json in `app_dir`, or none.
std::optional<std::pair<std::int64_t, std::string>> read_browser_seen(const std::filesystem::path& app_dir);

// "extension-firefox" beside the program for the kind "firefox", else "extension-chrome-edge";
// none when that folder does not exist.
std::optional<std::filesystem::path> extension_folder(const std::string& kind,
                                                      const Result<std::filesystem::path>& program_dir);

// The browser program: the App Paths key of the current user, then of the machine; Opera's
// per-user installation under LOCALAPPDATA; then the program's names on PATH.
std::optional<std::filesystem::path> find_browser_exe(platform::Registry& registry,
                                                      const std::string& program);

// The `BrowserInfo` list in table order.
ordered_json list_browsers(platform::Registry& registry);

// Starts the browser with its extensions page; does not wait for it.
[[nodiscard]] Status open_browser_extensions(platform::Registry& registry, const std::string& id);

}  // namespace kolv::app
