#pragma once
// The main window: a GTK window holding a WebKit view that shows the embedded page from
// kolv://app/ and carries the page's commands, answers, events and picker requests.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/app_context.hpp"
#include "common/error.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkCssProvider GtkCssProvider;
typedef struct _WebKitWebView WebKitWebView;
typedef union _GdkEvent GdkEvent;

namespace kolv::app {

inline constexpr const char* kWindowTitle = "ORVA Download Manager";
inline constexpr int kWindowWidth = 1120;
inline constexpr int kWindowHeight = 700;
inline constexpr int kWindowMinWidth = 820;
inline constexpr int kWindowMinHeight = 480;
inline constexpr const char* kPageUrl = "kolv://app/index.html";

// True for addresses the view may load: the embedded page only.
bool is_page_address(std::string_view uri);

class MainWindow : public Frontend {
 public:
  // Builds the window and its view (not yet shown, page not yet loading). Needs GTK initialised.
  [[nodiscard]] static Result<std::unique_ptr<MainWindow>> create();
  ~MainWindow() override;

  // Connects the command table; must be called before load().
  void attach(AppContext& app) { app_ = &app; }
  // Shows the window and starts loading the page, on a background of the stored theme's colour.
  void load();
  // Gives the view the page's background colour for a theme setting ("light", "dark", or
  // "system": the desktop's preference); it shows until the page has drawn itself.
  void set_background_for_theme(const std::string& theme);
  // The page's drop-down lists open as the toolkit's own menus: they follow a new theme setting.
  void theme_changed(const std::string& theme) override { set_background_for_theme(theme); }
  // The tray's menu speaks the page's language.
  void language_changed(const std::string& language) override;

  void show_main_window() override;
  void hide_main_window() override;
  void exit_program(int code) override;
  void emit(const std::string& event, const ordered_json& payload) override;
  void emit_json_text(const std::string& event, std::string payload_json) override;

  // Hands one message text to the page's receive function (any thread).
  void post_to_page(std::string text);

  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Called by the GTK and WebKit signal handlers.
  void on_page_message(const std::string& text);
  bool on_close_request();
  // The window is gone (closed without the tray to hide in): the program ends.
  void on_destroyed();
  // A key press on its way to the view; counted once (not again when the view passes back a key
  // the page left alone).
  void on_key_sent(std::uint32_t time, std::uint16_t keycode);
  // The page took one key press.
  void on_key_taken();
  // A mouse button press or release on the view: true when it is held back until the page has
  // taken the keys typed before it.
  bool hold_button_event(GdkEvent* event);

 private:
  MainWindow() = default;
  void send_on_main(const std::string& text);
  void run_picker(std::int64_t id, const struct PickRequest& pick);
  void read_clipboard(std::int64_t id);
  void release_held_buttons();
  void restart_hold_limit();

  AppContext* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkCssProvider* background_ = nullptr;
  // The desktop's own preference for dark applications (the window writes the page's in its
  // place), and whether the window is writing it now.
  std::optional<bool> desktop_dark_;
  bool writing_dark_ = false;
  // The view hands the page a key only after the page took the one before, while a click goes
  // on at once: clicks wait here, in order, while keys sent to the view are still on their way.
  int keys_pending_ = 0;
  std::array<std::pair<std::uint32_t, std::uint16_t>, 32> recent_keys_{};
  std::size_t recent_key_next_ = 0;
  std::deque<GdkEvent*> held_buttons_;
  unsigned hold_limit_ = 0;
  bool releasing_ = false;
};

}  // namespace kolv::app
