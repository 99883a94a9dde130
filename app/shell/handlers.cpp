/*
 * Turns window, tray menu and tray icon events into calls on the frontend, the manager or the
 * program's exit, keeping no state between events.
 */
#include "app/shell/handlers.hpp"

#include "app/manager.hpp"

namespace kolv::app {

bool handle_window_event(AppContext& app, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return false;
  auto m = app.manager();
  // Without a manager there is no setting to read, so the close goes ahead.
  if (!m || !m->settings_snapshot().minimize_to_tray) return false;
  app.frontend.hide_main_window();
  return true;
}

void handle_tray_menu_event(AppContext& app, std::string_view id) {
  if (id == "show") {
    app.frontend.show_main_window();
  } else if (id == "pause_all") {
    // Does nothing while the manager is not open.
    if (auto m = app.manager()) m->pause_all();
  } else if (id == "quit") {
    app.exit_program(0);
  }
}

void handle_tray_icon_event(AppContext& app, const TrayIconEvent& event) {
  if (event.kind == TrayEventKind::Click && event.button == MouseButton::Left && event.state == ButtonState::Up)
    app.frontend.show_main_window();
}

}  // namespace kolv::app
