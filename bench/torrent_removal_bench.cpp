// "Remove with files" of a finished torrent of many files, run by hand: the download's record in a
// real SQLite file (as the program keeps it beside its list), its files claimed on disk as a
// download of the torrent claims them, then the removal a "Remove with files" runs, timed. Cases:
// 5,000 files; 20,000 files; 20,000 files while another download records a torrent of 5,000.
//
//   cmake --build build -j8 --target kolv-torrent-removal-bench
//   build/tests/core/torrent/kolv-torrent-removal-bench [files of the other torrent, default 5000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/owned.hpp"
#include "core/torrent/claim.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kolv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A v1 torrent of `count` small files in folders of a hundred, and its file list.
struct ManyFiles {
  test::MadeTorrent torrent;
  std::vector<std::pair<std::uint64_t, std::string>> paths;
};

ManyFiles many_files(const fs::path& dir, const std::string& name, int count) {
  std::vector<test::SwarmFile> files;
  ManyFiles out;
  for (int i = 0; i < count; ++i) {
    std::string path = fmt::format("d{:03}/f{:05}.bin", i / 100, i);
    files.emplace_back(path, 64);
    out.paths.emplace_back(static_cast<std::uint64_t>(i), path);
  }
  out.torrent = test::make_torrent(dir, name, files, true);
  return out;
}

// Claims every file of the torrent for `owner` in `dir`; false on an error (printed).
bool claim(core::OwnedFiles& owned, const fs::path& dir, const std::string& name, const ManyFiles& t) {
  std::set<std::uint64_t> chosen;
  for (const auto& [i, path] : t.paths) chosen.insert(i);
  auto held = owned.download_folder(dir);
  if (!held) {
    std::fprintf(stderr, "claim failed: %s\n", chain_text(held.error()).c_str());
    return false;
  }
  auto c = core::claim_torrent_entry(owned, *held, name, true, t.torrent.bytes, t.paths, chosen);
  if (!c) std::fprintf(stderr, "claim failed: %s\n", chain_text(c.error()).c_str());
  return c.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const int other_files = argc > 1 ? std::atoi(argv[1]) : 5000;
  test::TempDir root("kolv-torrent-removal-bench");
  struct Case {
    int files;
    int others;  // files of another download's torrent in the same record
  };
  const Case cases[] = {{5000, 0}, {20000, 0}, {20000, other_files}};
  std::printf("%-8s %-8s %12s %12s %10s\n", "files", "others", "claim s", "remove s", "left");
  int n = 0;
  for (const auto& c : cases) {
    const fs::path base = root.path() / fmt::format("case{}", n++);
    fs::create_directories(base / "dl");
    auto store = core::MadeStore::open(base / "downloads.db");
    if (!store) {
      std::fprintf(stderr, "%s\n", chain_text(store.error()).c_str());
      return 1;
    }
    core::OwnedFiles mine(*store, 1);
    const ManyFiles big = many_files(base / "seed", "big", c.files);
    if (c.others > 0) {
      core::OwnedFiles theirs(*store, 2);
      if (!claim(theirs, base / "dl", "other", many_files(base / "seed-other", "other", c.others))) return 1;
    }
    const auto claimed = Clock::now();
    if (!claim(mine, base / "dl", "big", big)) return 1;
    const double claim_s = seconds_since(claimed);
    const auto removing = Clock::now();
    core::forget_torrent_download(mine, true);
    (void)mine.forget_all();
    const double remove_s = seconds_since(removing);
    std::printf("%-8d %-8d %12.2f %12.2f %10s\n", c.files, c.others, claim_s, remove_s,
                fs::exists(base / "dl" / "big") ? "folder" : "nothing");
    std::fflush(stdout);
  }
  return 0;
}
