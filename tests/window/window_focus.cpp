// Tab round the main window and through a dialog of the real window under Xvfb, with real key
// events (XTest through xdotool), after a pointer click: every control the focus lands on draws
// its focus ring. The dialog moves the focus itself to keep it inside, so the ring must not depend
// on the web view's guess of whether a script's focus came from the keyboard. Prints what failed
// and exits 1 on any failure.
#include <cstdio>
#include <string>
#include <utility>

#include <gtk/gtk.h>

#include "app/shell/window.hpp"
#include "tests/window/window_harness.hpp"

namespace {

using namespace kolv;
using namespace kolv::app;
using window_test::finish;
using window_test::run;

MainWindow* g_window = nullptr;

std::string eval(const std::string& script) { return window_test::eval(g_window->view(), script); }

// "ring" when the focused control draws an outline, else what holds the focus without one.
const char* kRing = R"((() => {
  const el = document.activeElement;
  if (!el || !el.closest('[role=dialog]')) return 'focus outside the dialog';
  const s = getComputedStyle(el);
  if (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1) return 'ring';
  return 'no ring on ' + el.tagName + ' ' + (el.textContent || el.getAttribute('type') || '').trim().slice(0, 30);
})())";

// The same for the main window: "ring" when the focus is on a control of the page that draws
// its outline, else where the focus is.
const char* kMainRing = R"((() => {
  if (!document.hasFocus()) return 'focus outside the page';
  const el = document.activeElement;
  if (!el || el === document.body || el === document.documentElement) return 'focus on the page itself';
  const s = getComputedStyle(el);
  if (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1) return 'ring';
  return 'no ring on ' + el.tagName + ' ' + (el.textContent || el.className || '').trim().slice(0, 30);
})())";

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

// Opens the dialog with a real pointer click on `opener`, then goes round it with Tab.
void tab_round(const char* dialog, const std::string& opener) {
  const auto [x, y] = centre_of(opener);
  run("xdotool", {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  window_test::wait_for(g_window->view(), dialog,
                        "document.activeElement && document.activeElement.closest('[role=dialog]')", 20000, 50);
  window_test::pump(500);
  // More presses than the dialog has stops, so the focus goes round at both ends.
  for (int i = 0; i < 14; ++i) {
    run("xdotool", {"xdotool", "key", "--clearmodifiers", "Tab"});
    window_test::pump(100);
    const std::string ring = eval(kRing);
    if (ring != "ring") finish(false, std::string(dialog) + ": Tab press " + std::to_string(i + 1) + ": " + ring);
  }
  run("xdotool", {"xdotool", "key", "--clearmodifiers", "Escape"});
  window_test::wait_for(g_window->view(), "the dialog to close", "!document.querySelector('[role=dialog]')", 20000, 50);
}

// Goes round the main window with Tab after a pointer click on the status bar, and the other way
// with Shift+Tab: every stop draws its ring, the last one before the round starts again included.
void main_round() {
  const int stops = std::stoi(eval(
      "[...document.querySelectorAll('.desktop button, .desktop select, .desktop [tabindex]')]"
      ".filter((el) => !el.disabled && el.tabIndex >= 0).length"));
  const auto [x, y] = centre_of(".statusbar .spacer");
  run("xdotool", {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  window_test::pump(300);
  for (const char* key : {"Tab", "shift+Tab"}) {
    // Twice round, so both ends are passed.
    for (int i = 0; i < 2 * stops + 2; ++i) {
      run("xdotool", {"xdotool", "key", "--clearmodifiers", key});
      window_test::pump(100);
      const std::string ring = eval(kMainRing);
      if (ring != "ring")
        finish(false, std::string("the main window: ") + key + " press " + std::to_string(i + 1) + ": " + ring);
    }
  }
}

void scenario() {
  window_test::wait_for(g_window->view(), "the page", "document.querySelector('.toolbar')", 20000, 50);
  window_test::focus_window(*g_window);
  main_round();
  tab_round("the Add dialog", ".toolbar .tool.primary");
  finish(true, "window focus test passed");
}

}  // namespace

int main(int argc, char** argv) {
  window_test::private_environment("kolv-window-focus", R"({"torrent_dht": false, "language": "en", "theme": "dark"})");
  window_test::init_display(argc, argv);
  window_test::start_window([](MainWindow& w) { g_window = &w; });
  g_timeout_add_seconds(
      90, +[](gpointer) -> gboolean { finish(false, "timed out"); }, nullptr);
  scenario();
}
