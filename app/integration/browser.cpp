/*
 * Ties the program to the user's browsers. Registration builds one manifest text for the Chromium
 * family and one for Firefox, saves both in the application folder, points registry keys at those
 * files and then writes the same texts into the browsers' own folders. The browser table drives
 * the lookup, the list and the opening of the extensions page, so all three agree on ids and
 * program names. Apart from that constant table nothing is kept between calls: each one reads the
 * disk, environment or registry again.
 */
#include "app/integration/browser.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "platform/browser_lookup.hpp"

namespace kolv::app {
namespace fs = std::filesystem;
using platform::Hive;

namespace {

// The operating system's own text at the bottom of an error chain.
Error system_error(const Error& e) {
  // back() on an empty chain would be undefined behaviour, so an error without a chain becomes one
  // with empty text.
  return Error(e.chain().empty() ? std::string() : e.chain().back());
}

bool is_plain_file(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes; a missing or unreachable path
  // counts as no file.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A variable that is set but empty counts as unset, so callers take their fallback instead of
// building paths from an empty string.
const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

ordered_json manifest(const fs::path& host, bool firefox) {
  ordered_json m = ordered_json::object();
  // The two families differ only in this key: Firefox matches the bare extension id, Chromium a
  // whole origin, whose closing slash is part of the match.
  if (firefox)
    m["allowed_extensions"] = ordered_json::array({kFirefoxExtensionId});
  else
    m["allowed_origins"] = ordered_json::array({fmt::format("chrome-extension://{}/", kChromiumExtensionId)});
  m["description"] = "ORVA Download Manager";
  m["name"] = kNativeHostName;
  m["path"] = host.string();
  m["type"] = "stdio";
  return m;
}

struct LinuxHostFolder {
  fs::path browser_dir;  // exists when the browser has been used by this user
  fs::path hosts_dir;
  bool firefox;
};

// Where each browser looks for per-user native-messaging manifests on Linux.
std::vector<LinuxHostFolder> linux_host_folders() {
  std::vector<LinuxHostFolder> out;
  const char* home = env_nonempty("HOME");
  fs::path config;
  // With HOME=/home/u and no XDG_CONFIG_HOME, Chromium's manifests go to
  // /home/u/.config/chromium/NativeMessagingHosts. Firefox's folder depends on HOME alone; with
  // neither variable set the list is empty and registration writes no manifests here.
  if (const char* x = env_nonempty("XDG_CONFIG_HOME"))
    config = x;
  else if (home)
    config = fs::path(home) / ".config";
  if (!config.empty()) {
    for (const char* dir :
         {"google-chrome", "chromium", "BraveSoftware/Brave-Browser", "microsoft-edge", "vivaldi", "opera"})
      out.push_back({config / dir, config / dir / "NativeMessagingHosts", false});
  }
  if (home)
    out.push_back(
        {fs::path(home) / ".mozilla", fs::path(home) / ".mozilla" / "native-messaging-hosts", true});
  return out;
}

Status write_linux_manifests(const std::string& chromium, const std::string& firefox) {
  for (const auto& f : linux_host_folders()) {
    std::error_code ec;
    // Skips browsers this user has never run, so no settings folders appear for them. A folder
    // that cannot be examined is skipped too, not reported.
    if (!fs::is_directory(f.browser_dir, ec)) continue;
    fs::create_directories(f.hosts_dir, ec);
    if (ec) return fail(os_error(ec.value()));
    // Browsers look the manifest up by host name, so the file must be called com.orva.kolv.json.
    const fs::path file = f.hosts_dir / fmt::format("{}.json", kNativeHostName);
    if (auto s = write_file_atomic(file, f.firefox ? firefox : chromium, 0644); !s)
      return fail(system_error(s.error()));
  }
  return {};
}

}  // namespace

const std::vector<BrowserEntry>& browser_table() {
  // Built once, on the first call, so the returned reference stays valid. Row order is the order
  // of the list shown to the user, and ids and program names must stay unique because lookups stop
  // at the first match.
  static const std::vector<BrowserEntry> table = {
      {"chrome", "Google Chrome", "chrome", {"google-chrome", "google-chrome-stable"}, "chrome://extensions"},
      {"edge", "Microsoft Edge", "msedge", {"microsoft-edge", "microsoft-edge-stable"}, "edge://extensions"},
      {"brave", "Brave", "brave", {"brave-browser", "brave"}, "brave://extensions"},
      {"opera", "Opera", "opera", {"opera"}, "opera://extensions"},
      {"firefox", "Firefox", "firefox", {"firefox", "firefox-esr"}, "about:debugging#/runtime/this-firefox"},
  };
  return table;
}

Result<fs::path> register_native_host(platform::Registry& registry, const fs::path& app_dir,
                                      const Result<fs::path>& program_dir) {
  if (!program_dir) return fail(system_error(program_dir.error()));
  const fs::path host = *program_dir / kHostProgram;
  // Checked before anything is written, so a missing host leaves the existing registration
  // untouched.
  if (!is_plain_file(host))
    return fail(fmt::format("{} not found next to the app ({})", kHostProgram, program_dir->string()));
  if (auto s = ensure_private_dir(app_dir); !s) return fail(system_error(s.error()));
  // A Linux path may hold any bytes but JSON text must be UTF-8, so this has to come before the
  // manifests are built from the path.
  if (!valid_utf8(host.string())) return fail("path contains invalid UTF-8 characters");

  const std::string chromium = dump_json(manifest(host, false), 2);
  const std::string firefox = dump_json(manifest(host, true), 2);
  const fs::path chromium_file = app_dir / "native-host-chromium.json";
  const fs::path firefox_file = app_dir / "native-host-firefox.json";
  // Both files are written before the keys below, so a key never points to a manifest that has yet
  // to be created.
  if (auto s = write_file_atomic(chromium_file, chromium, 0644); !s) return fail(system_error(s.error()));
  if (auto s = write_file_atomic(firefox_file, firefox, 0644); !s) return fail(system_error(s.error()));

  const std::pair<const char*, const fs::path*> keys[] = {
      {"Software\\Google\\Chrome\\NativeMessagingHosts", &chromium_file},
      {"Software\\Microsoft\\Edge\\NativeMessagingHosts", &chromium_file},
      {"Software\\Chromium\\NativeMessagingHosts", &chromium_file},
      {"Software\\Mozilla\\NativeMessagingHosts", &firefox_file},
  };
  for (const auto& [parent, file] : keys) {
    const std::string key = fmt::format("{}\\{}", parent, kNativeHostName);
    if (auto s = registry.create_key(Hive::CurrentUser, key); !s) return fail(std::move(s.error()));
    if (auto s = registry.set_text(Hive::CurrentUser, key, "", file->string()); !s)
      return fail(std::move(s.error()));
  }
  // The browsers on this system read their own folders, not the registry.
  if (auto s = write_linux_manifests(chromium, firefox); !s) return fail(std::move(s.error()));
  return host;
}

std::optional<std::pair<std::int64_t, std::string>> read_browser_seen(const fs::path& app_dir) {
  auto text = read_file(app_dir / "browser-seen.json");
  if (!text) return std::nullopt;
  auto j = parse_json(*text, false);
  if (!j || !j->is_object()) return std::nullopt;
  auto t = j->find("time");
  if (t == j->end()) return std::nullopt;
  std::int64_t time = 0;
  // is_number_integer is also true for unsigned numbers, hence the second test. A parsed -5 takes
  // this branch, 1700000000 the next one, and 1.5 neither, which gives no record.
  if (t->is_number_integer() && !t->is_number_unsigned()) {
    time = t->get<std::int64_t>();
  } else if (t->is_number_unsigned()) {
    const auto u = t->get<std::uint64_t>();
    // Anything above 9223372036854775807 would turn negative in the cast below, so it is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    time = static_cast<std::int64_t>(u);
  } else {
    return std::nullopt;
  }
  auto f = j->find("family");
  // A missing or non-text family does not spoil the record; it falls back to "chromium".
  std::string family = f != j->end() && f->is_string() ? f->get<std::string>() : "chromium";
  return std::make_pair(time, std::move(family));
}

std::optional<fs::path> extension_folder(const std::string& kind, const Result<fs::path>& program_dir) {
  if (!program_dir) return std::nullopt;
  const fs::path dir = *program_dir / (kind == "firefox" ? "extension-firefox" : "extension-chrome-edge");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::optional<fs::path> find_browser_exe(platform::Registry& registry, const std::string& program) {
  // The table supplies the PATH names for a known program: "msedge" is also searched as
  // "microsoft-edge" and "microsoft-edge-stable". A program outside the table gets no PATH names.
  for (const auto& row : browser_table())
    if (program == row.program) return platform::find_browser_program(registry, program, row.path_names);
  return platform::find_browser_program(registry, program, {});
}

ordered_json list_browsers(platform::Registry& registry) {
  ordered_json list = ordered_json::array();
  for (const auto& row : browser_table()) {
    ordered_json b = ordered_json::object();
    b["id"] = row.id;
    b["name"] = row.name;
    b["installed"] = find_browser_exe(registry, row.program).has_value();
    b["page"] = row.page;
    list.push_back(std::move(b));
  }
  return list;
}

Status open_browser_extensions(platform::Registry& registry, const std::string& id) {
  for (const auto& row : browser_table()) {
    if (id != row.id) continue;
    // Looked up afresh, since the browser may have been removed after the list was made.
    auto exe = find_browser_exe(registry, row.program);
    if (!exe) return fail(fmt::format("{} is not installed", row.name));
    return spawn_detached({exe->string(), row.page});
  }
  return fail("unknown browser");
}

}  // namespace kolv::app
