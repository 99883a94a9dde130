// Smoke test of the real window under Xvfb: it starts with the tray, loads the page from
// kolv://app/, answers one command through the page's bridge, delivers one event, refuses a
// navigation away from the page, then ends. Prints what failed and exits 1 on any failure.
#include <stdlib.h>

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/app_context.hpp"
#include "app/shell/window.hpp"
#include "common/json.hpp"
#include "tests/window/window_harness.hpp"

namespace {

using namespace kolv;
using namespace kolv::app;
using namespace kolv::window_test;

MainWindow* g_window = nullptr;
AppContext* g_app = nullptr;
int g_step = 0;
int g_polls = 0;

void evaluate_async(const char* script, GAsyncReadyCallback done) {
  webkit_web_view_evaluate_javascript(g_window->view(), script, -1, nullptr, nullptr, nullptr, done, nullptr);
}

std::string result_text(GObject* view, GAsyncResult* res) {
  auto result = script_result(view, res);
  if (!result.error.empty()) finish(false, "script failed: " + result.error);
  return result.text;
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
    evaluate_async("window.__injected === undefined && (window.location.href = 'about:blank', true)",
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

void poll_messages() { evaluate_async("JSON.stringify(window.__smoke)", on_messages); }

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
  evaluate_async(R"(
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
  private_environment("kolv-window-smoke", R"({"torrent_dht": false})");
  setenv("KOLV_TOOLS_MIRROR", "http://127.0.0.1:9/", 1);
  init_display(argc, argv);
  g_app = &start_window([](MainWindow& w) {
    g_window = &w;
    gint width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(w.window()), &width, &height);
    if (width != kWindowWidth || height != kWindowHeight) finish(false, "wrong window size");
    if (std::string(gtk_window_get_title(GTK_WINDOW(w.window()))) != kWindowTitle) finish(false, "wrong title");
    g_signal_connect(w.view(), "load-changed", G_CALLBACK(on_load_changed), nullptr);
  });
  g_timeout_add_seconds(60, +[](gpointer) -> gboolean { finish(false, "timed out"); }, nullptr);
  gtk_main();
  return 1;
}
