/*
 * Runs a GTK application and its web view inside one test process and turns asynchronous work into
 * plain blocking calls. A test sets the environment first, then opens the display, then starts the
 * window, since each step reads what the one before set up. Scripts, helper programs and waits all
 * turn the default GLib main context on the calling thread, so the window keeps handling events
 * and timers while a test waits. Failures in these helpers end in finish(), which leaves the
 * process, so callers carry no error paths of their own.
 */
#include "tests/window/window_harness.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <gtk/gtk.h>

#include "app/shell/start_failure.hpp"
#include "app/shell/startup.hpp"

// Xlib names a macro Status: it comes after our own headers, which use the word as a type.
#include <gdk/gdkx.h>

namespace kolv::window_test {

using namespace kolv::app;
using Clock = std::chrono::steady_clock;

namespace {
// Set by try_start_window before the page loads; start_window reads it once start-up has
// succeeded.
AppContext* g_app = nullptr;
}  // namespace

void finish(bool ok, const std::string& what) {
  std::fprintf(ok ? stdout : stderr, "%s\n", what.c_str());
  std::fflush(nullptr);
  // _Exit runs no destructors or atexit handlers, so a live window and its threads are not torn
  // down; that is why the streams are flushed by hand above.
  std::_Exit(ok ? 0 : 1);
}

std::filesystem::path private_environment(std::string_view prefix, std::string_view settings_json) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; `root` points
  // into it.
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  const char* root = ::mkdtemp(tmpl.data());
  if (!root) finish(false, "no temporary folder");
  const std::filesystem::path r(root);
  for (const char* sub : {"home", "appdata", "localappdata", "downloads", "runtime"})
    std::filesystem::create_directories(r / sub);
  // The mode create_directories gives depends on the umask, while XDG_RUNTIME_DIR must be open to
  // its owner alone.
  std::filesystem::permissions(r / "runtime", std::filesystem::perms::owner_all);
  setenv("HOME", (r / "home").c_str(), 1);
  setenv("APPDATA", (r / "appdata").c_str(), 1);
  setenv("LOCALAPPDATA", (r / "localappdata").c_str(), 1);
  setenv("KOLV_DOWNLOADS", (r / "downloads").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (r / "runtime").c_str(), 1);
  setenv("KOLV_DRY_RUN_ACTIONS", "", 1);
  setenv("KOLV_UPDATE_URL", "http://127.0.0.1:9/latest.json", 1);
  const auto app_dir = r / "appdata" / "com.orva.downloadmanager";
  std::filesystem::create_directories(app_dir);
  // The temporary stream closes at the end of this statement, so the settings are on disk before
  // the caller starts the application.
  std::ofstream(app_dir / "settings.json") << settings_json;
  return r;
}

void init_display(int& argc, char**& argv) {
  if (!gtk_init_check(&argc, &argv)) finish(false, "no display");
}

// Spelt Result<void>: Xlib's Status macro stands in the way of the usual name here.
Result<void> try_start_window(const std::function<void(MainWindow&)>& before_load) {
  auto window = MainWindow::create();
  if (!window) finish(false, "window: " + chain_text(window.error()));
  // Ownership is given up on purpose: the static context below keeps a reference to the window
  // until the process ends.
  MainWindow* w = window->release();
  // Both statics are built on the first call and tied to that window, so a process starts one
  // window.
  static Services services;
  static AppContext app(*w, services, {"kolv-app"});
  g_app = &app;
  w->attach(app);
  if (before_load) before_load(*w);
  w->load();
  return setup_app(app, window_setup_hooks(app, *w));
}

