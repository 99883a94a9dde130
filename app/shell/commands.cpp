/*
 * Turns a named call from the page, with its arguments as JSON, into one answer: a JSON text on
 * success or a plain error text on failure. dispatch_command looks the name up in a table that is
 * built once from five groups of entries, then runs the entry's handler on the calling thread or
 * posts it to the worker pool. A handler first decodes its arguments through Args, where the first
 * bad one ends the call, then works through the download manager or app.services. Exceptions
 * thrown by a handler also become error answers, so the page is not left waiting.
 */
#include "app/shell/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <limits>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "app/manager.hpp"
#include "app/records.hpp"
#include "app/settings.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "platform/shell_open.hpp"

namespace kolv::app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kVersion = kAppVersion;
constexpr const char* kExtensionId = "lkpjmahcgnobifedlkahpjnmcogbeifd";

// An argument failure's text, ready to answer.
struct ArgError {
  std::string text;
};

template <class T>
using Decoded = std::expected<T, ArgError>;

// Words a received value for the "invalid type" texts. Scalars are shown with their value, and a
// string goes through dump_json so that its quotes and escapes appear; arrays and objects are
// named by kind only, which keeps the text short however large they are.
std::string describe(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Boolean: return fmt::format("boolean `{}`", v.boolean);
    case JsonValue::Kind::Integer: return fmt::format("integer `{}`", v.integer);
    case JsonValue::Kind::Unsigned: return fmt::format("integer `{}`", v.unsigned_value);
    case JsonValue::Kind::Float: return fmt::format("floating point `{}`", v.number);
    case JsonValue::Kind::String: return fmt::format("string {}", dump_json(json(v.string)));
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  // Reached only for a kind that has no case above; the switch has no default, so a new kind ends
  // up here.
  return "value";
}

// The arguments of one call, read key by key in table order.
class Args {
 public:
  // Keeps a reference to the arguments and a view of the command name, no copies, so an Args must
  // not outlive the call it was built for. A handler that posts work for later has to capture the
  // decoded values instead, as remove_downloads does.
  Args(const JsonValue& obj, std::string_view command) : obj_(obj), command_(command) {}

  // A required key: an absent one is reported as missing, while an explicit null counts as a value
  // of the wrong type. An empty string passes.
  Decoded<std::string> text(std::string_view key) const {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return missing(key);
    if ((*v)->kind != JsonValue::Kind::String) return wrong(key, **v, "a string");
    return (*v)->string;
  }

  // Absent and null both give an empty optional, but "" comes back as a present, empty string.
  // Callers for whom blank means "not given" must test for that themselves, as add_download does
  // with dir.
  Decoded<std::optional<std::string>> optional_text(std::string_view key) const {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    if (!*v || (*v)->kind == JsonValue::Kind::Null) return std::optional<std::string>();
    if ((*v)->kind != JsonValue::Kind::String) return wrong(key, **v, "a string");
    return std::optional<std::string>((*v)->string);
  }

  // There is no default and no conversion: an absent flag is an error, and so are 0, 1 and "true".
  Decoded<bool> flag(std::string_view key) const {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return missing(key);
    if ((*v)->kind != JsonValue::Kind::Boolean) return wrong(key, **v, "a boolean");
    return (*v)->boolean;
  }

  Decoded<std::int64_t> id(std::string_view key) const {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return missing(key);
    return id_value(key, **v);
  }

  // One bad element fails the whole list, so a handler never acts on part of it. Order and
  // duplicates are kept, and an empty array gives an empty list.
  Decoded<std::vector<std::int64_t>> ids(std::string_view key) const {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return missing(key);
    if ((*v)->kind != JsonValue::Kind::Array) return wrong(key, **v, "a sequence");
    std::vector<std::int64_t> out;
    for (const auto& item : (*v)->items) {
      auto one = id_value(key, item);
      if (!one) return std::unexpected(one.error());
      out.push_back(*one);
    }
    return out;
  }

  // Absent or null means default options. Anything else goes to options_from_json, whose error
  // text becomes the reason in the answer.
  Decoded<DownloadOptions> options(std::string_view key) const {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    if (!*v || (*v)->kind == JsonValue::Kind::Null) return DownloadOptions{};
    auto o = options_from_json(**v);
    if (!o) return invalid(key, outer_text(o.error()));
    return std::move(*o);
  }

