#include "platform/power.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "common/process.hpp"

namespace kolv::platform {
namespace {

std::mutex g_last_mutex;
std::optional<std::string> g_last_action;

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

bool dry_run_actions() {
  const char* v = std::getenv("KOLV_DRY_RUN_ACTIONS");
  return v != nullptr && valid_utf8(v);
}

void record_dry_run_action(const std::filesystem::path& app_dir, std::string_view action) {
  {
    std::lock_guard lock(g_last_mutex);
    g_last_action = std::string(action);
  }
  std::string line(action);
  line += '\n';
  const auto path = app_dir / "dry-run-actions.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write call per line keeps concurrent appends whole.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

std::optional<std::string> last_dry_run_action() {
  std::lock_guard lock(g_last_mutex);
  return g_last_action;
}

Status suspend_system() { return spawn_detached({"systemctl", "suspend"}); }

Status schedule_shutdown() { return spawn_detached({"shutdown", "-h", "+1", kShutdownMessage}); }

void exit_now() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

void perform_power_action(const std::string& action, const std::filesystem::path& app_dir,
                          const std::function<void()>& exit_program) {
  if (action != "exit" && action != "sleep" && action != "shutdown") return;
  if (dry_run_actions()) {
    record_dry_run_action(app_dir, action);
    return;
  }
  if (action == "exit") {
    if (exit_program) {
      exit_program();
    } else {
      exit_now();
    }
  } else if (action == "sleep") {
    (void)suspend_system();
  } else {
    (void)schedule_shutdown();
  }
}

}  // namespace kolv::platform
