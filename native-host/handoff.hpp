#pragma once
// What the host does with each message: record that the extension reached it, answer "ping", and
// hand an "add" over to kolv-app through the inbox folder, waiting until the program has taken it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/version.hpp"

namespace kolv::host {

inline constexpr const char* kHostVersion = kAppVersion;
inline constexpr const char* kAppProgram = "kolv-app";

// How long the host waits for kolv-app to collect a request file.
struct HandoffTimes {
  std::chrono::milliseconds check_interval{250};
  int checks = 40;
};

struct HostContext {
  // The folder the host program lies in (kolv-app must lie beside it); none when unknown.
  std::optional<std::filesystem::path> program_dir;
  // The browser's first command-line argument, if any.
  std::optional<std::string> first_argument;
  HandoffTimes times;
};

// "chromium" for a first argument that starts with "chrome-extension://", else "firefox".
std::string browser_family(const std::optional<std::string>& first_argument);

// kolv-app beside the host when it is an existing regular file.
std::optional<std::filesystem::path> find_app(const HostContext& ctx);

// Starts kolv-app with "--kolv-inbox" and the request file, detached: its own session, standard
// streams on /dev/null, no descriptor of the host inherited, default signal handling.
Status launch_app(const std::filesystem::path& app, const std::filesystem::path& request_file);

// Handles one parsed message and returns the reply; never fails (failures are error replies).
json handle_message(const json& message, const HostContext& ctx);

}  // namespace kolv::host