  // Unlike options, a null gets no default here: it is passed to settings_from_json like any other
  // value.
  Decoded<Settings> settings(std::string_view key) const {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return missing(key);
    auto s = settings_from_json(**v);
    if (!s) return invalid(key, outer_text(s.error()));
    return std::move(*s);
  }

 private:
  // The member named `key`, null when absent; a key given twice is refused.
  Decoded<const JsonValue*> find(std::string_view key) const {
    const JsonValue* found = nullptr;
    // Arguments that are not an object read as having no members: required keys are then reported
    // as missing and optional ones come out empty.
    if (obj_.kind != JsonValue::Kind::Object) return found;
    for (const auto& [k, v] : obj_.members) {
      // The loop does not stop at the first match, because only a full pass can reveal that the
      // key is given twice.
      if (k != key) continue;
      if (found) return invalid(key, fmt::format("duplicate field `{}`", key));
      found = &v;
    }
    return found;
  }

  // The parser may deliver a whole number as signed or unsigned, so both are taken as long as the
  // value fits. 9223372036854775807 passes; 9223372036854775808 is refused, since the cast would
  // turn it negative. A number held as a float is refused whatever its value.
  Decoded<std::int64_t> id_value(std::string_view key, const JsonValue& v) const {
    if (v.kind == JsonValue::Kind::Integer) return v.integer;
    if (v.kind == JsonValue::Kind::Unsigned) {
      if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return invalid(key, fmt::format("invalid value: integer `{}`, expected i64", v.unsigned_value));
      return static_cast<std::int64_t>(v.unsigned_value);
    }
    return wrong(key, v, "i64");
  }

  std::unexpected<ArgError> invalid(std::string_view key, const std::string& reason) const {
    return std::unexpected(ArgError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)});
  }
  // The text names the command and key twice, once from invalid and once here: "invalid args `url`
  // for command `add_download`: command add_download missing required key url".
  std::unexpected<ArgError> missing(std::string_view key) const {
    return invalid(key, fmt::format("command {} missing required key {}", command_, key));
  }
  // For add_download with "start" given as "yes" this yields: invalid args `start` for command
  // `add_download`: invalid type: string "yes", expected a boolean.
  std::unexpected<ArgError> wrong(std::string_view key, const JsonValue& v, std::string_view expected) const {
    return invalid(key, fmt::format("invalid type: {}, expected {}", describe(v), expected));
  }

  const JsonValue& obj_;
  std::string_view command_;
};

