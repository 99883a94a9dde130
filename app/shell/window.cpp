#include "app/shell/window.hpp"

#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/settings.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/handlers.hpp"
#include "app/shell/icon.hpp"
#include "app/shell/page_assets.hpp"
#include "app/shell/tray.hpp"
#include "common/paths.hpp"

namespace kolv::app {

namespace {

constexpr std::string_view kPagePrefix = "kolv://app/";

// Serves the embedded page; any other host or path is answered with an error.
void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<PageAsset> asset;
  if (is_page_address(uri)) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    asset = find_page_asset(path);
  }
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(), asset->bytes.size(), nullptr);
  std::string mime(asset->mime.substr(0, asset->mime.find(';')));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()), mime.c_str());
  g_object_unref(stream);
}

// The page itself, whatever fragment follows.
bool is_the_page(std::string_view uri) {
  return uri.substr(0, uri.find('#')) == kPageUrl;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  // New windows are never opened, and the view never leaves the page: not to another address,
  // not through its history. Loading the page again drops every open dialog, so only the page's
  // own button for it (a press in the page) may do that; a reload asked for outside the page is
  // refused.
  const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
  const bool refused =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !is_the_page(uri) ||
      kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ||
      (kind == WEBKIT_NAVIGATION_TYPE_RELOAD && !webkit_navigation_action_is_user_gesture(action));
  if (refused) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The editing entries a text field or a selection offers; every other entry of the view's own
// menu (Back, Forward, Stop, Reload, link and image entries, input methods) is left out.
bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

// The window is an application, not a browser: a right click offers only what edits text, and
// nothing at all where there is no text to edit or copy.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    if (webkit_context_menu_item_is_separator(item) ||
        !is_editing_action(webkit_context_menu_item_get_stock_action(item)))
      webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  // TRUE shows no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// The page's background colours (--bg in its style sheet), light and dark.
constexpr GdkRGBA kLightBackground{0xf4 / 255.0, 0xf6 / 255.0, 0xfa / 255.0, 1.0};
constexpr GdkRGBA kDarkBackground{0x12 / 255.0, 0x15 / 255.0, 0x1b / 255.0, 1.0};

// Whether the desktop asks for a dark look, read as the web view reads it for the page's
// "prefers-color-scheme": the preference for dark applications, or a dark variant of the theme.
bool desktop_prefers_dark(GtkSettings* gtk, bool prefer_dark) {
  gchar* theme = nullptr;
  g_object_get(gtk, "gtk-theme-name", &theme, nullptr);
  const std::string name = theme ? theme : "";
  g_free(theme);
  return prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  try {
    // Only the page this window loaded may talk to the program.
    const char* current = webkit_web_view_get_uri(self->view());
    if (!current || !is_page_address(current)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    self->on_page_message(message);
  } catch (...) {
    // Nothing may cross back into WebKit.
  }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  try {
    return static_cast<MainWindow*>(data)->on_close_request() ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

void on_destroy(GtkWidget*, gpointer data) {
  static_cast<MainWindow*>(data)->on_destroyed();
}

// Every key press the page receives, reported to the window (the name of the message handler).
constexpr const char* kKeyTakenHandler = "kolvKeyTaken";
// Listens before any listener of the page, from the start of every load.
constexpr const char* kKeyTakenScript =
    "window.addEventListener('keydown', (e) => { if (e.isTrusted) "
    "window.webkit.messageHandlers.kolvKeyTaken.postMessage(0); }, true);";
// Held clicks go on when the page has taken no key for this long: a page that stopped taking
// keys never freezes the pointer, while a page slowed down by a loaded machine (a key every few
// hundred milliseconds, with longer pauses) still gets every key first.
constexpr guint kHoldLimitMs = 3000;

gboolean on_view_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  static_cast<MainWindow*>(data)->on_key_sent(event->time, event->hardware_keycode);
  return FALSE;
}

gboolean on_view_button(GtkWidget*, GdkEvent* event, gpointer data) {
  return static_cast<MainWindow*>(data)->hold_button_event(event) ? TRUE : FALSE;
}

void on_key_taken_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  static_cast<MainWindow*>(data)->on_key_taken();
}

struct PostedText {
  MainWindow* window;
  std::string text;
};

}  // namespace

bool is_page_address(std::string_view uri) { return uri.starts_with(kPagePrefix); }

