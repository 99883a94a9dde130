#include "core/torrent/path_names.hpp"

#include <fmt/core.h>

namespace kolv::core {

namespace {

// "stem (n).ext", as free names are numbered elsewhere.
std::string numbered_name(const std::string& name, std::uint64_t n) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

}  // namespace

bool PathNames::taken(const std::string& path, bool file) {
  ++lookups_;
  return files_.count(path) > 0 || (file && folders_.count(path) > 0);
}

std::string PathNames::claim(const std::string& prefix, const std::string& part, bool file) {
  std::string path = prefix + part;
  if (taken(path, file)) {
    std::uint64_t& n = next_[{path, file}];
    if (n == 0) n = 1;
    while (taken(prefix + numbered_name(part, n), file)) ++n;
    path = prefix + numbered_name(part, n);
    // A file's number is used up; a folder's stays free for the next part that cleans alike.
    if (file) ++n;
  }
  (file ? files_ : folders_).insert(path);
  return path;
}

}  // namespace kolv::core
