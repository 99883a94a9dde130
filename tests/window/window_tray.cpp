// A left click on the tray icon brings the hidden window back, through each way a tray host
// reports one, with the tray built as the program builds it:
//   sni    — a StatusNotifierItem host (this program plays the watcher and host on the session
//            bus) calls Activate on the item, as desktops with such a host do on a left click;
//            SecondaryActivate (the middle click) leaves the window hidden.
//   xembed — no such host: the icon sits in a real XEmbed system tray (trayer) and gets real
//            pointer clicks (xdotool); a right click opens the menu and leaves the window hidden.
// Prints what failed and exits 1 on any failure.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "app/shell/window.hpp"
#include "tests/window/window_harness.hpp"

// Xlib names a macro Status: it comes after our own headers, which use the word as a type.
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>

namespace {

using namespace kolv;
using namespace kolv::app;
using window_test::pump;
using window_test::run;
using Clock = std::chrono::steady_clock;

MainWindow* g_window = nullptr;
GPid g_tray_host = 0;

// Ends the tray host this test started, then the test.
[[noreturn]] void finish(bool ok, const std::string& what) {
  if (g_tray_host > 0) ::kill(g_tray_host, SIGTERM);
  window_test::finish(ok, what);
}

bool window_shown() {
  return gtk_widget_get_visible(g_window->window());
}

template <typename Condition>
bool within(int ms, Condition condition) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (Clock::now() > until) return false;
    pump(20);
  }
  return true;
}

void hide_window() {
  gtk_widget_hide(g_window->window());
  pump(100);
  if (window_shown()) finish(false, "the window did not hide");
}

// ---- a StatusNotifierItem watcher and host on the session bus ----

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct Item {
  std::string bus_name;
  std::string path;
};
Item g_item;
bool g_watcher_named = false;

void on_watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An item names either its object path (on the caller's own bus name) or a bus name.
    g_item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                              GError**, gpointer) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  const gchar* none[] = {nullptr};
  return g_variant_new_strv(none, -1);
}

void start_watcher(GDBusConnection* bus) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  if (!node) finish(false, std::string("watcher interface: ") + error->message);
  static const GDBusInterfaceVTable vtable = {on_watcher_call, on_watcher_property, nullptr, {}};
  if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr,
                                         nullptr, &error))
    finish(false, std::string("watcher object: ") + error->message);
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer) { g_watcher_named = true; },
      +[](GDBusConnection*, const gchar*, gpointer) { finish(false, "the watcher name is taken"); }, nullptr,
      nullptr);
  if (!within(10000, [] { return g_watcher_named; })) finish(false, "the watcher name was not granted");
}

// Calls one method of the item as a host does and waits for its answer; false when it failed.
bool call_item(GDBusConnection* bus, const char* method) {
  struct Outcome {
    bool done = false;
    bool ok = false;
  } out;
  g_dbus_connection_call(
      bus, g_item.bus_name.c_str(), g_item.path.c_str(), "org.kde.StatusNotifierItem", method,
      g_variant_new("(ii)", 10, 10), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        o->ok = reply != nullptr;
        if (reply) g_variant_unref(reply);
        if (error) {
          std::fprintf(stderr, "%s\n", error->message);
          g_error_free(error);
        }
        o->done = true;
      },
      &out);
  while (!out.done) g_main_context_iteration(nullptr, TRUE);
  return out.ok;
}

void scenario_sni() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) finish(false, "no session bus");
  start_watcher(bus);
  window_test::start_window([](MainWindow& w) { g_window = &w; });
  if (!within(10000, [] { return !g_item.bus_name.empty(); }))
    finish(false, "the tray icon never registered");

  hide_window();
  if (!call_item(bus, "SecondaryActivate")) finish(false, "SecondaryActivate failed");
  pump(300);
  if (window_shown()) finish(false, "a middle click showed the window");

  if (!call_item(bus, "Activate")) finish(false, "the item refused Activate (a host's left click)");
  if (!within(5000, window_shown)) finish(false, "Activate (a host's left click) left the window hidden");
  finish(true, "window tray test (StatusNotifierItem) passed");
}

// ---- an XEmbed system tray ----

GtkWidget* embedded_tray_icon() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (std::strcmp(G_OBJECT_TYPE_NAME(w), "GtkTrayIcon") == 0 && gtk_plug_get_embedded(GTK_PLUG(w)) &&
        gtk_widget_get_mapped(w))
      found = w;
  }
  g_list_free(all);
  return found;
}

bool menu_shown() {
  bool shown = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) shown = true;
  }
  g_list_free(all);
  return shown;
}

void click_icon(GtkWidget* icon, int button) {
  gint x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(icon), &x, &y);
  x += gtk_widget_get_allocated_width(icon) / 2;
  y += gtk_widget_get_allocated_height(icon) / 2;
  run("xdotool",
      {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
}

void scenario_xembed() {
  gchar* argv[] = {const_cast<gchar*>("trayer"),   const_cast<gchar*>("--edge"), const_cast<gchar*>("top"),
                   const_cast<gchar*>("--height"), const_cast<gchar*>("32"),     nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &g_tray_host, &error))
    finish(false, std::string("could not start trayer: ") + error->message);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Atom selection = gdk_x11_get_xatom_by_name("_NET_SYSTEM_TRAY_S0");
  if (!within(10000, [&] { return XGetSelectionOwner(display, selection) != None; }))
    finish(false, "the system tray did not start");

  window_test::start_window([](MainWindow& w) { g_window = &w; });
  GtkWidget* icon = nullptr;
  if (!within(10000, [&] { return (icon = embedded_tray_icon()) != nullptr; }))
    finish(false, "the tray icon never docked in the system tray");

  hide_window();
  click_icon(icon, 3);
  if (!within(3000, menu_shown)) finish(false, "a right click did not open the menu");
  if (window_shown()) finish(false, "a right click showed the window");
  run("xdotool", {"xdotool", "key", "Escape"});
  if (!within(3000, [] { return !menu_shown(); })) finish(false, "the menu did not close");

  click_icon(icon, 1);
  if (!within(5000, window_shown)) finish(false, "a left click left the window hidden");
  pump(300);
  if (menu_shown()) finish(false, "a left click opened the menu");
  finish(true, "window tray test (XEmbed) passed");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "sni" && mode != "xembed") finish(false, "usage: kolv-window-tray sni|xembed");
  window_test::private_environment("kolv-window-tray", R"({"torrent_dht": false, "language": "en"})");
  window_test::init_display(argc, argv);
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) finish(false, "not an X11 display");
  g_timeout_add_seconds(
      90, +[](gpointer) -> gboolean { finish(false, "timed out"); }, nullptr);
  if (mode == "sni")
    scenario_sni();
  else
    scenario_xembed();
}
