// The download table of the real window under Xvfb at the smallest window width (820 px) and at the
// default one: the table fills the list's width and the file names take whatever the other
// columns leave, with no empty band beside the table, and the widest share of it: the other
// columns narrow before the names do. Prints what failed and exits 1 on any failure.
#include <cstdio>
#include <cstdlib>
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
kolv::app::AppContext* g_app = nullptr;

std::string eval(const std::string& script) {
  return window_test::eval(g_window->view(), script);
}

// The widths of the list area, the table and its name column, what the other columns take, and the
// widest of them.
const char* kWidths = R"((() => {
  const area = document.querySelector('.table-area');
  const heads = [...document.querySelectorAll('thead th')];
  const others = heads.slice(1).reduce((sum, th) => sum + th.getBoundingClientRect().width, 0);
  const widest = Math.max(...heads.slice(1).map((th) => th.getBoundingClientRect().width));
  return [area.clientWidth, document.querySelector('table.downloads').getBoundingClientRect().width,
          heads[0].getBoundingClientRect().width, others, widest].map(Math.round).join(' ');
})())";

void check(int width, const ordered_json& rows) {
  gtk_window_resize(GTK_WINDOW(g_window->window()), width, 600);
  window_test::wait_for(g_window->view(), "the window to be " + std::to_string(width) + " px wide",
                        "window.innerWidth === " + std::to_string(width), 10000, 50);
  window_test::pump(500);
  // The program's own list (empty here) may reach the page after the rows sent: they are sent
  // again, and measured once drawn.
  g_app->frontend.emit("downloads", rows);
  window_test::wait_for(g_window->view(), "the rows", "document.querySelector('table.downloads tbody tr[data-id=\"1\"]')",
                        20000, 50);
  window_test::pump(100);
  int area = 0, table = 0, name = 0, others = 0, widest = 0;
  const std::string seen = eval(kWidths);
  if (std::sscanf(seen.c_str(), "%d %d %d %d %d", &area, &table, &name, &others, &widest) != 5)
    finish(false, "widths: " + seen);
  const std::string at =
      "at " + std::to_string(width) + " px (area, table, name, other columns, widest other: " + seen + ")";
  if (std::abs(table - area) > 1) finish(false, "the table does not fill the list " + at);
  if (std::abs(name + others - table) > 1 || name < table - others - 1)
    finish(false, "the names do not take the rest " + at);
  // "a-rather-long-file-name-number-12.bin" with its badge needs about 240 px.
  if (name < 240 || name <= widest) finish(false, "the names are squeezed " + at);
}

}  // namespace

int main(int argc, char** argv) {
  window_test::private_environment("kolv-window-layout", R"({"torrent_dht": false, "language": "en"})");
  window_test::init_display(argc, argv);
  g_timeout_add_seconds(
      90, +[](gpointer) -> gboolean { finish(false, "timed out"); }, nullptr);
  auto& app = window_test::start_window([](MainWindow& w) { g_window = &w; });
  g_app = &app;
  window_test::wait_for(g_window->view(), "the page", "document.querySelector('.toolbar')", 20000, 50);
  ordered_json list = ordered_json::array();
  for (int id = 1; id <= 40; ++id) {
    list.push_back({{"id", id},
                    {"url", "http://127.0.0.1:9/f" + std::to_string(id)},
                    {"dir", "/tmp"},
                    {"file_name", "a-rather-long-file-name-number-" + std::to_string(id) + ".bin"},
                    {"final_path", nullptr},
                    {"size", 1000},
                    {"downloaded", 500},
                    {"status", id == 1 ? "Downloading" : "Paused"},
                    {"error", nullptr},
                    {"category", "other"},
                    {"added_at", 1765900000 + id},
                    {"finished_at", nullptr},
                    {"options", json::object()},
                    {"speed", id == 1 ? 100 : 0},
                    {"connections", 1},
                    {"stage", "Downloading"},
                    {"parts_done", 0},
                    {"parts_total", 0},
                    {"segments", json::array()},
                    {"networks", json::array()},
                    {"note", nullptr}});
  }
  // Narrow first, then wide, then narrow again: each width is laid out afresh.
  for (int width : {kWindowMinWidth, kWindowWidth, kWindowMinWidth}) check(width, list);
  finish(true, "window layout test passed");
}
