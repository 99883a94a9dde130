// The real window under Xvfb with the dark theme stored: from the moment the window is on the
// screen until the page has loaded, every frame shows the page's dark background, never a white
// view; and the view's background, and the toolkit's menus that show the page's drop-down lists,
// follow each theme setting (the desktop's preference for "system"). Prints what failed and
// exits 1 on any failure.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/window.hpp"
#include "tests/window/window_harness.hpp"

namespace {

using namespace kolv;
using namespace kolv::app;
using window_test::finish;

// The page's background colours (--bg in its style sheet).
constexpr guint32 kDark = 0x12151b;
constexpr guint32 kLight = 0xf4f6fa;

std::string hex(guint32 rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", rgb);
  return text;
}

guint32 rgb_of(const GdkRGBA& c) {
  auto byte = [](double v) { return static_cast<guint32>(std::lround(v * 255)); };
  return (byte(c.red) << 16) | (byte(c.green) << 8) | byte(c.blue);
}

guint32 view_background(MainWindow& w) {
  GdkRGBA c{};
  webkit_web_view_get_background_color(w.view(), &c);
  return rgb_of(c);
}

// The colour on the screen near the view's left edge, half way down (the page's background, or
// its sidebar once drawn), or nothing while the view is not drawn.
std::optional<guint32> pixel_on_screen(MainWindow& w) {
  GtkWidget* view = GTK_WIDGET(w.view());
  GdkWindow* window = gtk_widget_get_window(view);
  if (!window || !gtk_widget_get_mapped(view) || !gdk_window_is_viewable(window)) return std::nullopt;
  const int x = 4;
  const int y = gtk_widget_get_allocated_height(view) / 2;
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, x, y, 1, 1);
  if (!pixels) return std::nullopt;
  const guchar* p = gdk_pixbuf_get_pixels(pixels);
  const guint32 rgb = (guint32(p[0]) << 16) | (guint32(p[1]) << 8) | p[2];
  g_object_unref(pixels);
  return rgb;
}

// Dark as the page's surfaces are (its background, panels): no channel above a quarter.
bool dark(guint32 rgb) {
  return ((rgb >> 16) & 0xff) < 0x40 && ((rgb >> 8) & 0xff) < 0x40 && (rgb & 0xff) < 0x40;
}

bool g_loaded = false;

}  // namespace

int main(int argc, char** argv) {
  window_test::private_environment("kolv-window-background",
                                   R"({"torrent_dht": false, "language": "en", "theme": "dark"})");
  window_test::init_display(argc, argv);
  g_timeout_add_seconds(
      90, +[](gpointer) -> gboolean { finish(false, "timed out"); }, nullptr);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name",
               "Adwaita", nullptr);

  MainWindow* window = nullptr;
  window_test::start_window([&](MainWindow& w) {
    window = &w;
    g_signal_connect(w.view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_FINISHED) g_loaded = true;
                     }),
                     nullptr);
  });
  if (view_background(*window) != kDark)
    finish(false, "the stored dark theme gave the view " + hex(view_background(*window)));

  // Every frame until the page has loaded, and a second after: before the page, the view's own
  // background in the page's colour; then the page's.
  int frames = 0, before_page = 0;
  gint64 loaded_at = 0;
  while (!g_loaded || g_get_monotonic_time() - loaded_at < 1000000) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (g_loaded && loaded_at == 0) loaded_at = g_get_monotonic_time();
    if (auto seen = pixel_on_screen(*window)) {
      ++frames;
      if (!g_loaded) ++before_page;
      if (!dark(*seen) || (!g_loaded && *seen != kDark))
        finish(false, "frame " + std::to_string(frames) + (g_loaded ? " after" : " before") +
                          " the page loaded shows " + hex(*seen) + ", not the dark page's " + hex(kDark));
    }
    g_usleep(5000);
  }
  if (frames == 0) finish(false, "the window was never drawn");

  // Each setting's colour; "system" follows the desktop's preference as the page does.
  struct Case {
    const char* theme;
    gboolean desktop_dark;
    const char* desktop_theme;
    guint32 colour;
  };
  const Case cases[] = {
      {"light", TRUE, "Adwaita", kLight},       {"dark", FALSE, "Adwaita", kDark},
      {"system", FALSE, "Adwaita", kLight},     {"system", TRUE, "Adwaita", kDark},
      {"system", FALSE, "Adwaita-dark", kDark}, {"", FALSE, "Adwaita", kLight},
  };
  for (const auto& c : cases) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", c.desktop_dark,
                 "gtk-theme-name", c.desktop_theme, nullptr);
    window->set_background_for_theme(c.theme);
    if (view_background(*window) != c.colour)
      finish(false, std::string("theme \"") + c.theme + "\" on a desktop " +
                        (c.desktop_dark ? "preferring dark" : "") + " " + c.desktop_theme + ": " +
                        hex(view_background(*window)) + ", not " + hex(c.colour));
    // The toolkit's menus (the page's drop-down lists) follow the page's theme too.
    gboolean menus_dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &menus_dark, nullptr);
    if ((menus_dark != FALSE) != (c.colour == kDark))
      finish(false, std::string("theme \"") + c.theme + "\" on a desktop " + c.desktop_theme +
                        (menus_dark ? ": menus dark" : ": menus light"));
  }
  finish(true, "window background test passed (" + std::to_string(frames) + " frames checked, " +
                   std::to_string(before_page) + " before the page loaded)");
}
