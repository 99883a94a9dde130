#pragma once
// Program start: the single-instance check, the window, then setup_app wiring the subsystems in
// their fixed order, then the event loop for the rest of the process's life.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/app_context.hpp"
#include "app/shell/external.hpp"
#include "common/error.hpp"

namespace kolv::app {

inline constexpr const char* kFatalRunError = "error while running ORVA Download Manager";

struct SetupHooks {
  // Builds the tray; a failure ends start-up.
  std::function<Status()> build_tray;
  // Tells the user, before start-up ends, that the download database cannot be used: a desktop
  // user sees no standard error. Empty: nothing but the failure itself.
  std::function<void(const std::filesystem::path& database, const Error& why)> database_unusable;
  // The same for every other failure that ends start-up (a settings folder that cannot be made or
  // written, no tray). Empty: nothing but the failure itself.
  std::function<void(const Error& why)> cannot_start;
  InboxWatchTiming inbox_watch;
};

// The manager's "exit" action: asks the front end to end the program from the main loop, whatever
// thread calls it (the when-done action runs on the schedule's thread).
std::function<void()> exit_through_main_loop(AppContext& app);

// Wires the program once, on the main thread, after the window exists: update check, tools folder,
// manager, helper-tool refresh, browser host registration, waiting requests (Early, inbox, the
// program's own --kolv-open), inbox watch, tray. A failure is fatal to the caller.
[[nodiscard]] Status setup_app(AppContext& app, const SetupHooks& hooks);

// The program: never returns. A second launch hands its arguments to the running instance and ends.
[[noreturn]] void run(int argc, char** argv);

}  // namespace kolv::app
