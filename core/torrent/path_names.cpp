#include "core/torrent/path_names.hpp"

#include "core/util.hpp"

namespace kolv::core {

bool PathNames::taken(const std::string& path, bool file) {
  ++lookups_;
  return files_.count(path) > 0 || (file && folders_.count(path) > 0);
}

std::string PathNames::claim(const std::string& prefix, const std::string& part, bool file) {
  std::string path = prefix + part;
  if (taken(path, file)) {
    std::uint64_t& n = next_[{path, file}];
    if (n == 0) n = 1;
    while (taken(prefix + numbered_file_name(part, n), file)) ++n;
    path = prefix + numbered_file_name(part, n);
    // A file's number is used up; a folder's stays free for the next part that cleans alike.
    if (file) ++n;
  }
  (file ? files_ : folders_).insert(path);
  return path;
}

}  // namespace kolv::core