Result<std::unique_ptr<MainWindow>> MainWindow::create() {
  std::unique_ptr<MainWindow> w(new MainWindow());

  WebKitWebsiteDataManager* data = nullptr;
  if (auto local = local_app_dir()) {
    const std::string base = (*local / "webview").string();
    const std::string cache = (*local / "webview-cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, "kolv", serve_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kolv");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kolv");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::kolv", G_CALLBACK(on_script_message), w.get());
  if (!webkit_user_content_manager_register_script_message_handler(content, "kolv"))
    return fail("could not register the page's message handler");
  g_signal_connect(content, (std::string("script-message-received::") + kKeyTakenHandler).c_str(),
                   G_CALLBACK(on_key_taken_message), w.get());
  if (!webkit_user_content_manager_register_script_message_handler(content, kKeyTakenHandler))
    return fail("could not register the page's message handler");
  WebKitUserScript* keys = webkit_user_script_new(kKeyTakenScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, keys);
  webkit_user_script_unref(keys);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  if (!view) return fail("could not create the web view");
  w->view_ = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  // Run before the view's own handlers: they count keys and hold clicks.
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_view_key_press), w.get());
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_view_button), w.get());
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_view_button), w.get());
  // The page writes to the clipboard itself ("Copy link"); the view only ever shows our own page,
  // so its script may do so without a prompt. Reads go through the program (read_clipboard).
  WebKitSettings* settings = webkit_web_view_get_settings(w->view_);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // Composited mode redraws the whole window for every frame of any animation (a core and more
  // with software GL, as under Xvfb and on many desktops without GPU acceleration); painting
  // without it redraws only what moved: the few small live marks of this page.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return fail("could not create the main window");
  w->window_ = window;
  gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
  set_window_icon(window);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), w.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w.get());
  return w;
}

MainWindow::~MainWindow() {
  if (hold_limit_) g_source_remove(hold_limit_);
  for (GdkEvent* event : held_buttons_) gdk_event_free(event);
}

void MainWindow::on_key_sent(std::uint32_t time, std::uint16_t keycode) {
  // A key the page did not use comes through here a second time, the same event passed on to the
  // window; it was counted already.
  const std::pair<std::uint32_t, std::uint16_t> key{time, keycode};
  for (const auto& seen : recent_keys_)
    if (seen == key) return;
  recent_keys_[recent_key_next_] = key;
  recent_key_next_ = (recent_key_next_ + 1) % recent_keys_.size();
  ++keys_pending_;
}

void MainWindow::on_key_taken() {
  if (keys_pending_ > 0) --keys_pending_;
  if (held_buttons_.empty()) return;
  if (keys_pending_ == 0)
    release_held_buttons();
  else
    restart_hold_limit();
}

bool MainWindow::hold_button_event(GdkEvent* event) {
  if (releasing_) return false;
  // A release follows its press, so once one event waits every later one waits behind it.
  if (keys_pending_ == 0 && held_buttons_.empty()) return false;
  held_buttons_.push_back(gdk_event_copy(event));
  if (!hold_limit_) restart_hold_limit();
  return true;
}

void MainWindow::restart_hold_limit() {
  if (hold_limit_) g_source_remove(hold_limit_);
  hold_limit_ = g_timeout_add(
      kHoldLimitMs,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<MainWindow*>(data);
        self->hold_limit_ = 0;
        // The count went wrong (a key that never reached the page): it starts again from here.
        self->keys_pending_ = 0;
        self->release_held_buttons();
        return G_SOURCE_REMOVE;
      },
      this);
}

void MainWindow::release_held_buttons() {
  if (hold_limit_) {
    g_source_remove(hold_limit_);
    hold_limit_ = 0;
  }
  std::deque<GdkEvent*> events;
  events.swap(held_buttons_);
  releasing_ = true;
  for (GdkEvent* event : events) {
    gtk_widget_event(GTK_WIDGET(view_), event);
    gdk_event_free(event);
  }
  releasing_ = false;
}

void MainWindow::load() {
  // Until the page has loaded and drawn itself (a second, more on a busy machine), the view shows
  // its own background: in the page's colour, a dark page does not open on a white window. The
  // stored settings are only read here; a file that cannot be read gives the default theme.
  std::string theme = default_settings().theme;
  if (auto dir = roaming_app_dir()) theme = load_settings(*dir / kSettingsFileName).theme;
  set_background_for_theme(theme);
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, kPageUrl);
}

