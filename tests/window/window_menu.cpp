// Right clicks and page loads in the real window under Xvfb, with real pointer and key events
// (XTest through xdotool): a right click on the page opens no menu, one in a text field only the
// editing entries, never Back, Forward, Stop or Reload; a reload asked of the view, its keys and
// an address of another page leave the page as it is, open dialog included; only a press on a
// button of the page itself loads it again. Prints what failed and exits 1 on any
// failure.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/window.hpp"
#include "tests/window/window_harness.hpp"

// Xlib names a macro Status: it comes after our own headers, which use the word as a type.
#include <gdk/gdkx.h>

namespace {

using namespace kolv;
using namespace kolv::app;
using window_test::finish;
using window_test::pump;
using window_test::run;

MainWindow* g_window = nullptr;

std::string eval(const std::string& script) {
  return window_test::eval(g_window->view(), script);
}

void wait_for(const std::string& what, const std::string& condition, int ms = 20000) {
  window_test::wait_for(g_window->view(), what, condition, ms, 50);
}

// The screen position of the centre of the element that the selector names.
std::pair<int, int> centre_of(const std::string& selector) {
  const std::string at = eval("(() => { const r = document.querySelector('" + selector +
                              "').getBoundingClientRect(); return Math.round(r.left + r.width / 2) + ' ' + "
                              "Math.round(r.top + r.height / 2); })()");
  int x = 0, y = 0;
  if (std::sscanf(at.c_str(), "%d %d", &x, &y) != 2) finish(false, "no position for " + selector);
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(g_window->view())), &ox, &oy);
  return {ox + x, oy + y};
}

void click(const std::string& selector, int button) {
  const auto [x, y] = centre_of(selector);
  run("xdotool",
      {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
  pump(600);
}

void collect_labels(GtkWidget* widget, std::vector<std::string>& labels) {
  if (GTK_IS_MENU_ITEM(widget) && gtk_widget_get_visible(widget)) {
    if (const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget))) {
      std::string text;
      for (const char* c = label; *c; ++c)
        if (*c != '_') text += *c;
      if (!text.empty()) labels.push_back(text);
    }
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collect_labels(GTK_WIDGET(c->data), labels);
    g_list_free(children);
  }
}

// The entries of every menu on the screen (the view's menu is a popup window of the process).
std::vector<std::string> menu_on_screen() {
  std::vector<std::string> labels;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    if (gtk_widget_get_mapped(window) && window != g_window->window()) collect_labels(window, labels);
  }
  g_list_free(windows);
  return labels;
}

std::string joined(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) out += (out.empty() ? "" : ", ") + l;
  return out.empty() ? "nothing" : out;
}

void check_no_browser_entries(const std::string& where, const std::vector<std::string>& labels) {
  for (const auto& l : labels) {
    for (const char* browser : {"Back", "Forward", "Stop", "Reload"})
      if (l == browser) finish(false, where + ": the menu offers " + joined(labels));
  }
}

void close_menu() {
  run("xdotool", {"xdotool", "key", "Escape"});
  pump(300);
}

// What marks this load of the page: gone when the page loads again.
const char* kMark = "window.__kolvLoad === 7";

void expect_same_page(const std::string& after) {
  pump(1500);
  const char* uri = webkit_web_view_get_uri(g_window->view());
  if (!uri || std::string(uri) != kPageUrl) finish(false, after + ": the view went to " + (uri ? uri : "?"));
  if (eval(std::string("!!(") + kMark + ")") != "true") finish(false, after + ": the page was loaded again");
  if (eval("document.querySelectorAll('[role=dialog]').length") != "1")
    finish(false, after + ": the open dialog is gone");
}

void scenario() {
  wait_for("the page",
           "document.querySelector('.toolbar .tool.primary') && document.querySelector('.table-area')");
  window_test::focus_window(*g_window);

  // Where there is no text, a right click opens nothing.
  click(".table-area", 3);
  const auto plain = menu_on_screen();
  check_no_browser_entries("a right click on the list", plain);
  if (!plain.empty()) finish(false, "a right click on the list opened a menu of " + joined(plain));
  close_menu();

  // In a text field, the editing entries only.
  click(".toolbar .tool.primary", 1);
  wait_for("the Add dialog", "document.querySelector('[role=dialog] input')");
  pump(800);
  eval(
      "(() => { const f = document.querySelector('[role=dialog] input'); f.value = "
      "'http://127.0.0.1:9/a.bin'; "
      "f.focus(); f.select(); return 1; })()");
  click("[role=dialog] input", 3);
  const auto field = menu_on_screen();
  check_no_browser_entries("a right click in the address field", field);
  const std::set<std::string> editing = {"Cut", "Copy", "Paste", "Delete", "Select All"};
  bool pastes = false;
  for (const auto& l : field) {
    if (!editing.contains(l)) finish(false, "a right click in the address field offers " + joined(field));
    pastes = pastes || l == "Paste";
  }
  if (!pastes) finish(false, "a right click in the address field offers " + joined(field) + ", no Paste");
  close_menu();

  // Nothing outside the page's own button loads it again or leaves it; the dialog stays open.
  eval(std::string("window.__kolvLoad = 7, 1"));
  if (eval("document.querySelectorAll('[role=dialog]').length") != "1")
    finish(false, "the dialog closed early");
  webkit_web_view_reload(g_window->view());
  expect_same_page("a reload of the view");
  webkit_web_view_reload_bypass_cache(g_window->view());
  expect_same_page("a reload of the view past its cache");
  eval("location.assign('kolv://app/assets/app.js'), 1");
  expect_same_page("an address of another page of the program");
  eval("location.assign('http://127.0.0.1:9/'), 1");
  expect_same_page("an address elsewhere");
  for (const char* key : {"F5", "ctrl+r", "ctrl+shift+r", "alt+Left"}) {
    run("xdotool", {"xdotool", "key", "--clearmodifiers", key});
    expect_same_page(std::string("the key ") + key);
  }

  // A press on the page's own button for it (the error screen's "Reload") still loads it again.
  run("xdotool", {"xdotool", "key", "Escape"});
  wait_for("the dialog to close", "document.querySelector('[role=dialog]') === null");
  eval(
      "(() => { const b = document.createElement('button'); b.id = 'again'; b.textContent = 'Reload'; "
      "b.style = 'position:fixed;left:20px;top:20px;width:120px;height:40px;z-index:999'; "
      "b.onclick = () => location.reload(); document.body.append(b); return 1; })()");
  click("#again", 1);
  wait_for("the page to load again from its own button",
           std::string("!(") + kMark +
               ") && document.querySelector('.toolbar') && !document.querySelector('#again')");
  finish(true, "window menu test passed");
}

}  // namespace

int main(int argc, char** argv) {
  window_test::private_environment("kolv-window-menu", R"({"torrent_dht": false, "language": "en"})");
  window_test::init_display(argc, argv);
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) finish(false, "not an X11 display");
  window_test::start_window([](MainWindow& w) { g_window = &w; });
  g_timeout_add_seconds(
      110, +[](gpointer) -> gboolean { finish(false, "timed out"); }, nullptr);
  scenario();
}
