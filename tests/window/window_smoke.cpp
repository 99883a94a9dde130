// Smoke test of the real window under Xvfb: it starts with the tray, loads the page from
// kolv://app/, answers one command through the page's bridge, delivers one event, refuses a
// navigation away from the page, then ends. Prints what failed and exits 1 on any failure.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/app_context.hpp"
#include "app/shell/startup.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/window.hpp"
#include "common/json.hpp"

namespace {

using namespace kolv;
using namespace kolv::app;

MainWindow* g_window = nullptr;
AppContext* g_app = nullptr;
int g_step = 0;
int g_polls = 0;

[[noreturn]] void finish(bool ok, const std::string& what) {
  std::fprintf(ok ? stdout : stderr, "%s\n", what.c_str());
  std::fflush(nullptr);
  std::_Exit(ok ? 0 : 1);
}

// A private set of folders, like every test process gets.
void private_environment() {
  char tmpl[] = "/tmp/kolv-window-smoke-XXXXXX";
  const char* root = ::mkdtemp(tmpl);
  if (!root) finish(false, "no temporary folder");
  const std::filesystem::path r(root);
  for (const char* sub : {"home", "appdata", "localappdata", "downloads", "runtime"})
    std::filesystem::create_directories(r / sub);
  std::filesystem::permissions(r / "runtime", std::filesystem::perms::owner_all);
  setenv("HOME", (r / "home").c_str(), 1);
  setenv("APPDATA", (r / "appdata").c_str(), 1);
  setenv("LOCALAPPDATA", (r / "localappdata").c_str(), 1);
  setenv("KOLV_DOWNLOADS", (r / "downloads").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (r / "runtime").c_str(), 1);
  setenv("KOLV_DRY_RUN_ACTIONS", "", 1);
  setenv("KOLV_UPDATE_URL", "http://127.0.0.1:9/latest.json", 1);
  setenv("KOLV_TOOLS_MIRROR", "http://127.0.0.1:9/", 1);
  const auto app_dir = r / "appdata" / "com.orva.downloadmanager";
  std::filesystem::create_directories(app_dir);
  std::ofstream(app_dir / "settings.json") << R"({"torrent_dht": false})";
}

void evaluate(const char* script, GAsyncReadyCallback done) {
  webkit_web_view_evaluate_javascript(g_window->view(), script, -1, nullptr, nullptr, nullptr, done, nullptr);
}

std::string result_text(GObject* view, GAsyncResult* res) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &error);
  if (!value) {
    std::string msg = error ? error->message : "unknown";
    if (error) g_error_free(error);
    finish(false, "script failed: " + msg);
  }
  gchar* s = jsc_value_to_string(value);
  std::string out = s ? s : "";
  g_free(s);
  g_object_unref(value);
  return out;
}

constexpr const char* kEventText = "smoke \"quoted\" </script><script>window.__injected=1</script> \u2028 done";

void poll_messages();

void on_messages(GObject* view, GAsyncResult* res, gpointer) {
  auto seen = json::parse(result_text(view, res));
  bool answered = false, evented = false;
  for (const auto& text : seen) {
    auto m = json::parse(text.get<std::string>());
    if (m["type"] == "answer" && m["id"] == 900001) {
      if (m["ok"] != true || m["value"] != "0.3.4") finish(false, "wrong answer: " + text.get<std::string>());
      answered = true;
    }
    if (m["type"] == "event" && m["event"] == "notice") {
      if (m["payload"] != kEventText) finish(false, "wrong event: " + text.get<std::string>());
      evented = true;
    }
  }
  if (answered && evented) {
    // Now try to leave the page; the view must stay on kolv://app/.
    evaluate("window.__injected === undefined && (window.location.href = 'about:blank', true)",
             +[](GObject* v, GAsyncResult* r, gpointer) {
               if (result_text(v, r) != "true") finish(false, "event text ran as script");
               g_timeout_add(1000, +[](gpointer) -> gboolean {
                 const char* uri = webkit_web_view_get_uri(g_window->view());
                 if (!uri || std::string(uri) != kPageUrl) finish(false, std::string("navigated away to ") + (uri ? uri : "?"));
                 finish(true, "window smoke test passed");
               }, nullptr);
             });
    return;
  }
  if (++g_polls > 300) finish(false, "no answer or no event from the page bridge");
  g_timeout_add(100, +[](gpointer) -> gboolean {
    poll_messages();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void poll_messages() { evaluate("JSON.stringify(window.__smoke)", on_messages); }

void on_bridge_installed(GObject* view, GAsyncResult* res, gpointer) {
  const std::string title = result_text(view, res);
  if (title != "ORVA Download Manager") finish(false, "unexpected page title: " + title);
  g_app->frontend.emit("notice", ordered_json(kEventText));
  poll_messages();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_step++ > 0) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || std::string(uri) != kPageUrl) finish(false, std::string("page loaded from ") + (uri ? uri : "?"));
  // Watches what reaches the page's receive function, keeping the page's own handler working. The
  // page installs its handler lazily, possibly after this runs, so an assignment only swaps the
  // handler behind the watcher.
  evaluate(R"(
    window.__smoke = [];
    let pageReceive = window.__kolvReceive;
    const watcher = (text) => { window.__smoke.push(text); if (pageReceive) pageReceive(text); };
    Object.defineProperty(window, '__kolvReceive', {
      configurable: true,
      get: () => watcher,
      set: (fn) => { pageReceive = fn; },
    });
    window.webkit.messageHandlers.kolv.postMessage(JSON.stringify({ id: 900001, cmd: "app_version", args: {} }));
    document.title;
  )",
           on_bridge_installed);
}

}  // namespace

int main(int argc, char** argv) {
  private_environment();
  if (!gtk_init_check(&argc, &argv)) finish(false, "no display");
  auto window = MainWindow::create();
  if (!window) finish(false, "window: " + chain_text(window.error()));
  g_window = window->release();
  static Services services;
  g_app = new AppContext(*g_window, services, {"kolv-app"});
  g_window->attach(*g_app);

  gint width = 0, height = 0;
  gtk_window_get_default_size(GTK_WINDOW(g_window->window()), &width, &height);
  if (width != kWindowWidth || height != kWindowHeight) finish(false, "wrong window size");
  if (std::string(gtk_window_get_title(GTK_WINDOW(g_window->window()))) != kWindowTitle) finish(false, "wrong title");

  g_signal_connect(g_window->view(), "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_window->load();
  SetupHooks hooks;
  hooks.build_tray = [] { return build_tray(*g_app); };
  if (auto s = setup_app(*g_app, hooks); !s) finish(false, "start-up: " + chain_text(s.error()));
  g_timeout_add_seconds(60, +[](gpointer) -> gboolean { finish(false, "timed out"); }, nullptr);
  gtk_main();
  return 1;
}
