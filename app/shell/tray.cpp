#include "app/shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "app/shell/handlers.hpp"
#include "app/shell/icon.hpp"
#include "common/paths.hpp"

namespace kolv::app {

namespace {

struct MenuItem {
  const char* id;
  const char* label;
};

constexpr MenuItem kItems[] = {
    {"show", "Open / খুলুন"},
    {"pause_all", "Pause all / সব থামান"},
    {"quit", "Exit / বন্ধ করুন"},
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  try {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kolv-item-id"));
    if (id) handle_tray_menu_event(*static_cast<AppContext*>(data), id);
  } catch (...) {
    // Nothing may cross back into GTK.
  }
}

}  // namespace

Status build_tray(AppContext& app) {
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return fail("could not create the tray menu");
  for (const auto& item : kItems) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.label);
    if (!w) return fail("could not create the tray menu item");
    g_object_set_data(G_OBJECT(w), "kolv-item-id", const_cast<char*>(item.id));
    g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), &app);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  AppIndicator* indicator = app_indicator_new("main", "folder-download", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return fail("could not create the tray icon");
  // The program's own icon, from a file the tray host can read; without it the theme's stays.
  if (auto folder = local_app_dir()) {
    if (auto icon = write_tray_icon(*folder)) app_indicator_set_icon_full(indicator, icon->c_str(), kTrayTooltip);
  }
  app_indicator_set_title(indicator, kTrayTooltip);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  // The indicator stays referenced for the life of the process.
  return {};
}

}  // namespace kolv::app
