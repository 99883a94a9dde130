#pragma once
// The tray icon with its three-item menu (an indicator, so it works with the desktops' status
// areas). Needs GTK initialised; the icon shows once a tray host is on the session bus.
#include <string_view>

#include "app/shell/app_context.hpp"
#include "common/error.hpp"

namespace kolv::app {

inline constexpr const char* kTrayTooltip = "ORVA Download Manager";

// Builds the tray icon "main" with the items "show", "pause_all", "quit" in that order, its left
// click wired to handle_tray_icon_event; the icon stays for the life of the process.
[[nodiscard]] Status build_tray(AppContext& app);

// The label of the tray item `id` in the page's language: Bengali for "bn", English for "en" and
// for a language the page has no texts for, as the page itself falls back. Null for another id.
const char* tray_label(std::string_view id, std::string_view language);

// Labels the tray's items in `language`, as the page speaks it after a saved change; nothing
// before build_tray. Main thread only.
void set_tray_language(std::string_view language);

}  // namespace kolv::app