// Shorthand for decoding inside a handler: a failed argument becomes the call's answer.
#define KOLV_ARG(var, expr)                                              \
  auto var##_decoded = (expr);                                           \
  if (!var##_decoded) return std::unexpected(var##_decoded.error().text); \
  auto var = std::move(*var##_decoded)

Answer outer(const Error& e) { return std::unexpected(outer_text(e)); }
Answer chain(const Error& e) { return std::unexpected(chain_text(e)); }
// The answer of commands that have nothing to report: a success whose value is the JSON text null,
// not an error.
Answer null_answer() { return std::string("null"); }

std::shared_ptr<DownloadManager> need_manager(AppContext& app) {
  // The page's calls arrive only after start-up registered the manager; the check keeps an
  // unexpected early call from crashing the program.
  return app.manager();
}

// Expects a variable named `app` in the handler and returns from the handler when there is no
// manager. The shared_ptr it declares keeps the manager alive until the handler ends. Like
// KOLV_ARG it expands to several statements, so it cannot be the body of an if without braces.
#define KOLV_MANAGER(m)                                                     \
  auto m = need_manager(app);                                               \
  if (!m) return std::unexpected(std::string("the program is still starting"))

// The bare digits are valid JSON already, so no dump_json is needed.
std::string ids_text(std::int64_t id) { return fmt::format("{}", id); }

// Whether the file system can describe the entry (a dangling link or no access counts as gone).
bool entry_exists(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

// The path of a download's finished file, or one of the three error texts.
Answer completed_file_path(DownloadManager& m, std::int64_t id) {
  // On success this holds a raw path, not JSON text, although the type is Answer. Handlers may
  // forward the error as it is, but must not send the path to the page unencoded.
  auto rec = m.find_download(id);
  if (!rec) return std::unexpected(std::string("not found"));
  if (!rec->final_path) return std::unexpected(std::string("file is not finished yet"));
  if (!entry_exists(*rec->final_path)) return std::unexpected(std::string("file was moved or deleted"));
  return *rec->final_path;
}

// Why new downloads cannot be saved in `folder`, or nothing when they can: it is a folder that
// may be written to, or it can be made inside one. Checked before the download is added, so that
// the dialog that chose the folder can say so; added anyway, the download would only fail later.
// The answer starts with a code the page words in its own language, then the folder.
std::optional<std::string> unusable_folder(const std::string& folder) {
  std::error_code ec;
  // Makes the path absolute and resolves "." and ".." by text alone, so that the walk below climbs
  // through real parent names and ends at the root.
  fs::path wanted = fs::absolute(fs::path(folder), ec).lexically_normal();
  if (ec) return fmt::format("folder_not_creatable: {}: {}", folder, os_error_text(ec.value()));
  // A trailing slash leaves an empty last part: "/data/new/" becomes "/data/new" here, while "/"
  // stays as it is. Without this, stat on "/data/file/" would fail with ENOTDIR and a plain file
  // would be reported as folder_not_creatable rather than folder_is_file.
  if (!wanted.has_filename() && wanted.has_relative_path()) wanted = wanted.parent_path();
  // Climbs to the nearest entry that exists and judges that one; nothing is created. For
  // "/data/a/b" where only "/data" exists, the first two rounds fail with ENOENT, and the third
  // finds "/data" and answers by whether it may be written to.
  for (fs::path at = wanted;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        if (at == wanted) return fmt::format("folder_is_file: {}", folder);
        return fmt::format("folder_not_creatable: {}: {}", folder, os_error_text(ENOTDIR));
      }
      // Making an entry in a folder takes both write and search permission, hence the two bits.
      if (::access(at.c_str(), W_OK | X_OK) != 0) {
        // errno is copied at once, because the formatting that follows may change it.
        const int err = errno;
        return fmt::format("folder_not_writable: {}: {}", folder, os_error_text(err));
      }
      return std::nullopt;
    }
    const int err = errno;
    // Only "does not exist" justifies trying the parent; other errors, such as no access or a
    // plain file in the middle of the path (ENOTDIR), are final. The root test ends the loop,
    // since the parent of "/" is "/" again.
    if (err != ENOENT || !at.has_relative_path())
      return fmt::format("folder_not_creatable: {}: {}", folder, os_error_text(err));
  }
}

using Handler = std::function<Answer(AppContext&, const Args&)>;

// One table entry is shared by all calls of its command, so `run` must keep no state of its own
// between calls; with Task it may run on several pool threads at once.
struct Command {
  CommandRuns runs;
  Handler run;
};

using Entries = std::vector<std::pair<std::string, Command>>;

// The table in groups, in table order; each entry names its command, where it runs and its body.
Entries download_commands() {
  return {
      {"list_downloads", {CommandRuns::Main, [](AppContext& app, const Args&) -> Answer {
         KOLV_MANAGER(m);
         // The list is captured before send_held_notices runs, so it shows the state from before
         // that call. The answer goes out only after both, when the handler has returned.
         Answer list = m->list_json();
         m->send_held_notices();
         return list;
       }}},
      {"add_download", {CommandRuns::Main, [](AppContext& app, const Args& a) -> Answer {
         // The arguments are decoded in this order and the first failure is the answer: with both
         // url and start missing, the page hears about url only. All of them are checked before
         // anything is added.
         KOLV_ARG(url, a.text("url"));
         KOLV_ARG(dir, a.optional_text("dir"));
         KOLV_ARG(file_name, a.optional_text("fileName"));
         KOLV_ARG(options, a.options("options"));
         KOLV_ARG(start, a.flag("start"));
         KOLV_ARG(cookies, a.optional_text("cookies"));
         KOLV_MANAGER(m);
         // A blank dir such as "  " counts as not given, so the folder from the settings is
         // checked in its place. The dir itself is still passed on to add_download unchanged.
         const bool own_folder = dir && !trim_white(*dir).empty();
         if (auto why = unusable_folder(own_folder ? *dir : m->settings_snapshot().download_dir))
           return std::unexpected(std::move(*why));
         auto id = m->add_download(url, dir, file_name, options, start);
         if (!id) return outer(id.error());
         // Cookies are stored under the download's id, which exists only once the add has
         // succeeded.
         if (cookies) m->store_cookies(*id, *cookies);
         return ids_text(*id);
       }}},
      {"pause_downloads", {CommandRuns::Main, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(ids, a.ids("ids"));
         KOLV_MANAGER(m);
         m->pause_downloads(ids);
         return null_answer();
       }}},
      {"resume_downloads", {CommandRuns::Main, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(ids, a.ids("ids"));
         KOLV_MANAGER(m);
         m->resume_downloads(ids);
         return null_answer();
       }}},
      {"pause_all", {CommandRuns::Main, [](AppContext& app, const Args&) -> Answer {
         KOLV_MANAGER(m);
         m->pause_all();
         return null_answer();
       }}},
      {"resume_all", {CommandRuns::Main, [](AppContext& app, const Args&) -> Answer {
         KOLV_MANAGER(m);
         m->resume_all();
         return null_answer();
       }}},
      {"remove_downloads", {CommandRuns::Main, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(ids, a.ids("ids"));
         KOLV_ARG(delete_file, a.flag("deleteFile"));
         KOLV_MANAGER(m);
         // Deleting the downloads' files and records can take seconds (a torrent of thousands of
         // files), waiting on the disk and the database: the window has its answer at once, and
         // the rows leave the list as soon as the removal has begun.
         app.pool().post([m, ids, delete_file] { m->remove_downloads(ids, delete_file); });
         return null_answer();
       }}},
  };
}

