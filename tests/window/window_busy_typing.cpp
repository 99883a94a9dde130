// A link typed quickly into the Add dialog of the real window while downloads run, with a long
// history in the list, then a click straight into the file-name field: real key and pointer events
// (XTest through xdotool) under Xvfb. The web view hands the page a key only after the page took
// the one before, while a click goes on at once: when the page is busy with the list, the keys
// still waiting land in whatever field the click chose. Every key must stay in the link field, in
// order, and the file-name field must take none; a name typed as quickly before a double click on
// the link stays whole, and the double click still selects. Prints what failed and exits 1 on any
// failure.
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include "app/manager.hpp"
#include "app/shell/window.hpp"
#include "bench/page/paced_file.hpp"
#include "bench/page/window_bench.hpp"
#include "tests/window/window_harness.hpp"

namespace {

using namespace kolv;
using namespace kolv::app;
using bench::fail_run;
using window_test::finish;
using window_test::pump;

MainWindow* g_window = nullptr;

std::string eval(const std::string& script) { return window_test::eval(g_window->view(), script); }

constexpr const char* kFileNameField =
  "[...document.querySelectorAll('[role=dialog] label.field')]"
  ".find((l) => (l.querySelector('span')?.textContent ?? '').startsWith('File name')).querySelector('input')";

constexpr const char* kLinkField = "document.querySelector('[role=dialog] input')";

// The middle of a field on the screen.
std::pair<int, int> on_screen(const std::string& field) {
  std::istringstream box(eval("(() => { const r = " + field +
                              ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]"
                              ".map(Math.round).join(' '); })()"));
  int x = 0, y = 0;
  if (!(box >> x >> y)) fail_run("a field has no box");
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(g_window->view())), &ox, &oy);
  return {ox + x, oy + y};
}

}  // namespace

int main(int argc, char** argv) {
  const auto root = window_test::private_environment(
      "kolv-window-busy-typing", R"({"torrent_dht": false, "language": "en", "max_concurrent": 20})");
  bench::run_root() = root;
  bench::fill_finished_rows(root / "appdata" / "com.orva.downloadmanager", 2000);
  httplib::Server server;
  const int port = bench::serve_paced_file(server, 64 * 1024 * 1024);

  window_test::init_display(argc, argv);
  AppContext& app = window_test::start_window([](MainWindow& w) { g_window = &w; });
  g_timeout_add_seconds(
      300, +[](gpointer) -> gboolean { fail_run("timed out"); }, nullptr);
  window_test::wait_for(g_window->view(), "the list", "document.querySelectorAll('tbody tr').length > 0", 120000, 100);

  // Ten downloads running: the "downloads" event goes out every 500 ms.
  auto manager = app.manager();
  const auto ids = bench::start_paced_downloads(*manager, port, 10);
  window_test::focus_window(*g_window);
  pump(2000);

  // Three tries, each in a fresh dialog: a link typed at 30 ms a key, the click right after the last.
  const std::string link = "https://127.0.0.1:8000/files/path/to/a/file";
  for (int attempt = 1; attempt <= 3; ++attempt) {
    eval("document.querySelector('.toolbar .tool.primary').click(), 1");
    window_test::wait_for(g_window->view(), "the Add dialog's link field to take the focus",
                          "document.activeElement && document.activeElement.tagName === 'INPUT' && "
                          "document.activeElement.closest('[role=dialog]')",
                          20000, 50);
    pump(800);
    const auto [x, y] = on_screen(kFileNameField);
    const auto [link_x, link_y] = on_screen(kLinkField);
    // "type" takes every argument after it as text: the click is a second command, sent as soon as
    // the last key has gone to the window.
    window_test::run("xdotool", {"xdotool", "type", "--delay", "30", link});
    window_test::run("xdotool", {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    // Every key the window took reaches the page, slowly on a loaded machine.
    const std::string both = std::string(kLinkField) + ".value.length + " + kFileNameField + ".value.length";
    window_test::wait_for(g_window->view(), "every key of the link", both + " >= " + std::to_string(link.size()),
                          60000, 100);
    pump(1000);
    const std::string typed = eval(std::string(kLinkField) + ".value");
    const std::string named = eval(std::string(kFileNameField) + ".value");
    if (typed != link || !named.empty())
      fail_run(fmt::format("try {}: the link field reads \"{}\" and the file-name field \"{}\"", attempt, typed,
                                named));
    // A name typed as quickly, then a double click on the link: the name stays whole in its field,
    // and the two clicks still make one double click, which selects a word of the link.
    const std::string name = "a-longer-file-name.bin";
    window_test::run("xdotool", {"xdotool", "type", "--delay", "30", name});
    window_test::run("xdotool", {"xdotool", "mousemove", std::to_string(link_x), std::to_string(link_y), "click",
                                 "--repeat", "2", "--delay", "60", "1"});
    window_test::wait_for(g_window->view(), "every key of the name",
                          both + " >= " + std::to_string(link.size() + name.size()), 60000, 100);
    pump(1000);
    const std::string renamed = eval(std::string(kFileNameField) + ".value");
    const std::string relinked = eval(std::string(kLinkField) + ".value");
    const std::string selected = eval("(() => { const f = " + std::string(kLinkField) +
                                      "; return document.activeElement === f ? "
                                      "f.value.slice(f.selectionStart, f.selectionEnd) : ''; })()");
    if (renamed != name || relinked != link || selected.empty())
      fail_run(fmt::format("try {}: after the double click the file-name field reads \"{}\", the link field \"{}\" "
                           "with \"{}\" selected",
                           attempt, renamed, relinked, selected));
    eval("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })), 1");
    window_test::wait_for(g_window->view(), "the dialog to close", "!document.querySelector('[role=dialog]')", 20000,
                          50);
  }
  for (auto id : ids)
    if (manager->find_download(id)->status != DownloadStatus::Downloading)
      fail_run("a download stopped during the test");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  finish(true, "window busy typing test passed");
}