namespace {

// Timer callback, so it also runs while start-up is held in a dialog's own main loop; the close
// response then lets that loop return.
gboolean look_for_dialog(gpointer data) {
  auto* seen = static_cast<SeenDialog*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(w->data, "text", &text, "secondary-text", &secondary, nullptr);
    seen->seen = true;
    seen->text = text ? text : "";
    seen->secondary = secondary ? secondary : "";
    g_free(text);
    g_free(secondary);
    gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CLOSE);
    // Frees the list cells alone; GTK owns the windows in them.
    g_list_free(windows);
    return G_SOURCE_REMOVE;
  }
  g_list_free(windows);
  // A safety net: the dialog is there within a second on any machine.
  if (++seen->polls > 600) finish(false, "no dialog within 60 s");
  return G_SOURCE_CONTINUE;
}

}  // namespace

// At 100 ms a poll, the limit of 600 polls makes 60 s. `seen` must outlive the timer, which keeps
// its address.
void watch_for_message_dialog(SeenDialog& seen) { g_timeout_add(100, look_for_dialog, &seen); }

AppContext& start_window(const std::function<void(MainWindow&)>& before_load) {
  if (auto s = try_start_window(before_load); !s) finish(false, "start-up: " + chain_text(s.error()));
  return *g_app;
}

void run(const std::string& what, const std::vector<std::string>& argv, const std::string& input) {
  std::vector<gchar*> args;
  for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  gint in_fd = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                nullptr, &pid, &in_fd, nullptr, nullptr, &error)) {
    const std::string msg = error ? error->message : "unknown";
    if (error) g_error_free(error);
    finish(false, "could not start " + what + ": " + msg);
  }
  if (!input.empty() && ::write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    finish(false, "could not feed " + what);
  ::close(in_fd);
  // The watch callback writes to this local, which is sound because the function does not return
  // before `done` is set.
  struct Exit {
    bool done = false;
    gint status = 0;
  } exit;
  g_child_watch_add(
      pid,
      +[](GPid p, gint status, gpointer data) {
        auto* e = static_cast<Exit*>(data);
        e->status = status;
        e->done = true;
        g_spawn_close_pid(p);
      },
      &exit);
  while (!exit.done) g_main_context_iteration(nullptr, TRUE);
  // A non-zero exit code and death by a signal both count as failure.
  if (!g_spawn_check_wait_status(exit.status, nullptr)) finish(false, what + " failed");
}

void pump(int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // The 10 ms sleep keeps the loop from spinning when no event is pending.
    g_usleep(10000);
  }
}

ScriptResult script_result(GObject* view, GAsyncResult* res) {
  ScriptResult out;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &error);
  if (value) {
    // Text form of whatever the script gave: a boolean arrives as "true" or "false", which
    // wait_for relies on.
    gchar* s = jsc_value_to_string(value);
    out.text = s ? s : "";
    g_free(s);
    g_object_unref(value);
  } else {
    out.error = error ? error->message : "unknown";
    if (error) g_error_free(error);
  }
  return out;
}

// Has no time limit itself, but timers still fire in the loop, so a test's own timeout can end a
// script that never answers.
ScriptResult evaluate(WebKitWebView* view, const std::string& script) {
  struct Outcome {
    bool done = false;
    ScriptResult result;
  } out;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* v, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        o->result = script_result(v, res);
        o->done = true;
      },
      &out);
  while (!out.done) g_main_context_iteration(nullptr, TRUE);
  return out.result;
}

std::string eval(WebKitWebView* view, const std::string& script) {
  auto result = evaluate(view, script);
  if (!result.error.empty()) finish(false, "script failed: " + result.error + " in: " + script);
  return result.text;
}

void focus_window(MainWindow& window) {
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(window.window()));
  run("xdotool", {"xdotool", "windowfocus", "--sync", std::to_string(xid)});
  pump(200);
}

void wait_for(WebKitWebView* view, const std::string& what, const std::string& condition, int timeout_ms,
              int poll_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The !! makes a found element "true" and null "false", so a bare querySelector works as a
  // condition. It is tested before the clock, so at least once.
  while (eval(view, "!!(" + condition + ")") != "true") {
    if (Clock::now() > until) finish(false, "timed out waiting for " + what);
    pump(poll_ms);
  }
}

}  // namespace kolv::window_test
