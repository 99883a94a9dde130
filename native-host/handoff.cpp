#include "native-host/handoff.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/external_request.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "core/url.hpp"

extern char** environ;

namespace kolv::host {
namespace fs = std::filesystem;

namespace {

json error_reply(std::string text) {
  json j = json::object();
  j["error"] = std::move(text);
  j["ok"] = false;
  return j;
}

json ok_reply() {
  json j = json::object();
  j["ok"] = true;
  return j;
}

// The operating system's own text at the bottom of an error chain.
std::string system_text(const Error& e) {
  return e.chain().empty() ? std::string() : e.chain().back();
}

std::optional<std::string> text_field(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  std::string t = std::string(trim_white(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

template <class Unit>
std::uint64_t now_in() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<Unit>(d).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

void record_browser(const HostContext& ctx) {
  auto dir = roaming_app_dir();
  if (!dir) return;
  if (!ensure_private_dir(*dir)) return;
  json seen = json::object();
  seen["family"] = browser_family(ctx.first_argument);
  seen["time"] = now_in<std::chrono::seconds>();
  (void)write_file_atomic(*dir / "browser-seen.json", dump_json(seen), 0644);
}

bool file_is_there(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

ExternalRequest request_from(const json& m, std::string url) {
  ExternalRequest r;
  r.url = std::move(url);
  r.referer = text_field(m, "referer");
  r.cookie = text_field(m, "cookie");
  r.user_agent = text_field(m, "user_agent");
  r.file_name = text_field(m, "file_name");
  r.quality = text_field(m, "quality");
  r.cookies_txt = text_field(m, "cookies_txt");
  r.source = text_field(m, "source").value_or("browser");
  auto fs_it = m.find("force_site");
  r.force_site = fs_it != m.end() && fs_it->is_boolean() && fs_it->get<bool>();
  return r;
}

json handle_add(const json& m, const HostContext& ctx) {
  auto url_it = m.find("url");
  std::string url =
      url_it != m.end() && url_it->is_string() ? std::string(trim_white(url_it->get_ref<const std::string&>())) : "";
  if (url.empty()) return error_reply("missing url");
  // The scheme in any letter case, as the program's add takes it ("HTTP://host/file").
  const std::string head = ascii_lower(std::string_view(url).substr(0, 8));
  const bool magnet = head.starts_with("magnet:?");
  if (!head.starts_with("http://") && !head.starts_with("https://") && !magnet)
    return error_reply("only http/https and magnet links are supported");
  // The program drops a web link that does not parse: the browser must hear so, not "ok".
  if (!magnet && !core::is_web_link(url)) return error_reply("invalid URL");
  auto app = find_app(ctx);
  if (!app) return error_reply(fmt::format("{} not found next to the native host", kAppProgram));
  const ExternalRequest request = request_from(m, std::move(url));
  const std::uint64_t nanos = now_in<std::chrono::nanoseconds>();

  auto dir = roaming_app_dir();
  if (!dir) return error_reply("APPDATA not set");
  const fs::path inbox = *dir / "inbox";
  if (auto s = ensure_private_dir(*dir); !s) return error_reply(system_text(s.error()));
  if (auto s = ensure_private_dir(inbox); !s) return error_reply(system_text(s.error()));

  // The program may scan the inbox at any moment: the request is written under a name the reader
  // skips and only renamed to its ".json" name once complete. It may hold cookies: owner only.
  const fs::path file = inbox / fmt::format("{}-{}.json", nanos, ::getpid());
  const std::string text = external_request_to_inbox_text(request);
  // The program would refuse a larger file and delete it, and its disappearance would read as a
  // hand-off that worked.
  if (text.size() > kMaxInboxFileBytes) return error_reply("request too large");
  if (auto s = write_file_atomic(file, text, 0600); !s)
    return error_reply(system_text(s.error()));

  if (auto s = launch_app(*app, file); !s) {
    ::unlink(file.c_str());
    return error_reply(system_text(s.error()));
  }
  for (int i = 0; i < ctx.times.checks; ++i) {
    std::this_thread::sleep_for(ctx.times.check_interval);
    if (!file_is_there(file)) return ok_reply();
  }
  // Not collected yet: a program that was just starting may have missed its first launch's file.
  if (auto s = launch_app(*app, file); !s) return error_reply(system_text(s.error()));
  return ok_reply();
}

// One start; `own_session` also detaches it from the host's session and terminal.
Status spawn_app(const fs::path& app, const fs::path& request_file, bool own_session) {
  std::string program = app.string();
  std::string sw = "--kolv-inbox";
  std::string arg = request_file.string();
  char* argv[] = {program.data(), sw.data(), arg.data(), nullptr};

  // The host ignores SIGPIPE and SIGCHLD; the app must start with the defaults.
  SpawnSetup setup(signal_set({SIGPIPE, SIGCHLD}), own_session);
  posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(setup.actions(), 2, "/dev/null", O_WRONLY, 0);
  // The browser may have handed the host more descriptors than its pipes: none reaches the app.
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv, environ);
  if (rc != 0) return fail(os_error(rc));
  return {};
}

}  // namespace

std::string browser_family(const std::optional<std::string>& first_argument) {
  return first_argument && first_argument->starts_with("chrome-extension://") ? "chromium" : "firefox";
}

std::optional<fs::path> find_app(const HostContext& ctx) {
  if (!ctx.program_dir) return std::nullopt;
  const fs::path app = *ctx.program_dir / kAppProgram;
  struct stat st {};
  if (::stat(app.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return app;
}

Status launch_app(const fs::path& app, const fs::path& request_file) {
  if (auto s = spawn_app(app, request_file, true); s) return s;
  return spawn_app(app, request_file, false);
}

json handle_message(const json& message, const HostContext& ctx) {
  record_browser(ctx);
  std::string type;
  if (message.is_object()) {
    auto it = message.find("type");
    if (it != message.end() && it->is_string()) type = it->get<std::string>();
  }
  if (type == "ping") {
    json j = json::object();
    j["app"] = find_app(ctx).has_value();
    j["ok"] = true;
    j["version"] = kHostVersion;
    return j;
  }
  if (type == "add") return handle_add(message, ctx);
  // The browser's own text comes back only as far as it tells which type was meant.
  return error_reply(fmt::format("unknown message type: {}", cut_text(type)));
}

}  // namespace kolv::host
