// Tab and Shift+Tab in a dialog of the real window under Xvfb, sent as real key events (XTest
// through xdotool): X sends Shift+Tab as ISO_Left_Tab, which the web view names differently from
// Tab. Every press, either way round, leaves the keyboard focus on a field of the dialog; it never
// leaves the page or reaches the page behind. Prints what failed and exits 1 on any failure.
#include <string>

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

// Where the keyboard focus is: "dialog" on an element of the open dialog, else what holds it.
const char* kWhere = R"((() => {
  if (!document.hasFocus()) return 'outside the page';
  const el = document.activeElement;
  if (el && el !== document.body && el.closest('[role=dialog]') && el !== el.closest('[role=dialog]')) return 'dialog';
  return el ? el.tagName + ' ' + (el.textContent || '').trim().slice(0, 30) : 'nothing';
})())";

void scenario() {
  window_test::wait_for(g_window->view(), "the page", "document.querySelector('.toolbar')", 20000, 50);
  window_test::focus_window(*g_window);
  eval("document.querySelector('.toolbar .tool.primary').click(), 1");
  window_test::wait_for(g_window->view(), "the Add dialog to take the focus",
                        "document.activeElement && document.activeElement.closest('[role=dialog]')", 20000, 50);
  window_test::pump(800);
  for (const char* key : {"shift+Tab", "Tab"}) {
    // More presses than the dialog has stops, so the focus goes round at both ends.
    for (int i = 0; i < 20; ++i) {
      run("xdotool", {"xdotool", "key", "--clearmodifiers", key});
      window_test::pump(100);
      const std::string where = eval(kWhere);
      if (where != "dialog") finish(false, std::string(key) + " press " + std::to_string(i + 1) + " left the focus on " + where);
    }
  }
  finish(true, "window keys test passed");
}

}  // namespace

int main(int argc, char** argv) {
  window_test::private_environment("kolv-window-keys", R"({"torrent_dht": false, "language": "en"})");
  window_test::init_display(argc, argv);
  window_test::start_window([](MainWindow& w) { g_window = &w; });
  g_timeout_add_seconds(
      90, +[](gpointer) -> gboolean { finish(false, "timed out"); }, nullptr);
  scenario();
}
