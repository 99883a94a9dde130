/*
 * Finds the program's folders from environment variables, /proc and PATH, and makes a folder
 * private to its user. The look-ups for application data, downloads and temporary files take the
 * first variable that is not empty and only compute a path. ensure_private_dir is the step that
 * changes the disk: it creates the folder, checks its type and owner, and narrows its mode.
 */
#include "common/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace kolv {
namespace fs = std::filesystem;

namespace {

// A variable set to the empty text counts as unset, so the next choice is tried instead of
// building a path from nothing.
const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

Result<fs::path> home_dir() {
  if (const char* h = env_nonempty("HOME")) return fs::path(h);
  return fail("could not find the home folder (HOME is not set)");
}

}  // namespace

Result<fs::path> roaming_app_dir() {
  if (const char* a = env_nonempty("APPDATA")) return fs::path(a) / kAppIdentifier;
  if (const char* x = env_nonempty("XDG_CONFIG_HOME")) return fs::path(x) / kAppIdentifier;
  auto home = home_dir();
  if (!home) return fail(std::move(home.error()).context("could not find the application data folder"));
  return *home / ".config" / kAppIdentifier;
}

Result<fs::path> local_app_dir() {
  if (const char* a = env_nonempty("LOCALAPPDATA")) return fs::path(a) / kAppIdentifier;
  if (const char* x = env_nonempty("XDG_DATA_HOME")) return fs::path(x) / kAppIdentifier;
  auto home = home_dir();
  if (!home) return fail(std::move(home.error()).context("could not find the local application data folder"));
  return *home / ".local" / "share" / kAppIdentifier;
}

fs::path default_download_dir() {
  if (const char* d = env_nonempty("KOLV_DOWNLOADS")) return fs::path(d);
  if (const char* u = env_nonempty("USERPROFILE")) return fs::path(u) / "Downloads";
  if (const char* h = env_nonempty("HOME")) return fs::path(h) / "Downloads";
  // The current folder is the last resort, so callers get a path and have no error to handle.
  return fs::path(".");
}

fs::path temp_dir() {
  if (const char* r = env_nonempty("XDG_RUNTIME_DIR")) return fs::path(r);
  if (const char* t = env_nonempty("TMPDIR")) return fs::path(t);
  return fs::path("/tmp");
}

Result<fs::path> executable_dir() {
  std::error_code ec;
  // The kernel keeps this link to the running file, so the answer depends neither on the current
  // folder nor on how the program was called.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error(ec.value()).context("could not find the running program"));
  return exe.parent_path();
}

Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (!dir.has_parent_path() || dir.parent_path() == dir) {
    // nothing to create above the root
  } else if (!fs::exists(dir.parent_path(), ec)) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(os_error(ec.value()).context(fmt::format("could not create {}", dir.parent_path().string())));
  }
  // An existing entry is no error yet: the checks below judge it, whether it was there before or
  // another process has just made it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(last_os_error().context(fmt::format("could not create {}", dir.string())));
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and hide whose link it is.
  if (::lstat(dir.c_str(), &st) != 0) return fail(last_os_error().context(fmt::format("could not read {}", dir.string())));
  if (S_ISLNK(st.st_mode)) {
    // Dotfile managers link such folders elsewhere: a link of ours to a folder of ours is fine, as
    // long as no one else can write into that folder.
    if (st.st_uid != ::geteuid())
      return fail(os_error(EACCES).context(fmt::format("{} belongs to another user", dir.string())));
    // From here `st` describes the link's target, so the type, owner and mode checks below apply
    // to that folder.
    if (::stat(dir.c_str(), &st) != 0) return fail(last_os_error().context(fmt::format("could not read {}", dir.string())));
    // 022 covers the write bits of group and others: a target with 0755 passes and is narrowed
    // below, one with 0775 is refused.
    if (S_ISDIR(st.st_mode) && (st.st_mode & 022) != 0)
      return fail(fmt::format("{} can be written by other users", dir.string()));
  }
  // Beneath our own words lies the system's, for callers that pass the system's text on.
  if (!S_ISDIR(st.st_mode))
    return fail(os_error(ENOTDIR).context(fmt::format("{} is not a folder", dir.string())));
  if (st.st_uid != ::geteuid())
    return fail(os_error(EACCES).context(fmt::format("{} belongs to another user", dir.string())));
  // chmod runs only when the permission bits differ, and it follows a link to the target.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(last_os_error().context(fmt::format("could not protect {}", dir.string())));
  return {};
}

std::vector<fs::path> path_folders(std::string_view path_value) {
  std::vector<fs::path> out;
  while (true) {
    const auto colon = path_value.find(':');
    const std::string_view entry = path_value.substr(0, colon);
    // For "/usr/bin::bin:/opt" the result is /usr/bin and /opt: the empty and the relative entry
    // are dropped.
    if (!entry.empty() && entry.front() == '/') out.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    path_value.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<fs::path> find_executable_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty()) return std::nullopt;
  for (const auto& folder : path_folders(path)) {
    fs::path candidate = folder / name;
    std::error_code ec;
    // Folders can pass the X_OK test too, hence the regular file check. A candidate that cannot be
    // examined is skipped and the search goes on.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace kolv