// Settings and requests waiting for the page.
Entries settings_commands() {
  return {
      {"get_settings", {CommandRuns::Main, [](AppContext& app, const Args&) -> Answer {
         KOLV_MANAGER(m);
         return settings_reply_text(m->settings_snapshot());
       }}},
      {"save_settings", {CommandRuns::Main, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(settings, a.settings("settings"));
         KOLV_MANAGER(m);
         auto saved = m->save_settings(settings);
         if (!saved) return outer(saved.error());
         // The window and the reply both use the settings that save_settings returned, not those
         // the page sent. A failed save leaves before this point, so theme and language stay as
         // they were.
         app.frontend.theme_changed(saved->theme);
         app.frontend.language_changed(saved->language);
         return settings_reply_text(*saved);
       }}},
      {"take_external_requests", {CommandRuns::Main, [](AppContext& app, const Args&) -> Answer {
         std::vector<ExternalRequest> taken;
         {
           std::lock_guard lock(app.pending.lock);
           // The swap takes the whole list and leaves an empty one in a single step under the
           // lock, so a request is handed out once only. The JSON is built after the lock is
           // released, so threads adding requests do not wait for it.
           taken.swap(app.pending.list);
         }
         ordered_json list = ordered_json::array();
         for (const auto& r : taken) list.push_back(external_request_to_json(r));
         return dump_json(list);
       }}},
  };
}

// Files, the desktop and the phone-only commands.
Entries file_commands() {
  return {
      {"open_file", {CommandRuns::Task, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(id, a.id("id"));
         KOLV_MANAGER(m);
         auto path = completed_file_path(*m, id);
         if (!path) return path;
         if (auto s = platform::open_path(*path); !s) return outer(s.error());
         return null_answer();
       }}},
      {"open_folder", {CommandRuns::Main, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(id, a.id("id"));
         KOLV_MANAGER(m);
         auto rec = m->find_download(id);
         if (!rec) return std::unexpected(std::string("not found"));
         Status s;
         // A finished file that still exists is shown in its folder; an unfinished, moved or
         // deleted one falls back to opening the download's folder, so neither case is an error
         // here.
         if (rec->final_path && entry_exists(*rec->final_path)) {
           s = platform::show_in_folder(*rec->final_path);
         } else {
           s = platform::open_path(rec->dir);
         }
         if (!s) return outer(s.error());
         return null_answer();
       }}},
      {"share_file", {CommandRuns::Task, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(id, a.id("id"));
         KOLV_MANAGER(m);
         // The file checks come first, so an unknown or unfinished download gets its own error
         // text; a download that passes them gets the phone-only text. This command has no
         // successful answer.
         auto path = completed_file_path(*m, id);
         if (!path) return path;
         return std::unexpected(std::string("sharing is available on the phone app only"));
       }}},
      {"open_default_apps", {CommandRuns::Main, [](AppContext&, const Args&) -> Answer {
         if (auto s = platform::open_default_apps_settings(); !s) return outer(s.error());
         return null_answer();
       }}},
      {"app_version", {CommandRuns::Main, [](AppContext&, const Args&) -> Answer {
         return dump_json(json(kVersion));
       }}},
      {"app_to_background", {CommandRuns::Task, [](AppContext&, const Args&) -> Answer { return null_answer(); }}},
      {"set_system_bars", {CommandRuns::Task, [](AppContext&, const Args& a) -> Answer {
         // The flag is decoded only so that a malformed call is refused; its value has no effect
         // here.
         KOLV_ARG(dark, a.flag("dark"));
         (void)dark;
         return null_answer();
       }}},
      {"take_shared", {CommandRuns::Task, [](AppContext&, const Args&) -> Answer { return std::string("[]"); }}},
      {"read_clipboard", {CommandRuns::Task, [](AppContext&, const Args&) -> Answer { return std::string("\"\""); }}},
      {"mobile_data_used", {CommandRuns::Main, [](AppContext& app, const Args&) -> Answer {
         KOLV_MANAGER(m);
         return fmt::format("{}", m->usage().usage_bytes("Mobile data"));
       }}},
  };
}

