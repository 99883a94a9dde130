/*
 * Turns the stored PNGs into the window's icon list and into a file for the tray. Both walk
 * program_icons(): the window takes each size that decodes, the tray only the first entry of
 * kTraySize.
 */
#include "app/shell/icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include "common/files.hpp"

namespace kolv::app {

namespace {

// The tray draws at 22 to 32 pixels; a larger picture stays sharp on scaled screens.
constexpr int kTraySize = 64;

// Null when the bytes do not decode; otherwise the caller owns one reference.
GdkPixbuf* decode(const IconPng& icon) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  const auto* data = reinterpret_cast<const guchar*>(icon.bytes.data());
  if (gdk_pixbuf_loader_write(loader, data, icon.bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns this pixbuf, so without a reference of its own it would go with the unref
    // below.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    // A loader has to be closed before its last reference goes, even after a failed write.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

void set_window_icon(GtkWidget* window) {
  GList* list = nullptr;
  for (const auto& icon : program_icons()) {
    if (GdkPixbuf* pixbuf = decode(icon)) list = g_list_append(list, pixbuf);
  }
  if (!list) return;
  gtk_window_set_icon_list(GTK_WINDOW(window), list);
  // GTK keeps its own references, so the list and those from decode are released here.
  g_list_free_full(list, g_object_unref);
}

Result<std::filesystem::path> write_tray_icon(const std::filesystem::path& folder) {
  for (const auto& icon : program_icons()) {
    if (icon.size != kTraySize) continue;
    const auto path = folder / "kolv-tray.png";
    if (auto s = write_file_atomic(path, icon.bytes); !s) return std::unexpected(s.error());
    return path;
  }
  return fail("no tray icon stored");
}

}  // namespace kolv::app
