#pragma once
// The one-time actions after all downloads are done: sleep, shutdown, exit.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kolv::platform {

// The wall message of a scheduled shutdown; its cancel hint is the command that cancels a pending
// shutdown here.
inline constexpr const char* kShutdownMessage =
    "ORVA Download Manager: all downloads finished. Run 'shutdown -c' to cancel.";

// True when KOLV_DRY_RUN_ACTIONS is set (the empty value included) to valid text: actions are then
// recorded, never carried out.
bool dry_run_actions();

// Appends the action's name as one line to dry-run-actions.log in `app_dir` and remembers it as the
// last recorded action. Never fails.
void record_dry_run_action(const std::filesystem::path& app_dir, std::string_view action);

// The last action recorded in this process, or none.
std::optional<std::string> last_dry_run_action();

// Starts `systemctl suspend` without waiting; fails only when it cannot start.
[[nodiscard]] Status suspend_system();

// Starts `shutdown -h +1` with kShutdownMessage; cancellable with `shutdown -c`.
[[nodiscard]] Status schedule_shutdown();

// Flushes the standard streams and ends the process with code 0 at once, without clean-up.
[[noreturn]] void exit_now();

// Carries out (or, in dry-run mode, records) "exit", "sleep" or "shutdown"; any other text does
// nothing. "exit" calls `exit_program` (exit_now when empty). Failures to start are ignored.
void perform_power_action(const std::string& action, const std::filesystem::path& app_dir,
                          const std::function<void()>& exit_program);

}  // namespace kolv::platform
