#pragma once
// Entries that are not a download's own, as they may stand at any name a download wants: the
// user's file, a link to a file outside, a dangling link, the user's folder with files, a FIFO.
// Each kind is made at `at` (with what it leads to in `outside`), and `intact` tells whether it and
// everything it leads to is still as it was made.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "common/files.hpp"

namespace kolv::test {

struct ForeignEntry {
  const char* what;
  std::function<void(const std::filesystem::path& at, const std::filesystem::path& outside)> make;
  std::function<bool(const std::filesystem::path& at, const std::filesystem::path& outside)> intact;
};

inline std::string read_or_missing(const std::filesystem::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<missing>");
}

// Every entry under `root` (no link followed) with what it holds: a file its size and a digest of
// its bytes, a link its target, a folder nothing.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name] = "/";
    } else {
      const std::string bytes = read_or_missing(it->path());
      out[name] = fmt::format("{} bytes, {:x}", bytes.size(), std::hash<std::string>{}(bytes));
    }
  }
  return out;
}

inline std::vector<ForeignEntry> foreign_entries() {
  namespace fs = std::filesystem;
  auto put = [](const fs::path& p, const std::string& bytes) {
    if (!write_file_atomic(p, bytes)) throw std::runtime_error("could not write " + p.string());
  };
  return {
      {"the user's file", [put](const fs::path& at, const fs::path&) { put(at, "the user's own bytes"); },
       [](const fs::path& at, const fs::path&) { return read_or_missing(at) == "the user's own bytes"; }},
      {"a link to a file outside",
       [put](const fs::path& at, const fs::path& outside) {
         put(outside / "target.txt", "outside");
         fs::create_symlink(outside / "target.txt", at);
       },
       [](const fs::path& at, const fs::path& outside) {
         return fs::is_symlink(at) && read_or_missing(outside / "target.txt") == "outside";
       }},
      {"a dangling link",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "nothing-yet", at); },
       [](const fs::path& at, const fs::path& outside) {
         return fs::is_symlink(at) && !fs::exists(fs::symlink_status(outside / "nothing-yet"));
       }},
      {"the user's folder with files",
       [put](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         put(at / "notes.txt", "notes");
       },
       [](const fs::path& at, const fs::path&) { return read_or_missing(at / "notes.txt") == "notes"; }},
      {"a FIFO",
       [](const fs::path& at, const fs::path&) {
         if (::mkfifo(at.c_str(), 0644) != 0) throw std::runtime_error("could not make a FIFO");
       },
       [](const fs::path& at, const fs::path&) {
         struct stat st{};
         return ::lstat(at.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
       }},
  };
}

}  // namespace kolv::test