// Browser integration and the magnet and .torrent association.
Entries integration_commands() {
  return {
      {"browser_status", {CommandRuns::Main, [](AppContext& app, const Args&) -> Answer {
         const fs::path dir = app.app_dir_or_empty();
         ordered_json j = ordered_json::object();
         // Asking for the status also registers the native host, on each call. A failed
         // registration does not fail the command: it shows as registered false with the error
         // text, and the other fields are still filled in. Values that could not be found are sent
         // as null, so the page finds the same keys each time.
         auto host = app.services.register_native_host(dir);
         j["registered"] = host.has_value();
         j["host_path"] = host ? ordered_json(host->string()) : ordered_json(nullptr);
         j["error"] = host ? ordered_json(nullptr) : ordered_json(outer_text(host.error()));
         j["extension_id"] = kExtensionId;
         auto seen = app.services.read_browser_seen(dir);
         j["extension_seen"] = seen ? ordered_json(seen->first) : ordered_json(nullptr);
         j["extension_family"] = seen ? ordered_json(seen->second) : ordered_json(nullptr);
         auto chromium = app.services.extension_folder("chromium");
         auto firefox = app.services.extension_folder("firefox");
         j["chromium_dir"] = chromium ? ordered_json(chromium->string()) : ordered_json(nullptr);
         j["firefox_dir"] = firefox ? ordered_json(firefox->string()) : ordered_json(nullptr);
         j["browsers"] = app.services.list_browsers();
         return dump_json(j);
       }}},
      {"open_extension_folder", {CommandRuns::Main, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(kind, a.text("kind"));
         auto folder = app.services.extension_folder(kind);
         if (!folder) return std::unexpected(std::string("extension folder not found - reinstall KOLV"));
         if (auto s = platform::open_path(*folder); !s) return outer(s.error());
         return null_answer();
       }}},
      {"open_browser_extensions", {CommandRuns::Main, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(id, a.text("id"));
         if (auto s = app.services.open_browser_extensions(id); !s) return outer(s.error());
         return null_answer();
       }}},
      {"torrent_handler_status", {CommandRuns::Main, [](AppContext& app, const Args&) -> Answer {
         auto status = app.services.torrent_handler_status();
         if (!status) return outer(status.error());
         return dump_json(*status);
       }}},
      {"set_torrent_handler", {CommandRuns::Main, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(enable, a.flag("enable"));
         Status s;
         if (enable) {
           std::error_code ec;
           // On Linux this link leads to the executable of the running process, so the program
           // registers itself by its real path, however it was started.
           fs::path self = fs::read_symlink("/proc/self/exe", ec);
           if (ec) return std::unexpected(os_error_text(ec.value()));
           s = app.services.register_torrent_handler(self);
         } else {
           s = app.services.unregister_torrent_handler();
         }
         if (!s) return outer(s.error());
         // The status is read again after the change, so the answer shows the state that resulted
         // rather than the one asked for.
         auto status = app.services.torrent_handler_status();
         if (!status) return outer(status.error());
         return dump_json(*status);
       }}},
  };
}

