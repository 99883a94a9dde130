// The program's icon in the real window under Xvfb: the window offers every stored size of the
// "KV" logo to the window manager (_NET_WM_ICON), and the tray gets the logo as a file it can read.
// Prints what failed and exits 1 on any failure.
#include <string>

#include <gtk/gtk.h>

#include "app/shell/icon.hpp"
#include "app/shell/window.hpp"
#include "common/files.hpp"
#include "tests/window/window_harness.hpp"

using namespace kolv;
using namespace kolv::app;
using namespace kolv::window_test;

int main(int argc, char** argv) {
  const auto root = private_environment("kolv-window-icon", R"({"torrent_dht": false})");
  init_display(argc, argv);

  const auto icons = program_icons();
  if (icons.size() != 7 || icons.front().size != 16 || icons.back().size != 256)
    finish(false, "wrong stored sizes");
  for (const auto& icon : icons) {
    if (icon.bytes.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8))
      finish(false, "a stored icon is not a PNG");
  }

  MainWindow* w = nullptr;
  start_window([&w](MainWindow& window) { w = &window; });
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);

  GList* list = gtk_window_get_icon_list(GTK_WINDOW(w->window()));
  const guint count = g_list_length(list);
  bool has_largest = false;
  for (GList* l = list; l; l = l->next) has_largest |= gdk_pixbuf_get_width(GDK_PIXBUF(l->data)) == 256;
  g_list_free(list);
  if (count != 7 || !has_largest) finish(false, "the window has " + std::to_string(count) + " icon sizes");

  // What the window manager reads: the icon property on the window itself.
  GdkAtom type = nullptr;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(gtk_widget_get_window(w->window()), gdk_atom_intern_static_string("_NET_WM_ICON"),
                        GDK_NONE, 0, G_MAXLONG, FALSE, &type, &format, &length, &data) ||
      length <= 0)
    finish(false, "no _NET_WM_ICON on the window");
  g_free(data);

  const auto tray = root / "localappdata" / "com.orva.downloadmanager" / "kolv-tray.png";
  auto bytes = read_file(tray);
  if (!bytes || bytes->substr(0, 4) != "\x89PNG") finish(false, "no tray icon at " + tray.string());
  finish(true, "window icon test passed");
}
