// CPU of the real window's web process while one download runs: first with the window shown,
// then hidden to the tray. The download comes from a paced loopback server in this process, so it
// keeps running for the whole measurement. Run under a virtual display (see idle_cpu.sh):
//   kolv-window-idle [seconds per phase, default 10]
// KOLV_IDLE_SCRIPT: a script to run in the page before measuring.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include "app/shell/window.hpp"
#include "bench/page/paced_file.hpp"
#include "bench/page/window_bench.hpp"
#include "tests/window/window_harness.hpp"

namespace {

using namespace kolv;
using namespace kolv::app;
using window_test::pump;
using Clock = std::chrono::steady_clock;

MainWindow* g_window = nullptr;

[[noreturn]] void die(const std::string& what) { window_test::finish(false, what); }

// The bench reads values only; a script error reads as empty text.
std::string eval(const std::string& script) { return window_test::evaluate(g_window->view(), script).text; }

void wait_for(const std::string& what, const std::string& condition) {
  window_test::wait_for(g_window->view(), what, condition, 30000, 100);
}

// Share of one core that the web processes used over one phase.
double measure(int seconds) {
  const auto pids = bench::web_processes();
  if (pids.empty()) die("no web process found");
  double before = 0;
  for (pid_t p : pids) before += bench::process_cpu_seconds(p);
  const auto start = Clock::now();
  pump(seconds * 1000);
  double after = 0;
  for (pid_t p : pids) after += bench::process_cpu_seconds(p);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return (after - before) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  window_test::private_environment("kolv-window-idle", R"({"torrent_dht": false, "language": "en"})");

  // Long enough to run through both phases.
  httplib::Server server;
  const int port = bench::serve_paced_file(server, 512 * 1024 * 1024);

  window_test::init_display(argc, argv);
  window_test::start_window([](MainWindow& w) { g_window = &w; });

  wait_for("the page", "document.querySelector('.toolbar')");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/slow.bin";
  eval(
      "window.webkit.messageHandlers.kolv.postMessage(JSON.stringify({ id: 900201, cmd: 'add_download', "
      "args: { url: '" +
      url + "', dir: null, fileName: null, options: { connections: 1 }, start: true, cookies: null } })), 1");
  wait_for("the running row", "document.querySelector('tbody tr td.status-Downloading')");
  // A script to run first, to look at one cause at a time (e.g. pausing every animation).
  if (const char* extra = getenv("KOLV_IDLE_SCRIPT")) eval(extra);
  pump(2000);

  const double shown = measure(seconds);
  g_window->hide_main_window();
  pump(1000);
  const double hidden = measure(seconds);
  std::printf("web process, one download running: window shown %.1f %% of one core, hidden %.1f %%\n",
              shown * 100, hidden * 100);
  std::fflush(nullptr);
  std::_Exit(0);
}
