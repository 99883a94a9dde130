// The tray menu speaks the page's language, in the real window under Xvfb with the tray built as
// the program builds it: English when the stored language is English, Bengali once the page saves
// Bengali, and English again after that. Prints what failed and exits 1 on any failure.
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/shell/commands.hpp"
#include "app/shell/window.hpp"
#include "common/json.hpp"
#include "common/json_fields.hpp"
#include "tests/window/window_harness.hpp"

namespace {

using namespace kolv;
using namespace kolv::app;
using window_test::finish;

AppContext* g_app = nullptr;

// The labels of the tray menu's items (the menu whose items carry the program's item ids).
std::vector<std::string> tray_labels() {
  std::vector<std::string> labels;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (!child || !GTK_IS_MENU(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i; i = i->next) {
      if (!g_object_get_data(G_OBJECT(i->data), "kolv-item-id")) continue;
      if (const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data))) labels.emplace_back(label);
    }
    g_list_free(items);
  }
  g_list_free(windows);
  return labels;
}

std::string joined(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) out += (out.empty() ? "" : " | ") + l;
  return out;
}

// Runs one page command on the main thread, as the page's call does, and gives its answer.
std::string command(const std::string& name, const std::string& args) {
  std::optional<Answer> answer;
  dispatch_command(*g_app, name, *parse_json_value(args), [&](Answer a) { answer = std::move(a); });
  if (!answer) finish(false, name + " did not answer at once");
  if (!answer->has_value()) finish(false, name + " failed: " + answer->error());
  return **answer;
}

void save_language(const std::string& language) {
  auto settings = json::parse(command("get_settings", "{}"));
  settings["language"] = language;
  command("save_settings", json{{"settings", settings}}.dump());
}

void expect(const std::vector<std::string>& wanted, const std::string& when) {
  const auto seen = tray_labels();
  if (seen != wanted) finish(false, when + ": the tray menu reads \"" + joined(seen) + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  window_test::private_environment("kolv-window-tray-language", R"({"torrent_dht": false, "language": "en"})");
  window_test::init_display(argc, argv);
  g_timeout_add_seconds(
      90, +[](gpointer) -> gboolean { finish(false, "timed out"); }, nullptr);
  g_app = &window_test::start_window();
  const std::vector<std::string> english = {"Open", "Pause all", "Exit"};
  const std::vector<std::string> bengali = {"খুলুন", "সব থামান", "বন্ধ করুন"};
  expect(english, "stored in English");
  save_language("bn");
  expect(bengali, "saved in Bengali");
  save_language("en");
  expect(english, "saved in English again");
  finish(true, "window tray language test passed");
}
