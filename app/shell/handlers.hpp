#pragma once
// What the window's close button, the tray menu and the tray icon do, apart from the toolkit.
#include <string_view>

#include "app/shell/app_context.hpp"

namespace kolv::app {

enum class WindowEvent { CloseRequested, Other };

// Acts on a close request only, from a fresh settings snapshot: with `minimize_to_tray` on it hides
// the window and answers true (the close is to be prevented); otherwise answers false and the close
// goes ahead.
bool handle_window_event(AppContext& app, WindowEvent event);

// Tray menu items: "show" brings the window forward, "pause_all" pauses everything, "quit" ends the
// program with code 0; any other id does nothing.
void handle_tray_menu_event(AppContext& app, std::string_view id);

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// A left click, on release, brings the window forward; every other event does nothing. Fed by the
// tray (build_tray): a StatusNotifierItem host's Activate, and the button events of the icon in an
// XEmbed system tray. Hosts that only ever show the menu have its "show" item for the same need.
void handle_tray_icon_event(AppContext& app, const TrayIconEvent& event);

}  // namespace kolv::app
