// CPU of the real window's web process while one download runs: first with the window shown,
// then hidden to the tray. The download comes from a paced loopback server in this process, so it
// keeps running for the whole measurement. Run under a virtual display (see idle_cpu.sh):
//   kolv-window-idle [seconds per phase, default 10]
// KOLV_IDLE_SCRIPT: a script to run in the page before measuring.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include "app/shell/window.hpp"
#include "bench/page/paced_file.hpp"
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

// CPU seconds (user + system) of one process, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Fields after the name start at "state" (field 3): utime is field 14, stime field 15.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The web processes WebKit started for this program.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("WebKitWebProces", 0) != 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close != std::string::npos && std::sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid) == 2 &&
        ppid == getpid())
      out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

// Share of one core that the web processes used over one phase.
double measure(int seconds) {
  const auto pids = web_processes();
  if (pids.empty()) die("no web process found");
  double before = 0;
  for (pid_t p : pids) before += cpu_seconds(p);
  const auto start = Clock::now();
  pump(seconds * 1000);
  double after = 0;
  for (pid_t p : pids) after += cpu_seconds(p);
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
