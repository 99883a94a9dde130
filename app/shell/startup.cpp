/*
 * Runs start-up as one ordered pass that stops at the first fatal error, which setup_app shows
 * through a hook and returns. The manager is opened and stored in the AppContext before browser
 * requests are handed over and before the tray is built, because build_tray reads the menu
 * language from it.
 */
#include "app/shell/startup.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <glib.h>

#include "app/inbox.hpp"
#include "app/manager.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"

namespace kolv::app {

std::function<void()> exit_through_main_loop(AppContext& app) {
  return [&app] {
    // Always queued, never run in place: the caller may be any thread, and the exit must not
    // overtake what the main loop is doing.
    g_idle_add(
        [](gpointer data) -> gboolean {
          static_cast<AppContext*>(data)->exit_program(0);
          return G_SOURCE_REMOVE;
        },
        &app);
  };
}

namespace {

// told_already turns true only after the database hook has run. If that hook is empty it stays
// false, and setup_app reports the same error through cannot_start.
Status setup_steps(AppContext& app, const SetupHooks& hooks, bool& told_already) {
  app.services.start_update_check_loop(app);

  auto app_dir = roaming_app_dir();
  if (!app_dir) return fail(app_dir.error());
  auto local_dir = local_app_dir();
  if (!local_dir) return fail(local_dir.error());
  app.services.set_tools_dir(*local_dir / "tools");

  ManagerOptions options;
  options.events = app.event_sink();
  options.exit_program = exit_through_main_loop(app);
  // Must come before open_manager, which takes the options by move.
  app.services.configure_manager(options);
  auto manager = open_manager(*app_dir, std::move(options));
  if (!manager) {
    if (manager.error().kind() == ErrorKind::DatabaseUnusable && hooks.database_unusable) {
      hooks.database_unusable(*app_dir / kDatabaseFileName, manager.error());
      told_already = true;
    }
    return fail(manager.error());
  }

  if ((*manager)->settings_snapshot().auto_update_tools) app.services.start_auto_update_ytdlp(app, *app_dir);
  app.set_manager(*manager);

  // Not fatal: the failure goes to standard error and start-up continues.
  if (auto host = app.services.register_native_host(*app_dir); !host) {
    std::fprintf(stderr, "browser integration not registered: %s\n", outer_text(host.error()).c_str());
    std::fflush(stderr);
  }

  std::vector<ExternalRequest> batch;
  {
    // The lock covers only the swap, which also leaves the early list empty, so no request is
    // taken twice.
    std::lock_guard lock(app.early.lock);
    batch.swap(app.early.list);
  }
  for (auto& r : take_inbox_requests(*app_dir)) batch.push_back(std::move(r));
  // Counts early and inbox requests only: with two early, one in the inbox and one from the
  // command line, it logs 3 while 4 are handed over.
  write_log(*app_dir, fmt::format("started; {} waiting browser request(s)", batch.size()));
  if (auto own = kolv_open_request(app.args())) batch.push_back(std::move(*own));

  watch_inbox(app, hooks.inbox_watch);
  accept_external_requests(app, std::move(batch));

  if (hooks.build_tray) {
    if (auto s = hooks.build_tray(); !s) return s;
  }
  return {};
}

}  // namespace

Status setup_app(AppContext& app, const SetupHooks& hooks) {
  bool told = false;
  auto s = setup_steps(app, hooks, told);
  // A desktop user sees no standard error: whatever ends start-up is said in the window.
  if (!s && !told && hooks.cannot_start) hooks.cannot_start(s.error());
  return s;
}

}  // namespace kolv::app
