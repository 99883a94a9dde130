// Messages to the page are not kept once the page has them, with the real window under Xvfb: the
// window hands 64 messages of 1 MiB to the page (as the download list goes out every 500 ms), and
// once the page has received them all, the program's heap holds far less than their 64 MiB.
// Prints what failed and exits 1 on any failure.
#include <malloc.h>

#include <string>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/window.hpp"
#include "tests/window/window_harness.hpp"

namespace {

using namespace kolv;
using namespace kolv::app;
using namespace kolv::window_test;

constexpr int kMessages = 64;
constexpr std::size_t kPayload = 1024 * 1024;

// Bytes the C heap hands out now, every arena and mapped block included.
std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
  private_environment("kolv-window-messages", R"({"torrent_dht": false})");
  init_display(argc, argv);
  MainWindow* window = nullptr;
  start_window([&](MainWindow& w) { window = &w; });
  wait_for(window->view(), "the page",
           "location.href.startsWith('kolv://app/') && document.readyState === 'complete'", 60000, 50);
  // Counts what reaches the page's receive function, keeping the page's own handler working.
  eval(window->view(), R"(
    window.__received = 0;
    let pageReceive = window.__kolvReceive;
    const counter = (text) => { window.__received += 1; if (pageReceive) pageReceive(text); };
    Object.defineProperty(window, '__kolvReceive', {
      configurable: true,
      get: () => counter,
      set: (fn) => { pageReceive = fn; },
    });
    1
  )");
  pump(500);

  const std::size_t before = heap_in_use();
  const std::string message =
      R"({"type":"event","event":"kolv-test-message","payload":")" + std::string(kPayload, 'x') + R"("})";
  for (int i = 0; i < kMessages; ++i) window->post_to_page(message);
  wait_for(window->view(), "the messages", fmt::format("window.__received >= {}", kMessages), 60000, 50);
  pump(500);
  const std::size_t after = heap_in_use();

  const std::size_t kept = after > before ? after - before : 0;
  if (kept > kMessages * kPayload / 4)
    finish(false,
           fmt::format("{} MiB of {} MiB sent stayed in memory", kept >> 20, (kMessages * kPayload) >> 20));
  finish(true, fmt::format("messages to the page: {} MiB sent, {} MiB kept", (kMessages * kPayload) >> 20,
                           kept >> 20));
}
