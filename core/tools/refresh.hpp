#pragma once
// The yt-dlp refresh at start: the tools folder's yt-dlp is replaced when it is more than seven
// days old, and yt-dlp is installed when none is found anywhere. Reports only to the log.
#include <filesystem>

#include "core/tools/install.hpp"

namespace kolv::core::tools {

// Runs on the caller's thread (start-up gives it one of its own); logs "yt-dlp updated" or
// "yt-dlp update failed: {}" into kolv.log of `app_dir` after an install, and nothing otherwise.
// When `cancel` fires it stops at once (and logs nothing).
void auto_update_ytdlp(const std::filesystem::path& app_dir, const ToolsTiming& timing = {},
                       const CancellationToken* cancel = nullptr);

}  // namespace kolv::core::tools
