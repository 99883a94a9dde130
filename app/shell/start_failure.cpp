/*
 * Shows start-up errors in modal GTK boxes and packs them, with the tray builder, into the hooks
 * that setup_app calls. Each dialog runs a nested main loop, so start-up goes on only after the
 * user closes it, while other main-loop work can still run meanwhile. The hooks keep references to
 * the AppContext and the window, so both must outlive them.
 */
#include "app/shell/start_failure.hpp"

#include <string>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "app/shell/tray.hpp"
#include "app/shell/window.hpp"

namespace kolv::app {

void show_unusable_database(GtkWindow* parent, const std::filesystem::path& database, const Error& why) {
  // A path is any bytes; GTK shows only UTF-8.
  gchar* shown = g_filename_display_name(database.c_str());
  const std::string details = fmt::format(
      "{}\n\n"
      "The file {} was left untouched. Move it elsewhere (or put back a copy) and start the program "
      "again; without it the program starts with an empty list.\n\n"
      "ফাইলটিতে কোনো পরিবর্তন করা হয়নি। এটি অন্য কোথাও সরিয়ে (বা একটি কপি ফিরিয়ে এনে) প্রোগ্রামটি আবার "
      "চালু করুন; ফাইলটি না থাকলে প্রোগ্রাম খালি তালিকা নিয়ে চালু হবে।",
      chain_text(why), shown);
  // The name is already copied into details; the buffer is GLib's and needs g_free.
  g_free(shown);
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
      "The download list cannot be opened / ডাউনলোড তালিকা খোলা যাচ্ছে না");
  // Passed through "%s" because a path or reason may hold a percent sign: a folder named "100%s"
  // would otherwise be read as a format.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", details.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kWindowTitle);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void show_start_failure(GtkWindow* parent, const Error& why) {
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", "The program cannot start / প্রোগ্রামটি চালু করা যাচ্ছে না");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", chain_text(why).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kWindowTitle);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

SetupHooks window_setup_hooks(AppContext& app, MainWindow& window) {
  SetupHooks hooks;
  hooks.build_tray = [&app] { return build_tray(app); };
  // The GTK window is looked up when the hook runs, not when it is built.
  hooks.database_unusable = [&window](const std::filesystem::path& database, const Error& why) {
    show_unusable_database(GTK_WINDOW(window.window()), database, why);
  };
  hooks.cannot_start = [&window](const Error& why) { show_start_failure(GTK_WINDOW(window.window()), why); };
  return hooks;
}

}  // namespace kolv::app
