// The program's icon in the real window under Xvfb: the window offers every stored size of the
// "KV" logo to the window manager (_NET_WM_ICON), and the tray gets the logo as a file it can read.
// Prints what failed and exits 1 on any failure.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtk/gtk.h>

#include "app/shell/app_context.hpp"
#include "app/shell/icon.hpp"
#include "app/shell/startup.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/window.hpp"
#include "common/files.hpp"

namespace {

using namespace kolv;
using namespace kolv::app;

[[noreturn]] void finish(bool ok, const std::string& what) {
  std::fprintf(ok ? stdout : stderr, "%s\n", what.c_str());
  std::fflush(nullptr);
  std::_Exit(ok ? 0 : 1);
}

std::filesystem::path private_environment() {
  char tmpl[] = "/tmp/kolv-window-icon-XXXXXX";
  const char* root = ::mkdtemp(tmpl);
  if (!root) finish(false, "no temporary folder");
  const std::filesystem::path r(root);
  for (const char* sub : {"home", "appdata", "localappdata", "downloads", "runtime"})
    std::filesystem::create_directories(r / sub);
  std::filesystem::permissions(r / "runtime", std::filesystem::perms::owner_all);
  setenv("HOME", (r / "home").c_str(), 1);
  setenv("APPDATA", (r / "appdata").c_str(), 1);
  setenv("LOCALAPPDATA", (r / "localappdata").c_str(), 1);
  setenv("KOLV_DOWNLOADS", (r / "downloads").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (r / "runtime").c_str(), 1);
  setenv("KOLV_DRY_RUN_ACTIONS", "", 1);
  setenv("KOLV_UPDATE_URL", "http://127.0.0.1:9/latest.json", 1);
  const auto app_dir = r / "appdata" / "com.orva.downloadmanager";
  std::filesystem::create_directories(app_dir);
  std::ofstream(app_dir / "settings.json") << R"({"torrent_dht": false})";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const auto root = private_environment();
  if (!gtk_init_check(&argc, &argv)) finish(false, "no display");

  const auto icons = program_icons();
  if (icons.size() != 7 || icons.front().size != 16 || icons.back().size != 256)
    finish(false, "wrong stored sizes");
  for (const auto& icon : icons) {
    if (icon.bytes.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8))
      finish(false, "a stored icon is not a PNG");
  }

  auto window = MainWindow::create();
  if (!window) finish(false, "window: " + chain_text(window.error()));
  MainWindow* w = window->release();
  static Services services;
  static AppContext app(*w, services, {"kolv-app"});
  w->attach(app);
  w->load();
  SetupHooks hooks;
  hooks.build_tray = [] { return build_tray(app); };
  if (auto s = setup_app(app, hooks); !s) finish(false, "start-up: " + chain_text(s.error()));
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