void MainWindow::set_background_for_theme(const std::string& theme) {
  // The toolkit draws the page's drop-down lists as its own menus, light unless told that the
  // application prefers dark: it is told the page's theme. The desktop's own preference, which
  // "system" follows, is kept apart from what the window wrote.
  GtkSettings* gtk = gtk_settings_get_default();
  if (gtk && !desktop_dark_) {
    gboolean prefer_dark = FALSE;
    g_object_get(gtk, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
    desktop_dark_ = prefer_dark != FALSE;
    g_signal_connect(gtk, "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(+[](GObject* settings, GParamSpec*, gpointer data) {
                       auto* self = static_cast<MainWindow*>(data);
                       if (self->writing_dark_) return;
                       gboolean value = FALSE;
                       g_object_get(settings, "gtk-application-prefer-dark-theme", &value, nullptr);
                       self->desktop_dark_ = value != FALSE;
                     }),
                     this);
  }
  const bool dark = theme == "dark" || (theme != "light" && gtk && desktop_prefers_dark(gtk, *desktop_dark_));
  if (gtk) {
    writing_dark_ = true;
    g_object_set(gtk, "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
    writing_dark_ = false;
  }
  const GdkRGBA colour = dark ? kDarkBackground : kLightBackground;
  webkit_web_view_set_background_color(view_, &colour);
  // Until the view has drawn once, the window under it shows: in the same colour.
  if (!background_) {
    background_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(background_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gchar* css =
      g_strdup_printf("window { background-color: #%02x%02x%02x; }", unsigned(colour.red * 255 + 0.5),
                      unsigned(colour.green * 255 + 0.5), unsigned(colour.blue * 255 + 0.5));
  gtk_css_provider_load_from_data(background_, css, -1, nullptr);
  g_free(css);
}

void MainWindow::language_changed(const std::string& language) { set_tray_language(language); }

void MainWindow::show_main_window() {
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<MainWindow*>(data);
        gtk_window_deiconify(GTK_WINDOW(w->window()));
        gtk_widget_show(w->window());
        gtk_window_present(GTK_WINDOW(w->window()));
        return G_SOURCE_REMOVE;
      },
      this);
}

void MainWindow::exit_program(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void MainWindow::emit(const std::string& event, const ordered_json& payload) {
  post_to_page(event_message(event, payload));
}

void MainWindow::emit_json_text(const std::string& event, std::string payload_json) {
  post_to_page(event_message_text(event, payload_json));
}

void MainWindow::post_to_page(std::string text) {
  auto* posted = new PostedText{this, std::move(text)};
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<PostedText*>(data);
        p->window->send_on_main(p->text);
        return G_SOURCE_REMOVE;
      },
      posted, [](gpointer data) { delete static_cast<PostedText*>(data); });
}

void MainWindow::send_on_main(const std::string& text) {
  const char* current = webkit_web_view_get_uri(view_);
  if (!current || !is_page_address(current)) return;
  // The message travels as an argument of the call, never as script text.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "msg", g_variant_new_string(text.c_str()));
  // The view reads the arguments but does not take the floating reference: without our own
  // reference and its release, every message (a whole download list each 500 ms) stayed in memory.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(view_, kReceiveFunctionBody, -1, arguments, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

void MainWindow::on_page_message(const std::string& text) {
  if (!app_) return;
  auto message = parse_page_message(text);
  if (!message) {
    // Without an id there is nobody to answer.
    if (auto id = page_message_id(text)) post_to_page(answer_message(*id, std::unexpected(outer_text(message.error()))));
    return;
  }
  if (auto* call = std::get_if<CommandCall>(&*message)) {
    const std::int64_t id = call->id;
    dispatch_command(*app_, call->name, call->args,
                     [this, id](Answer answer) { post_to_page(answer_message(id, answer)); });
    return;
  }
  if (auto* clip = std::get_if<ClipboardCall>(&*message)) {
    read_clipboard(clip->id);
    return;
  }
  auto& pick = std::get<PickCall>(*message);
  run_picker(pick.id, pick.pick);
}

namespace {
struct ClipboardRead {
  MainWindow* window;
  std::int64_t id;
};
}  // namespace

void MainWindow::read_clipboard(std::int64_t id) {
  // GTK's text request takes whatever text form the owner offers (UTF8_STRING, STRING, the MIME
  // types) and hands it over as UTF-8; the web view's script read knows only the MIME form.
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      +[](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<ClipboardRead> read(static_cast<ClipboardRead*>(data));
        read->window->post_to_page(answer_message(read->id, Answer(dump_json(json(std::string(text ? text : ""))))));
      },
      new ClipboardRead{this, id});
}

namespace {
struct PickerState {
  MainWindow* window;
  std::int64_t id;
  GtkFileChooserNative* dialog;
};
}  // namespace

void MainWindow::run_picker(std::int64_t id, const PickRequest& pick) {
  const GtkFileChooserAction action =
      pick.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(pick.title ? pick.title->c_str() : nullptr,
                                                             GTK_WINDOW(window_), action, nullptr, nullptr);
  if (pick.start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), pick.start->c_str());
  for (const auto& f : pick.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  }
  auto* state = new PickerState{this, id, dialog};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* s = static_cast<PickerState*>(data);
                     std::string value = "null";
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         value = dump_json(json(std::string(name)));
                         g_free(name);
                       }
                     }
                     s->window->post_to_page(answer_message(s->id, Answer(value)));
                     g_object_unref(s->dialog);
                     delete s;
                   }),
                   state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void MainWindow::on_destroyed() {
  if (app_) {
    app_->exit_program(0);
  } else {
    exit_program(0);
  }
}

bool MainWindow::on_close_request() { return app_ && handle_window_event(*app_, WindowEvent::CloseRequested); }

void MainWindow::hide_main_window() { gtk_widget_hide(window_); }

}  // namespace kolv::app
