// Typing into the Add dialog of the real window while downloads run: 2,000 rows (a user's
// history) and 10 downloads from a paced loopback server, so the "downloads" event goes out every
// 500 ms; then, in the same sitting, the same typing with every download paused. Keys go in as
// real X key events (XTest). The real window and page run under a virtual display (see
// typing_window.sh):
//   kolv-window-typing [rows, default 2000] [running, default 10]
// Prints, for each sitting, the time from each key's X event to the first change of the field's
// pixels on the screen (polled every 0.5 ms), and the time from the key's arrival in the web view
// to the end of the first frame painted after the field took it: median, 90th percentile and
// highest, with the machine's load average.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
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

// Last: Xlib's macros (Status, None, Success) would rename names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace kolv;
using namespace kolv::app;
using window_test::eval;
using window_test::pump;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) { bench::fail_run(what); }

// Each key: [its event time stamp, the moment its handler ran, the end of the first frame painted
// after the field's "input" event] (a message posted from the frame's callback runs once the frame
// is drawn). The web view's key time stamps count from an origin of their own.
constexpr const char* kWatchKeys = R"(
  window.__keys = [];
  if (!window.__watching) {
    window.__watching = true;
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
  }
  'ok'
)";

// Timings of one sitting, in ms, sorted.
struct Figures {
  std::vector<double> ms;
  double at(double q) const { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * q))]; }
  std::string text() const {
    return fmt::format("median {:.1f} ms, 90th {:.1f} ms, max {:.1f} ms", at(0.5), at(0.9), ms.back());
  }
};

Figures sorted(std::vector<double> ms) {
  if (ms.empty()) die("no key was timed");
  std::sort(ms.begin(), ms.end());
  return Figures{std::move(ms)};
}

// The field's rectangle on the screen: the page's box of the focused element, moved by the view's
// place on the root window.
struct Rect {
  int x, y, w, h;
};

Rect focused_field_on_screen(WebKitWebView* view) {
  std::istringstream box(eval(view,
                              "(() => { const r = document.activeElement.getBoundingClientRect(); "
                              "return [r.left, r.top, r.width, r.height].map(Math.round).join(' '); })()"));
  Rect r{};
  if (!(box >> r.x >> r.y >> r.w >> r.h) || r.w <= 4 || r.h <= 4) die("the field has no box");
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &ox, &oy);
  // The inside of the field, clear of its border and focus ring.
  return Rect{ox + r.x + 3, oy + r.y + 3, r.w - 6, r.h - 6};
}

// Sends each character as a real key press and release through XTest, `pace_ms` apart, and times
// from the press to the first change of the rectangle's pixels. Runs on a thread of its own with
// its own display connection while the main loop draws the window.
std::vector<double> type_to_pixels(Rect r, const std::string& text, int pace_ms) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  const Window root = DefaultRootWindow(d);
  const auto grab = [&] {
    XImage* img = XGetImage(d, root, r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h), AllPlanes,
                            ZPixmap);
    std::string bytes(img->data, static_cast<std::size_t>(img->bytes_per_line) * static_cast<std::size_t>(img->height));
    XDestroyImage(img);
    return bytes;
  };
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  std::vector<double> out;
  for (char c : text) {
    const char name[2] = {c, 0};
    KeySym sym = XStringToKeysym(name);
    if (c == ':') sym = XK_colon;
    if (c == '/') sym = XK_slash;
    if (c == '.') sym = XK_period;
    if (c == '-') sym = XK_minus;
    const KeyCode code = XKeysymToKeycode(d, sym);
    const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
    const std::string before = grab();
    const auto start = Clock::now();
    if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    XFlush(d);
    double ms = 2000;
    while (Clock::now() - start < std::chrono::seconds(2)) {
      if (grab() != before) {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    out.push_back(ms);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(pace_ms));
  }
  XCloseDisplay(d);
  return out;
}

// One sitting: opens the Add dialog, types the link twice at 100 ms a key, checks what the field
// took, closes the dialog. Returns the key-to-pixels and the page's key-to-frame figures.
std::pair<Figures, Figures> sitting(MainWindow& window) {
  WebKitWebView* view = window.view();
  eval(view, "document.querySelector('button.tool.primary').click(), 'ok'");
  window_test::wait_for(view, "the Add dialog", "document.activeElement && document.activeElement.tagName === 'INPUT'",
                        10000, 50);
  // The caret's blinking would read as the key's change.
  eval(view,
       "(() => { const s = document.createElement('style'); s.id = 'bench-caret'; "
       "s.textContent = 'input { caret-color: transparent !important; }'; document.head.append(s); return 'ok'; })()");
  eval(view, kWatchKeys);
  window_test::focus_window(window);
  pump(600);
  const Rect field = focused_field_on_screen(view);
  // A link of 44 characters, typed at 100 ms a key as a quick typist does, twice.
  const std::string text = "https://127.0.0.1:8000/files/lecture-01.mp4";
  std::vector<double> pixels;
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> done = false;
    std::vector<double> timed;
    std::thread typist([&] {
      timed = type_to_pixels(field, text, 100);
      done = true;
    });
    while (!done) pump(10);
    typist.join();
    pixels.insert(pixels.end(), timed.begin(), timed.end());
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
  std::vector<double> frames;
  for (const auto& k : timed) frames.push_back(k.painted - (k.stamp + offset));
  eval(view, "document.getElementById('bench-caret').remove(), "
             "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })), 'ok'");
  window_test::wait_for(view, "the dialog to close", "!document.querySelector('[role=dialog]')", 10000, 50);
  return {sorted(std::move(pixels)), sorted(std::move(frames))};
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int running = argc > 2 ? std::max(0, std::atoi(argv[2])) : 10;
  const auto root = window_test::private_environment(
      "kolv-window-typing", R"({"torrent_dht": false, "language": "en", "max_concurrent": 20})");
  bench::run_root() = root;
  bench::fill_finished_rows(root / "appdata" / "com.orva.downloadmanager", rows);

  httplib::Server server;
  const int port = bench::serve_paced_file(server, 64 * 1024 * 1024);

  window_test::init_display(argc, argv);
  MainWindow* window = nullptr;
  AppContext& app = window_test::start_window([&](MainWindow& w) { window = &w; });
  WebKitWebView* view = window->view();
  window_test::wait_for(view, "the list", "document.querySelectorAll('tbody tr').length > 0", 120000, 100);

  auto manager = app.manager();
  const auto ids = bench::start_paced_downloads(*manager, port, running);
  pump(2000);

  const double load_running = bench::load_average();
  const auto [run_pixels, run_frames] = sitting(*window);
  for (auto id : ids)
    if (manager->find_download(id)->status != DownloadStatus::Downloading) die("a download stopped early");
  // The same sitting with every download paused: the list stops coming.
  manager->pause_all();
  bench::wait_all(*manager, ids, DownloadStatus::Paused, "the downloads did not pause");
  pump(2000);
  const double load_paused = bench::load_average();
  const auto [paused_pixels, paused_frames] = sitting(*window);
  std::printf("%d rows, %d running (load %.1f), %zu keys: key to pixels %s; key to frame %s\n", rows, running,
              load_running, run_pixels.ms.size(), run_pixels.text().c_str(), run_frames.text().c_str());
  std::printf("%d rows, all paused  (load %.1f), %zu keys: key to pixels %s; key to frame %s\n", rows, load_paused,
              paused_pixels.ms.size(), paused_pixels.text().c_str(), paused_frames.text().c_str());
  std::fflush(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::_Exit(0);
}
