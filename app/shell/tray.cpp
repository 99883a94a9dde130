#include "app/shell/tray.hpp"

#include <iterator>
#include <string>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "app/manager.hpp"
#include "app/settings.hpp"
#include "app/shell/handlers.hpp"
#include "app/shell/icon.hpp"
#include "common/paths.hpp"

namespace kolv::app {

namespace {

struct MenuItem {
  const char* id;
  const char* english;
  const char* bengali;
};

// The words the page uses for the same actions.
constexpr MenuItem kItems[] = {
    {"show", "Open", "খুলুন"},
    {"pause_all", "Pause all", "সব থামান"},
    {"quit", "Exit", "বন্ধ করুন"},
};

// The menu's items in the order of kItems, once built; they live as long as the process.
GtkWidget* g_items[std::size(kItems)] = {};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  try {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kolv-item-id"));
    if (id) handle_tray_menu_event(*static_cast<AppContext*>(data), id);
  } catch (...) {
    // Nothing may cross back into GTK.
  }
}

// Where the indicator answers on the session bus, for id "main".
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/main";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// A StatusNotifierItem host calls Activate on a left click. The indicator library answers
// every other call of the item but not this one, so the call is taken off the bus before it
// reaches the library, answered, and turned into a left click on the main loop.
GDBusMessage* on_bus_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0 ||
      g_strcmp0(g_dbus_message_get_path(message), kItemPath) != 0)
    return message;
  // This runs on the bus's own thread: the click waits for the main loop.
  g_main_context_invoke(
      nullptr,
      +[](gpointer app) -> gboolean {
        try {
          handle_tray_icon_event(*static_cast<AppContext*>(app),
                                 TrayIconEvent{TrayEventKind::Click, MouseButton::Left, ButtonState::Up});
        } catch (...) {
          // Nothing may cross back into GLib.
        }
        return G_SOURCE_REMOVE;
      },
      data);
  if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
  }
  g_object_unref(message);
  return nullptr;
}

// Without a StatusNotifierItem host the indicator library falls back to an icon in an XEmbed
// system tray, whose left click would open the menu. This subclass makes that icon itself: the
// platform's context click opens the menu, and every button event goes to the icon handler,
// which shows the window on the release of a left click.
struct KolvIndicator {
  AppIndicator parent;
  AppContext* app;
};
struct KolvIndicatorClass {
  AppIndicatorClass parent_class;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
G_DEFINE_TYPE(KolvIndicator, kolv_indicator, APP_INDICATOR_TYPE)

MouseButton button_of(const GdkEventButton* e) {
  return e->button == 1 ? MouseButton::Left : e->button == 3 ? MouseButton::Right : MouseButton::Middle;
}

void popup_menu(GtkStatusIcon* icon, AppIndicator* indicator, guint button, guint32 time) {
  if (GtkMenu* menu = app_indicator_get_menu(indicator))
    gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

gboolean on_icon_press(GtkStatusIcon* icon, GdkEventButton* e, gpointer data) {
  auto* self = reinterpret_cast<KolvIndicator*>(data);
  try {
    if (gdk_event_triggers_context_menu(reinterpret_cast<GdkEvent*>(e))) {
      popup_menu(icon, &self->parent, e->button, e->time);
    } else {
      const auto kind = e->type == GDK_BUTTON_PRESS ? TrayEventKind::Click : TrayEventKind::DoubleClick;
      handle_tray_icon_event(*self->app, TrayIconEvent{kind, button_of(e), ButtonState::Down});
    }
  } catch (...) {
    // Nothing may cross back into GTK.
  }
  // Handled: the icon's own "activate" (which the library would answer with the menu) never runs.
  return TRUE;
}

gboolean on_icon_release(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
  auto* self = reinterpret_cast<KolvIndicator*>(data);
  try {
    handle_tray_icon_event(*self->app, TrayIconEvent{TrayEventKind::Click, button_of(e), ButtonState::Up});
  } catch (...) {
    // Nothing may cross back into GTK.
  }
  return TRUE;
}

// The keyboard's menu key on the icon.
void on_icon_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
  popup_menu(icon, &reinterpret_cast<KolvIndicator*>(data)->parent, button, time);
}

GtkStatusIcon* make_fallback(AppIndicator* indicator) {
  const char* icon_name = app_indicator_get_icon(indicator);
  GtkStatusIcon* icon = icon_name && icon_name[0] == '/' ? gtk_status_icon_new_from_file(icon_name)
                                                         : gtk_status_icon_new_from_icon_name(icon_name);
  gtk_status_icon_set_title(icon, app_indicator_get_title(indicator));
  gtk_status_icon_set_tooltip_text(icon, app_indicator_get_title(indicator));
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_icon_press), indicator);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_icon_release), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_icon_popup), indicator);
  gtk_status_icon_set_visible(icon, TRUE);
  return icon;
}

// A StatusNotifierItem host has appeared: the indicator shows there instead.
void drop_fallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_signal_handlers_disconnect_by_data(icon, indicator);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

void kolv_indicator_class_init(KolvIndicatorClass* klass) {
  klass->parent_class.fallback = make_fallback;
  klass->parent_class.unfallback = drop_fallback;
}

void kolv_indicator_init(KolvIndicator* self) {
  self->app = nullptr;
}
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

const char* tray_label(std::string_view id, std::string_view language) {
  for (const auto& item : kItems)
    if (id == item.id) return language == "bn" ? item.bengali : item.english;
  return nullptr;
}

void set_tray_language(std::string_view language) {
  for (std::size_t i = 0; i < std::size(kItems); ++i)
    if (g_items[i]) gtk_menu_item_set_label(GTK_MENU_ITEM(g_items[i]), tray_label(kItems[i].id, language));
}

Status build_tray(AppContext& app) {
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return fail("could not create the tray menu");
  // The page's language as stored; the settings' own default before a manager is there.
  const auto manager = app.manager();
  const std::string language = manager ? manager->settings_snapshot().language : Settings{}.language;
  for (std::size_t i = 0; i < std::size(kItems); ++i) {
    const auto& item = kItems[i];
    GtkWidget* w = gtk_menu_item_new_with_label(tray_label(item.id, language));
    if (!w) return fail("could not create the tray menu item");
    g_object_set_data(G_OBJECT(w), "kolv-item-id", const_cast<char*>(item.id));
    g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), &app);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    g_items[i] = w;
  }
  gtk_widget_show_all(menu);

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // The object is made as app_indicator_new makes it, with the subclass's fallback icon.
  auto* own =
      static_cast<KolvIndicator*>(g_object_new(kolv_indicator_get_type(), "id", "main", "category",
                                               "ApplicationStatus", "icon-name", "folder-download", nullptr));
  if (!own) return fail("could not create the tray icon");
  own->app = &app;
  AppIndicator* indicator = &own->parent;
  // The program's own icon, from a file the tray host can read; without it the theme's stays.
  if (auto folder = local_app_dir()) {
    if (auto icon = write_tray_icon(*folder)) app_indicator_set_icon_full(indicator, icon->c_str(), kTrayTooltip);
  }
  app_indicator_set_title(indicator, kTrayTooltip);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  // The indicator stays referenced for the life of the process, and so does the bus filter.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))
    g_dbus_connection_add_filter(bus, on_bus_message, &app, nullptr);
  return {};
}

}  // namespace kolv::app
