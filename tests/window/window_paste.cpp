// Ctrl+V in the real window under Xvfb, with real key events (XTest through xdotool) and a real
// clipboard owner (xclip): the key opens the Add dialog once, and the web view's own paste never
// lands in the freshly focused address field. A web link on the clipboard is offered exactly once,
// in whichever form its owner offers it (a terminal's UTF8_STRING or STRING, a browser's MIME
// type); so are a magnet and a link with a space; several lines are named, not offered; a link
// pasted over the offered one replaces it.
// Prints what failed and exits 1 on any failure.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/window.hpp"
#include "tests/window/window_harness.hpp"

// Xlib names a macro Status: it comes after our own headers, which use the word as a type.
#include <gdk/gdkx.h>

namespace {

using namespace kolv;
using namespace kolv::app;
using window_test::finish;
using window_test::pump;
using window_test::run;

MainWindow* g_window = nullptr;

std::string eval(const std::string& script) { return window_test::eval(g_window->view(), script); }

void wait_for(const std::string& what, const std::string& condition, int ms = 20000) {
  window_test::wait_for(g_window->view(), what, condition, ms, 50);
}

// Owns the clipboard with the text offered in the one form `target` (and TARGETS) only.
void set_clipboard(const std::string& text, const std::string& target = "UTF8_STRING") {
  run("xclip", {"xclip", "-selection", "clipboard", "-t", target, "-i"}, text);
  // The dialog gives the clipboard 400 ms to answer: the owner xclip left behind has answered one
  // reader before the dialog asks, so a loaded machine's slow start of it is not what is measured.
  run("a clipboard read", {"sh", "-c", "xclip -selection clipboard -o -t '" + target + "' > /dev/null"});
  pump(200);
}

// Clicks the centre of the element that the selector names, with the real pointer.
void click(const std::string& selector) {
  const std::string at = eval("(() => { const r = document.querySelector('" + selector +
                              "').getBoundingClientRect(); return Math.round(r.left + r.width / 2) + ' ' + "
                              "Math.round(r.top + r.height / 2); })()");
  int x = 0, y = 0;
  if (std::sscanf(at.c_str(), "%d %d", &x, &y) != 2) finish(false, "no position for " + selector);
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(g_window->view())), &ox, &oy);
  run("xdotool", {"xdotool", "mousemove", std::to_string(ox + x), std::to_string(oy + y), "click", "1"});
  pump(300);
}

const char* kField = "document.querySelector('[role=dialog] input')";

// Ctrl+V over the list, then what the address field reads once the dialog has settled.
std::string paste_over_list() {
  click("tbody tr");
  if (eval("document.querySelectorAll('tbody tr.selected').length") != "1")
    finish(false, "the row is not selected");
  run("xdotool", {"xdotool", "key", "--clearmodifiers", "ctrl+v"});
  wait_for("the Add dialog", kField);
  pump(1500);
  const std::string dialogs = eval("document.querySelectorAll('[role=dialog]').length");
  if (dialogs != "1") finish(false, "expected one dialog, got " + dialogs);
  return eval(std::string(kField) + ".value");
}

void close_dialog() {
  run("xdotool", {"xdotool", "key", "Escape"});
  wait_for("the dialog to close", "document.querySelector('[role=dialog]') === null");
}

void scenario() {
  wait_for("the page", "document.querySelector('.toolbar')");
  // One listed download to select; started paused so nothing leaves the machine.
  eval(R"(window.webkit.messageHandlers.kolv.postMessage(JSON.stringify({ id: 900101, cmd: "add_download",
        args: { url: "http://127.0.0.1:9/listed.bin", dir: null, fileName: null, options: null, start: false, cookies: null } })), 1)");
  wait_for("the listed row", "document.querySelector('tbody tr')");
  window_test::focus_window(*g_window);

  const std::string link = "http://127.0.0.1:9/song.mp3";
  // A terminal offers UTF8_STRING and STRING; a browser the MIME type.
  for (const char* target : {"UTF8_STRING", "STRING", "text/plain;charset=utf-8"}) {
    set_clipboard(link, target);
    const std::string first = paste_over_list();
    if (first != link)
      finish(false, std::string("a web link offered as ") + target + ": the address reads \"" + first + "\"");
    close_dialog();
  }

  // Whatever the address field takes typed in is offered: a magnet, a link with a space.
  for (const std::string& taken : {std::string("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"),
                                  std::string("http://127.0.0.1:9/my song.mp3")}) {
    set_clipboard(taken);
    const std::string second = paste_over_list();
    if (second != taken) finish(false, "\"" + taken + "\" on the clipboard: the address reads \"" + second + "\"");
    close_dialog();
  }

  // Several links are not one address: the field stays empty and one line says why.
  set_clipboard("http://127.0.0.1:9/a.bin\nhttp://127.0.0.1:9/b.bin\n");
  const std::string several = paste_over_list();
  const std::string notice = eval("document.querySelector('[role=dialog] [role=status]')?.textContent ?? ''");
  if (!several.empty() || notice != "The clipboard holds 2 lines - copy one link at a time.")
    finish(false, "two links on the clipboard: the address reads \"" + several + "\", the notice \"" + notice + "\"");
  close_dialog();

  // Inside a field the key keeps its ordinary paste, and a link the dialog filled in from the
  // clipboard is replaced by the one pasted over it, not joined to it.
  set_clipboard(link);
  click(".toolbar .tool.primary");
  wait_for("the Add dialog", kField);
  pump(1000);
  const std::string offered = eval(std::string(kField) + ".value");
  if (offered != link) finish(false, "the dialog opened with the address \"" + offered + "\"");
  const std::string other = "http://127.0.0.1:9/big.bin";
  set_clipboard(other);
  run("xdotool", {"xdotool", "key", "--clearmodifiers", "ctrl+v"});
  pump(800);
  const std::string typed = eval(std::string(kField) + ".value");
  if (typed != other) finish(false, "a paste over the offered link: the address reads \"" + typed + "\"");
  finish(true, "window paste test passed");
}

}  // namespace

int main(int argc, char** argv) {
  window_test::private_environment("kolv-window-paste", R"({"torrent_dht": false, "language": "en"})");
  window_test::init_display(argc, argv);
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) finish(false, "not an X11 display");
  window_test::start_window([](MainWindow& w) { g_window = &w; });
  g_timeout_add_seconds(
      90, +[](gpointer) -> gboolean { finish(false, "timed out"); }, nullptr);
  scenario();
}
