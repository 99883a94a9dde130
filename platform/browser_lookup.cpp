#include "platform/browser_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace kolv::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAppPaths = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string strip_quotes(const std::string& s) {
  size_t start = s.find_first_not_of('"');
  if (start == std::string::npos) return {};
  size_t end = s.find_last_not_of('"');
  return s.substr(start, end - start + 1);
}

}  // namespace

std::optional<fs::path> find_on_path(const std::vector<const char*>& names) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (const char* name : names) {
    std::string_view rest(path);
    while (true) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') {
        fs::path candidate = fs::path(dir) / name;
        if (is_plain_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_browser_program(Registry& registry, const std::string& program,
                                             const std::vector<const char*>& path_names) {
  for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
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