// Torrent metadata, networks, helper tools, video sites and updates.
Entries service_commands() {
  return {
      {"torrent_files", {CommandRuns::Task, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(url, a.text("url"));
         auto r = app.services.torrent_files(app, url);
         if (!r) return chain(r.error());
         return *r;
       }}},
      {"list_networks", {CommandRuns::Main, [](AppContext& app, const Args&) -> Answer {
         auto r = app.services.list_networks(app);
         if (!r) return outer(r.error());
         return *r;
       }}},
      {"reset_network_usage", {CommandRuns::Main, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(name, a.text("name"));
         if (auto s = app.services.reset_network_usage(app, name); !s) return outer(s.error());
         // The reset works without a manager; the usage is saved only when there is one. The fresh
         // list is then returned, which spares the page a second call.
         if (auto m = app.manager()) m->usage().save_usage();
         auto r = app.services.list_networks(app);
         if (!r) return outer(r.error());
         return *r;
       }}},
      {"tools_status", {CommandRuns::Task, [](AppContext& app, const Args&) -> Answer {
         auto r = app.services.tools_status(app);
         if (!r) return outer(r.error());
         return *r;
       }}},
      {"tools_install", {CommandRuns::Task, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(name, a.text("name"));
         auto r = app.services.tools_install(app, name);
         if (!r) return chain(r.error());
         return *r;
       }}},
      {"site_info", {CommandRuns::Task, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(url, a.text("url"));
         auto r = app.services.site_info(app, url);
         if (!r) return chain(r.error());
         return *r;
       }}},
      {"site_playlist", {CommandRuns::Task, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(url, a.text("url"));
         auto r = app.services.site_playlist(app, url);
         if (!r) return chain(r.error());
         return *r;
       }}},
      {"update_status", {CommandRuns::Main, [](AppContext& app, const Args&) -> Answer {
         std::optional<ordered_json> info;
         {
           // Only the copy is made under the lock; turning it into text happens outside. With no
           // update information the answer is the JSON text null.
           std::lock_guard lock(app.update_state.lock);
           info = app.update_state.info;
         }
         return info ? dump_json(*info) : std::string("null");
       }}},
      {"update_check_now", {CommandRuns::Task, [](AppContext& app, const Args&) -> Answer {
         auto r = app.services.update_check_now(app);
         if (!r) return chain(r.error());
         return *r;
       }}},
      {"update_install", {CommandRuns::Task, [](AppContext& app, const Args&) -> Answer {
         if (auto s = app.services.update_install(app); !s) return chain(s.error());
         return null_answer();
       }}},
      {"update_open", {CommandRuns::Task, [](AppContext& app, const Args& a) -> Answer {
         KOLV_ARG(url, a.text("url"));
         if (auto s = app.services.update_open(app, url); !s) return outer(s.error());
         return null_answer();
       }}},
  };
}

// Built on first use, which C++ guarantees to happen once even with several threads. It must not
// change afterwards, because find_command hands out pointers into it.
const Entries& table() {
  static const Entries t = [] {
    Entries all;
    for (auto group : {download_commands, settings_commands, file_commands, integration_commands, service_commands})
      for (auto& entry : group()) all.push_back(std::move(entry));
    return all;
  }();
  return t;
}

const Command* find_command(std::string_view name) {
  // std::less<> lets the map be searched with a string_view without building a string. The
  // pointers stay valid because the table lives until the program ends. If two entries shared a
  // name, emplace would keep the first.
  static const std::map<std::string, const Command*, std::less<>> index = [] {
    std::map<std::string, const Command*, std::less<>> m;
    for (const auto& [n, c] : table()) m.emplace(n, &c);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Handlers report expected failures through their Answer; this catches what is thrown besides,
// such as a failed allocation, so that the caller still has an answer to send. The temporary Args
// refers to `name` and `args`, which the caller keeps alive during the call.
Answer run_guarded(const Command& c, AppContext& app, const std::string& name, const JsonValue& args) {
  try {
    return c.run(app, Args(args, name));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("internal error"));
  }
}

}  // namespace

const std::vector<std::string>& command_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& [n, c] : table()) v.push_back(n);
    return v;
  }();
  return names;
}

CommandRuns command_runs(std::string_view name) {
  const Command* c = find_command(name);
  // Main suits an unknown name because dispatch_command answers it at once on the calling thread.
  return c ? c->runs : CommandRuns::Main;
}

void dispatch_command(AppContext& app, const std::string& name, const JsonValue& args, Reply reply) {
  const Command* c = find_command(name);
  if (!c) {
    reply(std::unexpected(fmt::format("Command {} not found", name)));
    return;
  }
  if (c->runs == CommandRuns::Main) {
    reply(run_guarded(*c, app, name, args));
    return;
  }
  // The name and arguments are copied, since the caller's references may be gone when the task
  // runs. `app` is captured by reference and must outlive the pool's tasks; `c` points into the
  // permanent table.
  app.pool().post([c, &app, name, args, reply = std::move(reply)] { reply(run_guarded(*c, app, name, args)); });
}

}  // namespace kolv::app
