#pragma once
// The program's icon, the "KV" logo, stored inside the program at several sizes.
#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.hpp"

typedef struct _GtkWidget GtkWidget;

namespace kolv::app {

struct IconPng {
  int size;                // width and height in pixels
  std::string_view bytes;  // the PNG file
};

// Every stored size, smallest first.
std::span<const IconPng> program_icons();

// Gives the window every size of the icon (the window manager picks one).
void set_window_icon(GtkWidget* window);

// Writes the icon for the tray into `folder` (which the tray host reads by path) and returns the
// file's path.
Result<std::filesystem::path> write_tray_icon(const std::filesystem::path& folder);

}  // namespace kolv::app
