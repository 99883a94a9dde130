// Hybrid (v1+v2) torrents through the torrent branch, run by hand: a 5 MB torrent of three files
// seeded without limits by a libtorrent session on 127.0.0.2, fetched by magnet under a 500 KiB/s
// download limit. "cycles": each run starts in a new folder, pauses at about 2 MB and resumes to the
// end, as a download's pause and resume do (the same record both times). "fresh": each run fetches
// the magnet once into a new folder. Prints each run's outcome and the failures per case.
//
//   cmake --build build -j8 --target kolv-torrent-hybrid-bench
//   build/tests/core/torrent/kolv-torrent-hybrid-bench [runs] [cycles|fresh]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/owned.hpp"
#include "core/torrent/download.hpp"
#include "core/torrent/settings.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kolv;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kLimit = 500 * 1024;
constexpr std::uint64_t kPauseAt = 2'000'000;
const std::vector<test::SwarmFile> kFiles = {{"a.bin", 2'000'000}, {"sub/b.bin", 1'500'000}, {"c.bin", 1'500'000}};

core::TorrentTiming timing() {
  core::TorrentTiming t;
  t.monitor_tick = 100ms;
  return t;
}

core::EngineOptions options(const std::shared_ptr<core::OwnedFiles>& owned) {
  core::EngineOptions o = core::default_engine_options();
  o.speed_limit = kLimit;
  o.owned = owned;
  return o;
}

// Whether every file of the torrent is whole in `folder`.
bool whole(const fs::path& folder) {
  // The files of every run's torrent have the same content: their names inside it are the same.
  for (const auto& f : kFiles)
    if (test::read_all(folder / f.path) != test::swarm_file_content(f.path, f.size)) return false;
  return true;
}

// One download paused at about 2 MB and resumed; "" or what went wrong.
std::string cycle(const test::MadeTorrent& t, const fs::path& dir) {
  const auto owned = std::make_shared<core::OwnedFiles>(core::MadeStore::in_memory(), 1);
  auto download = core::make_torrent_download(timing());
  CancellationToken cancel;
  auto [tx, rx] = core::make_job_status_channel();
  std::optional<Result<fs::path>> first;
  std::thread job([&, &tx = tx] { first = download(std::nullopt, t.magnet, dir, options(owned), cancel, &tx); });
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (rx.borrow().downloaded < kPauseAt && std::chrono::steady_clock::now() < give_up && !first)
    std::this_thread::sleep_for(20ms);
  const std::uint64_t paused_at = rx.borrow().downloaded;
  cancel.cancel();
  job.join();
  if (*first) return "finished before the pause";
  if (!core::is_cancelled_error(first->error())) return "paused: " + chain_text(first->error());
  auto second = download(std::nullopt, t.magnet, dir, options(owned), CancellationToken(), nullptr);
  if (!second) return "resumed after " + std::to_string(paused_at) + " B: " + chain_text(second.error());
  if (!whole(*second)) return "resumed: files not whole";
  return "";
}

std::string fresh(const test::MadeTorrent& t, const fs::path& dir) {
  const auto owned = std::make_shared<core::OwnedFiles>(core::MadeStore::in_memory(), 1);
  auto [tx, rx] = core::make_job_status_channel();
  auto r = core::make_torrent_download(timing())(std::nullopt, t.magnet, dir, options(owned), CancellationToken(),
                                                 &tx);
  if (!r) return chain_text(r.error()) + " (at " + std::to_string(rx.borrow().downloaded) + " B)";
  if (!whole(*r)) return "files not whole";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string only = argc > 2 ? argv[2] : "";
  core::keep_torrent_dht_off();
  core::TorrentSettings settings;
  settings.dht = false;
  settings.upload_limit = 0;
  settings.seed_ratio = 0;
  core::set_torrent_settings(settings);

  test::TempDir root("kolv-torrent-hybrid-bench");
  test::TestPeer seeder("127.0.0.2");
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);

  for (const std::string which : {"cycles", "fresh"}) {
    if (!only.empty() && only != which) continue;
    int failed = 0;
    for (int i = 1; i <= runs; ++i) {
      // A torrent of its own for every run (another name, so another info-hash): nothing the engine
      // learned of an earlier one helps it.
      const std::string name = "pack-" + which + "-" + std::to_string(i);
      auto t = test::make_torrent(root.path() / "seed", name, kFiles, false, 64 * 1024);
      seeder.add(t, t.root, true);
      const auto start = std::chrono::steady_clock::now();
      const fs::path dir = root.path() / (which + std::to_string(i));
      const std::string outcome = which == "cycles" ? cycle(t, dir) : fresh(t, dir);
      if (!outcome.empty()) ++failed;
      std::printf("%-6s %3d %6.1f s  %s\n", which.c_str(), i,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  outcome.empty() ? "ok" : outcome.c_str());
      std::fflush(stdout);
    }
    std::printf("%s: %d of %d failed\n", which.c_str(), failed, runs);
  }
  return 0;
}
