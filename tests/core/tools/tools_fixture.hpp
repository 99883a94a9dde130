#pragma once
// Shared set-up of the helper-tool suites: a private tools folder, a PATH that holds only a folder
// of the test's own, no KOLV_<TOOL> overrides, the mirror pointed at a loopback server, and small
// builders for archives and fake tool scripts.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "core/tools/locate.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::test {

// A yt-dlp wrapper: Debian's yt-dlp predates --js-runtimes, so this drops that option and its
// value and runs the real program with everything else.
inline constexpr const char* kYtDlpWrapper = R"(skip=0
for a; do
  shift
  if [ "$skip" = 1 ]; then skip=0; continue; fi
  if [ "$a" = --js-runtimes ]; then skip=1; continue; fi
  set -- "$@" "$a"
done
exec /usr/bin/yt-dlp "$@"
)";

// Writes an executable shell script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, "#!/bin/sh\n" + body, 0755));
}

// One entry of a test archive: a regular file with its bytes, or a link to `target`.
struct ArchiveItem {
  enum class Kind { File, Symlink, Hardlink };
  ArchiveItem(std::string n, std::string b) : name(std::move(n)), bytes(std::move(b)) {}
  ArchiveItem(std::string n, Kind k, std::string t) : name(std::move(n)), kind(k), target(std::move(t)) {}
  std::string name;
  std::string bytes;
  Kind kind = Kind::File;
  std::string target;
};

// An archive in memory from its entries, in order; `format` is "zip" or "tar.xz".
inline std::string make_archive(const std::string& format, const std::vector<ArchiveItem>& entries) {
  archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_xz(a);
  }
  std::string out(8 * 1024 * 1024, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& item : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    archive_entry_set_perm(e, 0644);
    switch (item.kind) {
      case ArchiveItem::Kind::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(item.bytes.size()));
        break;
      case ArchiveItem::Kind::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, item.target.c_str());
        break;
      case ArchiveItem::Kind::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, item.target.c_str());
        break;
    }
    archive_write_header(a, e);
    if (item.kind == ArchiveItem::Kind::File) archive_write_data(a, item.bytes.data(), item.bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Private tools folder, a PATH of one empty folder of our own, no overrides, mirror unset.
class ToolsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(path_dir());
    env.set("PATH", path_dir().string());
    for (const char* v : {"KOLV_YTDLP", "KOLV_FFMPEG", "KOLV_DENO", "KOLV_NODE", "KOLV_BUN", "KOLV_QJS", "KOLV_TOOLS_MIRROR"})
      env.set(v, std::nullopt);
    old_dir_ = core::tools::tools_dir();
    core::tools::set_tools_dir(tools());
  }
  void TearDown() override {
    if (old_dir_) {
      core::tools::set_tools_dir(*old_dir_);
    } else {
      core::tools::clear_tools_dir();
    }
  }

  std::filesystem::path tools() const { return tmp.path() / "app-tools"; }
  std::filesystem::path path_dir() const { return tmp.path() / "on-path"; }

  TempDir tmp{"kolv-tools"};
  ScopedEnv env;

 private:
  std::optional<std::filesystem::path> old_dir_;
};

}  // namespace kolv::test
