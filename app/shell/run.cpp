/*
 * Starts the program and stays in the GTK main loop until that ends. The instance socket is
 * claimed first; when another instance has taken the launch over, the process ends with code 0.
 * Otherwise the display, the window and the app context follow, later launches are accepted, the
 * page is loaded and setup_app runs before the loop. The exits here use _Exit, so run does not
 * return normally.
 */
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>

#include "app/shell/external.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/start_failure.hpp"
#include "app/shell/startup.hpp"
#include "app/shell/window.hpp"

namespace kolv::app {

namespace {

// _Exit flushes no streams and runs no destructors, hence the explicit flush.
[[noreturn]] void fatal(const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", kFatalRunError, detail.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

struct PostedLaunch {
  AppContext* app;
  SecondLaunch launch;
};

}  // namespace

void run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  char cwd_buf[PATH_MAX];
  // The folder is left empty when getcwd fails; the launch still goes on.
  SecondLaunch self{args, ::getcwd(cwd_buf, sizeof cwd_buf) ? std::string(cwd_buf) : std::string()};

  // Before any display is opened, so that a second launch works without one.
  auto dir = prepare_instance_dir();
  if (!dir) fatal(chain_text(dir.error()));
  auto guard = SingleInstance::claim(*dir, self);
  if (!guard) fatal(chain_text(guard.error()));
  if (!*guard) {
    std::fflush(nullptr);
    std::_Exit(0);
  }

  if (!gtk_init_check(&argc, &argv)) fatal("could not open the display");
  auto window = MainWindow::create();
  if (!window) fatal(chain_text(window.error()));

  // Process-wide state: lives until the process ends, never torn down.
  auto* app = new AppContext(**window, *make_services().release(), args);
  (*window)->attach(*app);

  (*guard)->start([app](SecondLaunch launch) {
    // Owned by the posted call: its destroy callback deletes it after the handler has run.
    auto* posted = new PostedLaunch{app, std::move(launch)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<PostedLaunch*>(data);
          // An exception must not unwind through GLib's C frames.
          try {
            handle_second_instance(*p->app, p->launch.args, p->launch.cwd);
          } catch (...) {
          }
          return G_SOURCE_REMOVE;
        },
        posted, [](gpointer data) { delete static_cast<PostedLaunch*>(data); });
  });

  (*window)->load();
  if (auto s = setup_app(*app, window_setup_hooks(*app, **window)); !s) fatal(chain_text(s.error()));

  window->release();
  guard->release();
  gtk_main();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace kolv::app
