// The main window of the real window under Xvfb at the smallest size (820 × 480) and a little
// taller, with a running download in the details panel: every control of the window can still be
// reached and is not painted over, the status bar's "When all are done" choice first of all.
// Prints what failed and exits 1 on any failure.
#include <string>

#include <gtk/gtk.h>

#include "app/shell/window.hpp"
#include "common/json.hpp"
#include "tests/window/window_harness.hpp"

namespace {

using namespace kolv;
using namespace kolv::app;
using window_test::finish;

MainWindow* g_window = nullptr;

std::string eval(const std::string& script) { return window_test::eval(g_window->view(), script); }

// Each control the user can reach, brought into view as Tab brings it: "ok" when every one
// lies inside the window and is the topmost thing at its centre, else the ones that are not.
const char* kReachable = R"((() => {
  const name = (el) => (el.tagName + ' ' + (el.getAttribute('aria-label') || el.textContent || el.className || '').trim()).slice(0, 40);
  const bad = [];
  const controls = [...document.querySelectorAll('.desktop button, .desktop select, .desktop input, .desktop [tabindex]')]
    .filter((el) => !el.disabled && el.tabIndex >= 0);
  for (const el of controls) {
    // As a Tab press brings it: scrolled into view inside the panes that scroll, never the page.
    el.focus();
    el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    if (document.scrollingElement.scrollTop !== 0 || document.scrollingElement.scrollLeft !== 0) {
      bad.push('the window itself scrolls for ' + name(el));
      document.scrollingElement.scrollTop = 0;
      document.scrollingElement.scrollLeft = 0;
      continue;
    }
    const r = el.getBoundingClientRect();
    const x = r.left + Math.min(r.width / 2, 8), y = r.top + r.height / 2;
    if (r.width === 0 || r.height === 0) { bad.push('no size: ' + name(el)); continue; }
    if (r.top < 0 || r.bottom > innerHeight + 0.5 || r.left < 0 || r.right > innerWidth + 0.5) {
      bad.push('outside the window: ' + name(el) + ' at ' + Math.round(r.top) + '..' + Math.round(r.bottom));
      continue;
    }
    const top = document.elementFromPoint(x, y);
    if (!top || !(el === top || el.contains(top))) bad.push('covered: ' + name(el) + ' by ' + (top ? name(top) : 'nothing'));
  }
  document.activeElement && document.activeElement.blur();
  return bad.length ? bad.join('; ') : 'ok';
})())";

void check(int height) {
  gtk_window_resize(GTK_WINDOW(g_window->window()), kWindowMinWidth, height);
  window_test::wait_for(g_window->view(), "the window to be " + std::to_string(height) + " px high",
                        "window.innerWidth === " + std::to_string(kWindowMinWidth) +
                            " && window.innerHeight === " + std::to_string(height),
                        10000, 50);
  window_test::pump(500);
  const std::string seen = eval(kReachable);
  if (seen != "ok") finish(false, "at " + std::to_string(kWindowMinWidth) + " × " + std::to_string(height) + ": " + seen);
}

ordered_json row(int id, const char* status) {
  const bool running = std::string(status) == "Downloading";
  return {{"id", id},
          {"url", "http://127.0.0.1:9/f" + std::to_string(id)},
          {"dir", "/tmp"},
          {"file_name", "file-" + std::to_string(id) + ".bin"},
          {"final_path", nullptr},
          {"size", 100000000},
          {"downloaded", 30000000},
          {"status", status},
          {"error", nullptr},
          {"category", "other"},
          {"added_at", 1765900000 + id},
          {"finished_at", nullptr},
          {"options", json::object()},
          {"speed", running ? 1500000 : 0},
          {"connections", running ? 8 : 0},
          {"stage", "Downloading"},
          {"parts_done", 0},
          {"parts_total", 0},
          {"segments", running ? ordered_json::array({{0, 50000000, 20000000}, {50000000, 100000000, 60000000}})
                               : ordered_json::array()},
          {"networks", json::array()},
          {"note", nullptr}};
}

}  // namespace

int main(int argc, char** argv) {
  window_test::private_environment("kolv-window-small", R"({"torrent_dht": false, "language": "en"})");
  window_test::init_display(argc, argv);
  g_timeout_add_seconds(
      90, +[](gpointer) -> gboolean { finish(false, "timed out"); }, nullptr);
  auto& app = window_test::start_window([](MainWindow& w) { g_window = &w; });
  window_test::wait_for(g_window->view(), "the page", "document.querySelector('.toolbar')", 20000, 50);
  ordered_json list = ordered_json::array();
  list.push_back(row(1, "Downloading"));
  for (int id = 2; id <= 12; ++id) list.push_back(row(id, "Paused"));
  app.frontend.emit("downloads", list);
  window_test::wait_for(g_window->view(), "the running download's details", "document.querySelector('.details .live')",
                        20000, 50);
  // The details of the first running download, then of a row the user picked.
  for (int height : {kWindowMinHeight, 560}) check(height);
  // The program's own list (empty here) may have reached the page after the rows above: they are
  // sent again, and the row picked is one the list draws at this height.
  app.frontend.emit("downloads", list);
  window_test::wait_for(g_window->view(), "a row drawn at this height",
                        "document.querySelector('tr[data-id]:not([data-id=\"1\"])')", 20000, 50);
  eval("document.querySelector('tr[data-id]:not([data-id=\"1\"])').click(), 1");
  for (int height : {kWindowMinHeight, 560}) check(height);
  finish(true, "window small size test passed");
}
