#pragma once
// The paths of a torrent's files on disk, handed out so that no two are alike: outside names are
// cleaned part by part, and parts that clean alike ("a:b" and "a_b") would otherwise share a file.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>

namespace kolv::core {

class PathNames {
 public:
  // The free form of the cleaned `part` below the folder `prefix` ("" at the top, else ending in
  // "\"): the part itself, else "stem (n).ext" with the smallest free n. A file takes no path given
  // out before, as a file or a folder; a folder takes none given out as a file, and one folder may
  // hold the files of several parts that clean alike.
  std::string claim(const std::string& prefix, const std::string& part, bool file);

  // Paths looked up so far: each claim costs a few, however many names cleaned alike before it.
  std::uint64_t lookups() const { return lookups_; }

 private:
  bool taken(const std::string& path, bool file);

  std::unordered_set<std::string> files_;
  std::unordered_set<std::string> folders_;
  // Per path and kind, the first number not known to be taken: every smaller one was found taken
  // once, and what is taken stays taken.
  std::map<std::pair<std::string, bool>, std::uint64_t> next_;
  std::uint64_t lookups_ = 0;
};

}  // namespace kolv::core
