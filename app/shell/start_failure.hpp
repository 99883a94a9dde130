#pragma once
// What the windowed program adds to start-up: the tray, and a message dialog for each failure that
// ends start-up, since a desktop user sees no standard error.
#include <filesystem>

#include "app/shell/app_context.hpp"
#include "app/shell/startup.hpp"
#include "common/error.hpp"

typedef struct _GtkWindow GtkWindow;

namespace kolv::app {

class MainWindow;

// Shows the error dialog for a download database that cannot be used (naming the file, saying it
// was left untouched) and returns once the user has closed it. `parent` may be null.
void show_unusable_database(GtkWindow* parent, const std::filesystem::path& database, const Error& why);

// Shows the error dialog for any other failure that ends start-up, with the reasons, and returns
// once the user has closed it. `parent` may be null.
void show_start_failure(GtkWindow* parent, const Error& why);

// The start-up hooks of the windowed program: the tray, and the dialogs above over the main window.
SetupHooks window_setup_hooks(AppContext& app, MainWindow& window);

}  // namespace kolv::app
