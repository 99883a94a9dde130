// What showing running downloads costs: the CPU of the web process's main thread (scripts, layout,
// painting) and of the program's main thread (which puts the painted frames on the screen), with
// downloads from a paced loopback server running, then with the Add dialog open over them, then with
// every download paused, one sitting. The real window and page run under a virtual display, where
// WebKit paints in software (see progress_cpu.sh):
//   kolv-window-progress [rows, default 20] [running, default 20] [seconds per phase, default 30]
// The rows beyond the running ones are finished downloads. KOLV_BENCH_CSS: style rules added to the
// page first, to look at one cause at a time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include "app/manager.hpp"
#include "app/shell/window.hpp"
#include "bench/page/paced_file.hpp"
#include "bench/page/window_bench.hpp"
#include "tests/window/window_harness.hpp"

namespace {

using namespace kolv;
using namespace kolv::app;
using window_test::eval;
using window_test::pump;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) { bench::fail_run(what); }

// Shares of one core over one phase: the two main threads, and the two processes whole.
struct Phase {
  double web_main, app_main, web_all, app_all, load;
};

Phase measure(int seconds) {
  const auto webs = bench::web_processes();
  if (webs.empty()) die("no web process found");
  const pid_t self = getpid();
  const auto sample = [&] {
    Phase p{0, bench::main_thread_cpu_seconds(self), 0, bench::process_cpu_seconds(self), 0};
    for (pid_t w : webs) {
      p.web_main += bench::main_thread_cpu_seconds(w);
      p.web_all += bench::process_cpu_seconds(w);
    }
    return p;
  };
  const Phase before = sample();
  const auto start = Clock::now();
  pump(seconds * 1000);
  const Phase after = sample();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return Phase{(after.web_main - before.web_main) / wall, (after.app_main - before.app_main) / wall,
               (after.web_all - before.web_all) / wall, (after.app_all - before.app_all) / wall,
               bench::load_average()};
}

void print(const char* what, const Phase& p) {
  std::printf(
      "%-22s main threads: web %5.1f %% + program %5.1f %% = %5.1f %% of one core "
      "(whole processes: web %5.1f %%, program %5.1f %%); load %.1f\n",
      what, p.web_main * 100, p.app_main * 100, (p.web_main + p.app_main) * 100, p.web_all * 100, p.app_all * 100,
      p.load);
  std::fflush(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int running = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, rows) : std::min(rows, 20);
  const int seconds = argc > 3 ? std::max(2, std::atoi(argv[3])) : 30;
  const auto root = window_test::private_environment(
      "kolv-window-progress",
      fmt::format(R"({{"torrent_dht": false, "language": "en", "max_concurrent": {}}})", running));
  bench::run_root() = root;
  bench::fill_finished_rows(root / "appdata" / "com.orva.downloadmanager", rows - running);

  // Long enough to run through every phase.
  httplib::Server server;
  const int port = bench::serve_paced_file(server, 128 * 1024 * 1024);

  window_test::init_display(argc, argv);
  MainWindow* window = nullptr;
  AppContext& app = window_test::start_window([&](MainWindow& w) { window = &w; });
  WebKitWebView* view = window->view();
  window_test::wait_for(view, "the page", "document.querySelector('.toolbar')", 120000, 100);

  auto manager = app.manager();
  const auto ids = bench::start_paced_downloads(*manager, port, running);
  window_test::wait_for(view, "the running rows",
                        fmt::format("document.querySelectorAll('tbody tr td.status-Downloading').length >= {}",
                                    std::min(running, 10)),
                        30000, 100);
  if (const char* css = std::getenv("KOLV_BENCH_CSS")) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "css", g_variant_new_string(css));
    webkit_web_view_call_async_javascript_function(
        view, "const s = document.createElement('style'); s.textContent = css; document.head.append(s);", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  pump(2000);

  std::printf("%d rows, %d running, %d s a phase\n", rows, running, seconds);
  print("running:", measure(seconds));

  eval(view, "document.querySelector('button.tool.primary').click(), 'ok'");
  window_test::wait_for(view, "the Add dialog", "document.querySelector('[role=dialog]')", 10000, 50);
  pump(1000);
  print("running, dialog open:", measure(seconds));
  eval(view, "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })), 'ok'");
  window_test::wait_for(view, "the dialog to close", "!document.querySelector('[role=dialog]')", 10000, 50);
  int still = 0;
  for (auto id : ids) still += manager->find_download(id)->status == DownloadStatus::Downloading;
  if (still < running) std::printf("(%d of %d downloads running at the end of the dialog phase)\n", still, running);

  manager->pause_all();
  bench::wait_all(*manager, ids, DownloadStatus::Paused, "the downloads did not pause");
  pump(2000);
  print("all paused:", measure(seconds));

  std::error_code ec;
  std::filesystem::remove_all(root, ec);  // the part files hold their whole size
  std::_Exit(0);
}
