/*
 * Resolves a browser's name to the path of its program by trying sources in a fixed order and
 * returning the first that holds up. Registry entries and the Opera folder are checked on disk, so
 * a stale entry falls through to the next source instead of ending the search.
 */
#include "platform/browser_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "common/paths.hpp"

namespace kolv::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAppPaths = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

// stat follows symbolic links, so a link to a regular file passes; the execute permission is not
// looked at.
bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Strips quotes at the ends only: "/opt/x/chrome" in quotes gives /opt/x/chrome. A text of nothing
// but quotes gives an empty string, which the caller skips.
std::string strip_quotes(const std::string& s) {
  size_t start = s.find_first_not_of('"');
  if (start == std::string::npos) return {};
  size_t end = s.find_last_not_of('"');
  return s.substr(start, end - start + 1);
}

}  // namespace

std::optional<fs::path> find_on_path(const std::vector<const char*>& names) {
  for (const char* name : names) {
    if (auto found = find_executable_on_path(name)) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> find_browser_program(Registry& registry, const std::string& program,
                                             const std::vector<const char*>& path_names) {
  for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
    // The empty name reads the key's default value; any failure, not just a missing key, moves on
    // to the next hive.
    auto value = registry.get_text(hive, kAppPaths + program, "");
    if (!value) continue;
    fs::path p = strip_quotes(*value);
    if (!p.empty() && is_plain_file(p)) return p;
  }
  if (program == "opera") {
    if (const char* local = std::getenv("LOCALAPPDATA")) {
      fs::path p = fs::path(local) / "Programs" / "Opera" / "opera";
      if (is_plain_file(p)) return p;
    }
  }
  return find_on_path(path_names);
}

}  // namespace kolv::platform
