#pragma once
// The tray icon with its three-item menu (an indicator, so it works with the desktops' status
// areas). Needs GTK initialised; the icon shows once a tray host is on the session bus.
#include "app/shell/app_context.hpp"
#include "common/error.hpp"

namespace kolv::app {

inline constexpr const char* kTrayTooltip = "ORVA Download Manager";

// Builds the tray icon "main" with the items "show", "pause_all", "quit" in that order, its left
// click wired to handle_tray_icon_event; the icon stays for the life of the process.
[[nodiscard]] Status build_tray(AppContext& app);

}  // namespace kolv::app
