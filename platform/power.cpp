/*
 * Carries out an action requested by name, or only records it when dry-run mode is on. The mode is
 * read from the environment at each request, so one check guards the exit, sleep and shutdown
 * branches alike. The last recorded action is kept in process-wide state behind a mutex, apart
 * from the log file.
 */
#include "platform/power.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"

namespace kolv::platform {
namespace {

std::mutex g_last_mutex;
std::optional<std::string> g_last_action;

}  // namespace

bool dry_run_actions() {
  const char* v = std::getenv("KOLV_DRY_RUN_ACTIONS");
  return v != nullptr && valid_utf8(v);
}

void record_dry_run_action(const std::filesystem::path& app_dir, std::string_view action) {
  {
    // The lock covers only the memory copy, not the file work below. As this comes first, the
    // action is remembered even when the log cannot be opened.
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
  // A null argument flushes every open C output stream; _Exit flushes nothing and runs no
  // destructors or atexit handlers.
  std::fflush(nullptr);
  std::_Exit(0);
}

void perform_power_action(const std::string& action, const std::filesystem::path& app_dir,
                          const std::function<void()>& exit_program) {
  // Checked before the dry-run test so that unknown text is never recorded, and so that the last
  // else below can only mean "shutdown".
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
    // A failed start goes to the log only; the caller gets no result.
    if (auto s = suspend_system(); !s) write_log(app_dir, fmt::format("could not suspend: {}", chain_text(s.error())));
  } else {
    if (auto s = schedule_shutdown(); !s)
      write_log(app_dir, fmt::format("could not shut down: {}", chain_text(s.error())));
  }
}

}  // namespace kolv::platform
