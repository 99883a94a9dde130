/*
 * Builds an argument vector for xdg-open or a settings program and passes it to one gate, start,
 * which spawns it detached or, in dry-run mode, records it. Showing a file in its folder takes
 * another way first: it asks a file manager over the session bus, behind a dry-run check of its
 * own, and falls back to opening the parent folder through the same gate. Paths are made absolute
 * before they leave. The recorded requests are the only state kept here, shared under a mutex.
 */
#include "platform/shell_open.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <mutex>

#include <gio/gio.h>

#include "common/paths.hpp"
#include "common/process.hpp"
#include "platform/power.hpp"

namespace kolv::platform {

namespace {

std::mutex g_recorded_mutex;
std::vector<std::vector<std::string>> g_recorded;

void record(std::vector<std::string> argv) {
  std::lock_guard lock(g_recorded_mutex);
  g_recorded.push_back(std::move(argv));
}

// A recorded request reports success, so in dry-run mode a caller cannot tell it from a program
// that started.
Status start(std::vector<std::string> argv) {
  if (dry_run_actions()) {
    record(std::move(argv));
    return {};
  }
  return spawn_detached(argv);
}

bool on_path(const std::string& name) {
  return find_executable_on_path(name).has_value();
}

// Asks a running or activatable file manager to show the item; false when none answers.
bool file_manager_show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  // Blocks the calling thread for at most 3000 ms; a timeout counts as no answer. g_variant_new
  // uses up the builder and the call takes the floating tuple, so neither is freed here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// True for "scheme:..." (a letter, then letters, digits, "+", "-" or "."): an address, not a path.
bool has_scheme(std::string_view text) {
  // "mailto:x" passes, "1a:b" fails on its first character and "my file:1" on the space. "Re:
  // notes" passes too, though it can be a file name, which is why open_path does not ask this
  // function.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text[0])) return false;
  for (char c : text.substr(1, colon - 1))
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

Status open_with_default(const std::string& target) {
  // xdg-open reads a first argument that starts with "-" as an option ("--manual") and knows no
  // "--": a path goes over absolute, so it starts with "/"; an address starts with a letter.
  std::string argument = target;
  if (!has_scheme(target)) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
    if (ec) return fail(os_error(ec.value()));
    argument = absolute.string();
  }
  if (argument.empty() || argument.front() == '-') return fail(os_error(EINVAL));
  return start({"xdg-open", std::move(argument)});
}

Status open_path(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(os_error(ec.value()));
  if (absolute.empty()) return fail(os_error(EINVAL));
  return start({"xdg-open", absolute.string()});
}

Status show_in_folder(const std::filesystem::path& file) {
  // The file manager takes addresses, and only an absolute path makes one.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec) return fail(os_error(ec.value()));
  // Null when no address can be made of the path; the code then goes on to open the parent folder.
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (uri) {
    std::string text(uri);
    g_free(uri);
    // The bus call does not pass through start, so dry-run mode has to be checked here as well.
    if (dry_run_actions()) {
      record({"FileManager1.ShowItems", text});
      return {};
    }
    if (file_manager_show_items(text)) return {};
  }
  return open_path(absolute.parent_path());
}

Status open_default_apps_settings() {
  if (on_path("gnome-control-center")) return start({"gnome-control-center", "default-apps"});
  if (on_path("systemsettings")) return start({"systemsettings", "kcm_componentchooser"});
  if (on_path("xfce4-mime-settings")) return start({"xfce4-mime-settings"});
  return start({"gnome-control-center", "default-apps"});
}

std::vector<std::vector<std::string>> recorded_shell_opens() {
  std::lock_guard lock(g_recorded_mutex);
  return g_recorded;
}

}  // namespace kolv::platform
