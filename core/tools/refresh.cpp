/*
 * Decides whether yt-dlp is due and installs it under one hold of the install lock, so an install
 * that finished during the wait shows in the file's age.
 */
#include "core/tools/refresh.hpp"

#include <chrono>
#include <system_error>

#include <fmt/core.h>

#include "common/log.hpp"
#include "core/tools/locate.hpp"

namespace kolv::core::tools {

namespace fs = std::filesystem;

void auto_update_ytdlp(const fs::path& app_dir, const ToolsTiming& timing, const CancellationToken* cancel) {
  auto dir = tools_dir();
  if (!dir) return;
  Status result;
  {
    auto guard = lock_installs(cancel);
    if (!guard) return;
    std::error_code ec;
    auto written = fs::last_write_time(*dir / "yt-dlp", ec);
    if (ec) {
      // With no readable file time in the tools folder, a copy found anywhere is enough to leave
      // things alone.
      if (locate_tool("yt-dlp")) return;
    } else {
      auto now = fs::file_time_type::clock::now();
      if (written > now) return;
      // A file exactly 604800 seconds old still counts as fresh.
      if (now - written <= std::chrono::seconds(604800)) return;
    }
    result = install_tool("yt-dlp", {}, cancel, timing);
  }
  // Stopped because the program ends: the next start tries again.
  if (!result && result.error().kind() == ErrorKind::Cancelled) return;
  write_log(app_dir, result ? std::string("yt-dlp updated") : fmt::format("yt-dlp update failed: {}", chain_text(result.error())));
}

}  // namespace kolv::core::tools
