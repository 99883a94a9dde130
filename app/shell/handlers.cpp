#include "app/shell/handlers.hpp"

#include "app/manager.hpp"

namespace kolv::app {

bool close_hides_window(AppContext& app) {
  auto m = app.manager();
  if (!m) return false;
  return m->settings_snapshot().minimize_to_tray;
}

void handle_tray_menu_event(AppContext& app, std::string_view id) {
  if (id == "show") {
    app.frontend.show_main_window();
  } else if (id == "pause_all") {
    if (auto m = app.manager()) m->pause_all();
  } else if (id == "quit") {
    app.frontend.exit_program(0);
  }
}

void handle_tray_icon_event(AppContext& app, const TrayIconEvent& event) {
  if (event.kind == TrayEventKind::Click && event.button == MouseButton::Left && event.state == ButtonState::Up)
    app.frontend.show_main_window();
}

}  // namespace kolv::app
