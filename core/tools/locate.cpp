/*
 * Finds helper programs on disk and works out which of them a download needs. The one piece of
 * state that changes is an optional folder behind a reader-writer lock, and tools_dir hands out a
 * copy, so no lock is held while the disk is searched. required_tools and missing_tools both rest
 * on locate_tool, so their answers follow the disk and the environment at the moment of the call.
 */
#include "core/tools/locate.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/sites/detect.hpp"
#include "core/smart.hpp"

namespace kolv::core::tools {

namespace fs = std::filesystem;

namespace {

std::shared_mutex g_dir_lock;
std::optional<fs::path> g_dir;

bool is_file(const fs::path& p) {
  // The error code overload makes an unreadable or absent path count as false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

void set_tools_dir(fs::path dir) {
  std::unique_lock lock(g_dir_lock);
  g_dir = std::move(dir);
}

void clear_tools_dir() {
  std::unique_lock lock(g_dir_lock);
  g_dir.reset();
}

std::optional<fs::path> tools_dir() {
  std::shared_lock lock(g_dir_lock);
  return g_dir;
}

std::string tool_env_var(std::string_view name) {
  std::string var = "KOLV_";
  for (char c : name) {
    if (c == '-') continue;
    var += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return var;
}

std::optional<fs::path> locate_tool(std::string_view name) {
  try {
    const std::string var = tool_env_var(name);
    // An override that is not valid UTF-8 or names no regular file is passed over, and the search
    // goes on below.
    if (const char* v = std::getenv(var.c_str()); v != nullptr && valid_utf8(v) && is_file(fs::path(v)))
      return fs::path(v);

    const std::string exe(name);
    std::vector<fs::path> folders;
    // The order of these pushes is the order of preference, since the loop below returns the first
    // hit.
    if (auto dir = tools_dir()) folders.push_back(*dir);
    if (auto own = executable_dir()) {
      folders.push_back(*own / "tools");
      folders.push_back(*own);
    }
    if (const char* path = std::getenv("PATH")) {
      for (auto& folder : path_folders(path)) folders.push_back(std::move(folder));
    }
    for (const auto& folder : folders) {
      fs::path candidate = folder / exe;
      if (is_file(candidate)) return candidate;
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::string tool_source(const fs::path& path) {
  // The program's own folder is tested first, so a tools folder lying inside it gives "bundled",
  // not "app".
  if (auto own = executable_dir(); own && lies_below(path, *own)) return "bundled";
  if (auto dir = tools_dir(); dir && lies_below(path, *dir)) return "app";
  return "system";
}

std::vector<std::string> required_tools(const std::string& url, bool convert_to_mp4, bool force_site) {
  static const auto is_torrent = default_branches().is_torrent_url;
  if (is_torrent(url)) return {};
  if (force_site || sites::is_video_site(url)) {
    std::vector<std::string> names{"yt-dlp", "ffmpeg"};
    bool runtime = false;
    for (const char* r : {"deno", "node", "bun", "qjs"}) {
      if (locate_tool(r)) {
        runtime = true;
        break;
      }
    }
    if (!runtime) names.emplace_back("deno");
    return names;
  }
  if (convert_to_mp4) {
    std::string l = ascii_lower(url);
    // Query and fragment go before the suffix test: "/a.M3U8?k=1" is tested as "/a.m3u8". With
    // neither present, find_first_of gives npos and the whole text stays.
    l = l.substr(0, l.find_first_of("?#"));
    if (ends_with(l, ".m3u8") || ends_with(l, ".ts")) return {"ffmpeg"};
  }
  return {};
}

std::vector<std::string> missing_tools(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (!locate_tool(n)) out.push_back(n);
  return out;
}

}  // namespace kolv::core::tools
