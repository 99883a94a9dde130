// What the programs that drive the real window share: a private set of folders, the window and
// the application started as kolv-app starts them, and a synchronous way to run page scripts
// while the main loop keeps turning.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include "app/shell/app_context.hpp"
#include "app/shell/window.hpp"

namespace kolv::window_test {

// Prints what happened (to stderr on failure) and ends the process at once, 0 on success.
[[noreturn]] void finish(bool ok, const std::string& what);

// Gives the process the private folders every test process gets (home, application data,
// downloads, a 0700 runtime folder) under a new /tmp/<prefix>-XXXXXX, sets the dry-run and
// loopback-only variables, and writes `settings_json` as the stored settings. Returns the root.
std::filesystem::path private_environment(std::string_view prefix, std::string_view settings_json);

// Opens the display; ends the process when there is none.
void init_display(int& argc, char**& argv);

// The window and the application as the program starts them: `before_load` runs once the
// window is attached and before the page loads (for checks and signal handlers). Returns the
// application context; both it and the window live until the process ends.
kolv::app::AppContext& start_window(const std::function<void(kolv::app::MainWindow&)>& before_load = {});
// The same, handing a start-up failure back instead of ending the process.
kolv::Status try_start_window(const std::function<void(kolv::app::MainWindow&)>& before_load = {});

// What a message dialog said; `seen` once one was shown.
struct SeenDialog {
  bool seen = false;
  std::string text;
  std::string secondary;
  int polls = 0;
};

// Watches the top-level windows for a message dialog while the main loop turns; reads it into
// `seen` and closes it. Ends the process when none comes within 60 s.
void watch_for_message_dialog(SeenDialog& seen);

// Runs the main loop for `ms` milliseconds.
void pump(int ms);

// The value of one page script as text, or the script's error.
struct ScriptResult {
  std::string text;
  std::string error;
};

// Reads the result of webkit_web_view_evaluate_javascript in its ready callback.
ScriptResult script_result(GObject* view, GAsyncResult* res);

// Evaluates a script in the page, turning the main loop until it has answered.
ScriptResult evaluate(WebKitWebView* view, const std::string& script);

// Evaluates a script and returns its value as text; a script error ends the process.
std::string eval(WebKitWebView* view, const std::string& script);

// Runs a helper program (looked up on PATH) to its end while the main loop keeps turning, with
// `input` on its standard input; ends the process when it cannot start or fails.
void run(const std::string& what, const std::vector<std::string>& argv, const std::string& input = {});

// Gives the window the X keyboard focus, so that keys sent through XTest reach the page.
void focus_window(kolv::app::MainWindow& window);

// Waits until the page condition holds, polling every `poll_ms`; ends the process after
// `timeout_ms` naming `what`.
void wait_for(WebKitWebView* view, const std::string& what, const std::string& condition, int timeout_ms,
              int poll_ms);

}  // namespace kolv::window_test
