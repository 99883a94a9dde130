// A tooltip never stays over a modal dialog, in the real window under Xvfb with a real pointer
// (XTest through xdotool): the pointer rests on a row until the row's tooltip shows, then the page
// opens a dialog by itself (no key or click, as for a link the browser hands over) while the
// pointer stays, and the tooltip is gone.
// Prints what failed and exits 1 on any failure.
#include <chrono>
#include <cstdio>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/window.hpp"
#include "tests/window/window_harness.hpp"

namespace {

using namespace kolv;
using namespace kolv::app;
using window_test::finish;
using window_test::pump;
using window_test::run;
using Clock = std::chrono::steady_clock;

MainWindow* g_window = nullptr;

std::string eval(const std::string& script) { return window_test::eval(g_window->view(), script); }

// The text of the tooltip on screen, or empty when none shows.
std::string shown_tooltip() {
  std::string text;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* win = GTK_WIDGET(w->data);
    if (gtk_window_get_type_hint(GTK_WINDOW(win)) != GDK_WINDOW_TYPE_HINT_TOOLTIP || !gtk_widget_get_mapped(win)) continue;
    // The tooltip's label lies inside its window: the first label found is its text.
    GList* stack = g_list_prepend(nullptr, win);
    while (stack && text.empty()) {
      GtkWidget* widget = GTK_WIDGET(stack->data);
      stack = g_list_delete_link(stack, stack);
      if (GTK_IS_LABEL(widget)) text = gtk_label_get_text(GTK_LABEL(widget));
      else if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c; c = c->next) stack = g_list_prepend(stack, c->data);
        g_list_free(children);
      }
    }
    g_list_free(stack);
    if (text.empty()) text = "(a tooltip)";
  }
  g_list_free(windows);
  return text;
}

void scenario() {
  window_test::wait_for(g_window->view(), "the page", "document.querySelector('.toolbar')", 20000, 50);
  for (const char* name : {"first", "second"}) {
    eval(std::string(R"(window.webkit.messageHandlers.kolv.postMessage(JSON.stringify({ id: Date.now(), cmd: "add_download",
          args: { url: "http://127.0.0.1:9/)") + name + R"(.bin", dir: null, fileName: null, options: null, start: false, cookies: null } })), 1)");
    pump(200);
  }
  window_test::wait_for(g_window->view(), "the rows", "document.querySelectorAll('tbody tr[data-id]').length === 2", 20000, 50);
  window_test::focus_window(*g_window);

  // The pointer rests on the first row's name until its tooltip shows.
  const std::string at = eval("(() => { const r = document.querySelector('tbody tr[data-id] td').getBoundingClientRect(); "
                              "return Math.round(r.left + 40) + ' ' + Math.round(r.top + r.height / 2); })()");
  int x = 0, y = 0;
  if (std::sscanf(at.c_str(), "%d %d", &x, &y) != 2) finish(false, "no position for the row");
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(g_window->view())), &ox, &oy);
  run("xdotool", {"xdotool", "mousemove", std::to_string(ox + x), std::to_string(oy + y)});
  run("xdotool", {"xdotool", "mousemove_relative", "--", "2", "0"});
  const auto until = Clock::now() + std::chrono::seconds(15);
  while (shown_tooltip().empty()) {
    if (Clock::now() > until) finish(false, "the row's tooltip never showed");
    pump(100);
  }
  const std::string tip = shown_tooltip();

  // Opened by the page itself (as a link handed over by the browser opens the Add dialog), with no
  // key or click that would make the toolkit drop the tooltip.
  eval("document.querySelector('.toolbar .tool.primary').click(), 1");
  window_test::wait_for(g_window->view(), "the Add dialog", "document.querySelector('[role=dialog]')", 10000, 50);
  // Longer than the toolkit takes to show a tooltip for a pointer at rest.
  pump(2500);
  const std::string over = shown_tooltip();
  if (!over.empty()) finish(false, "the tooltip \"" + over + "\" shows over the Add dialog (before it: \"" + tip + "\")");
  finish(true, "window tooltip test passed");
}

}  // namespace

int main(int argc, char** argv) {
  window_test::private_environment("kolv-window-tooltip", R"({"torrent_dht": false, "language": "en"})");
  window_test::init_display(argc, argv);
  window_test::start_window([](MainWindow& w) { g_window = &w; });
  g_timeout_add_seconds(
      90, +[](gpointer) -> gboolean { finish(false, "timed out"); }, nullptr);
  scenario();
}
