// Typing into the Add dialog of the real window while downloads run: 2,000 rows (a user's
// history) and 10 downloads from a paced loopback server, so the "downloads" event goes out every
// 500 ms. Keys go in as real X key events (XTest through xdotool). The real window and page run
// under a virtual display (see typing_window.sh):
//   kolv-window-typing [rows, default 2000] [running, default 10]
// Prints the time from each key's arrival in the web view to the end of the first frame painted
// after the field took its character: median, 90th percentile and highest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <sqlite3.h>
#include <webkit2/webkit2.h>

#include "app/db.hpp"
#include "app/manager.hpp"
#include "app/shell/window.hpp"
#include "bench/page/paced_file.hpp"
#include "tests/window/window_harness.hpp"

namespace {

using namespace kolv;
using namespace kolv::app;
using window_test::eval;
using window_test::pump;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) { window_test::finish(false, what); }

// Finished rows, as a user's history looks.
void fill_database(const std::filesystem::path& app_dir, int rows) {
  auto db = Database::open(app_dir / kDatabaseFileName);
  if (!db) die("database: " + chain_text(db.error()));
  sqlite3_exec(db->handle(), "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < rows; ++i) {
    DownloadRecord r;
    const std::string name = fmt::format("lecture-notes-part-{:05}.pdf", i);
    r.url = fmt::format("https://downloads.example.net/archive/{}/{}", i / 100, name);
    r.dir = "/home/user/Downloads";
    r.file_name = name;
    r.category = category_for_extension(name);
    r.added_at = 1700000000 + i;
    r.status = DownloadStatus::Paused;
    auto id = db->insert(r);
    if (!id) die("insert: " + chain_text(id.error()));
    r.id = *id;
    r.status = DownloadStatus::Completed;
    r.final_path = r.dir + "/" + name;
    r.size = 1'000'000 + static_cast<std::uint64_t>(i) * 4096;
    r.downloaded = *r.size;
    r.finished_at = r.added_at + 60;
    if (auto s = db->persist_row(r); !s) die("persist: " + chain_text(s.error()));
  }
  sqlite3_exec(db->handle(), "COMMIT", nullptr, nullptr, nullptr);
}

// Each key: [its event time stamp, the moment its handler ran, the end of the first frame painted
// after the field's "input" event] (a message posted from the frame's callback runs once the frame
// is drawn). The web view's key time stamps count from an origin of their own.
constexpr const char* kWatchKeys = R"(
  window.__keys = [];
  let started = null;
  window.addEventListener('keydown', (e) => (started = [e.timeStamp, performance.now()]), true);
  window.addEventListener('input', () => {
    const from = started;
    if (from === null) return;
    started = null;
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => window.__keys.push([from[0], from[1], performance.now()]);
      channel.port2.postMessage(null);
    });
  }, true);
  'ok'
)";

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int running = argc > 2 ? std::max(0, std::atoi(argv[2])) : 10;
  const auto root = window_test::private_environment(
      "kolv-window-typing", R"({"torrent_dht": false, "language": "en", "max_concurrent": 20})");
  fill_database(root / "appdata" / "com.orva.downloadmanager", rows);

  httplib::Server server;
  const int port = bench::serve_paced_file(server, 256 * 1024 * 1024);

  window_test::init_display(argc, argv);
  MainWindow* window = nullptr;
  AppContext& app = window_test::start_window([&](MainWindow& w) { window = &w; });
  WebKitWebView* view = window->view();
  window_test::wait_for(view, "the list", "document.querySelectorAll('tbody tr').length > 0", 120000, 100);

  auto manager = app.manager();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < running; ++i) {
    DownloadOptions one;
    one.connections = 1;
    auto id = manager->add_download(fmt::format("http://127.0.0.1:{}/slow.bin?n={}", port, i), std::nullopt,
                                    std::nullopt, one, true);
    if (!id) die("add: " + chain_text(id.error()));
    ids.push_back(*id);
  }
  const auto until = Clock::now() + std::chrono::seconds(60);
  for (auto id : ids)
    while (manager->find_download(id)->status != DownloadStatus::Downloading) {
      if (Clock::now() > until) die("the downloads did not start");
      pump(100);
    }
  pump(2000);

  eval(view, "document.querySelector('button.tool.primary').click(), 'ok'");
  window_test::wait_for(view, "the Add dialog", "document.activeElement && document.activeElement.tagName === 'INPUT'",
                        10000, 50);
  eval(view, kWatchKeys);
  window_test::focus_window(*window);
  pump(600);
  // A link of 44 characters, typed at 100 ms a key as a quick typist does, twice.
  const std::string text = "https://127.0.0.1:8000/files/lecture-01.mp4";
  for (int round = 0; round < 2; ++round) {
    window_test::run("xdotool", {"xdotool", "type", "--delay", "100", text});
    pump(500);
  }
  const std::string typed = eval(view, "document.activeElement.value");
  if (typed != text + text) die("the field reads \"" + typed + "\"");
  std::istringstream in(eval(view, "window.__keys.map((k) => k.map((t) => t.toFixed(2)).join(' ')).join(' ')"));
  // A key's time stamp lies a fixed offset from the page's clock. The key that waited least before
  // its handler ran gives that offset (with 88 keys at least one found the page idle): every key's
  // time is then counted from when the web view received it, so time spent waiting behind the
  // list's update counts.
  struct Key {
    double stamp, handled, painted;
  };
  std::vector<Key> timed;
  for (Key k; in >> k.stamp >> k.handled >> k.painted;) timed.push_back(k);
  if (timed.empty()) die("no key was timed");
  double offset = timed[0].handled - timed[0].stamp;
  for (const auto& k : timed) offset = std::min(offset, k.handled - k.stamp);
  std::vector<double> keys;
  for (const auto& k : timed) keys.push_back(k.painted - (k.stamp + offset));
  std::sort(keys.begin(), keys.end());
  const auto at = [&](double q) { return keys[std::min(keys.size() - 1, static_cast<std::size_t>(keys.size() * q))]; };
  std::printf("%d rows, %d running, %zu keys: key to frame median %.1f ms, 90th %.1f ms, max %.1f ms\n", rows,
              running, keys.size(), at(0.5), at(0.9), keys.back());
  std::fflush(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::_Exit(0);
}
