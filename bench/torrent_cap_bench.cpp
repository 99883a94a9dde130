// How far a torrent runs past a monthly cap, run by hand: one 64 MiB single-file torrent (256 KiB
// pieces) seeded without limits by a libtorrent session on 127.0.0.2 and fetched by KOLV's torrent
// branch with its real check interval. A fresh run starts from an empty folder under a cap that
// leaves it some room; a resumed run then continues that stopped download after the cap was raised
// by 1,077,213 bytes. Prints, per run, the bytes past the cap and the bytes taken over those allowed.
//
//   cmake --build build -j3 --target kolv-torrent-cap-bench && build/tests/core/torrent/kolv-torrent-cap-bench [runs] [fresh]
// With "fresh", only fresh downloads with 52 MiB of room are run, each into a new folder.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/torrent/download.hpp"
#include "core/torrent/settings.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kolv;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSize = 64 * kMiB;
constexpr std::uint64_t kUsed = 5'000'000;  // the network's month before the first run

// Runs the download under `limit`; prints and returns the budget's count after it.
std::uint64_t run(const char* name, int i, const std::string& magnet, const fs::path& dir,
                  const std::shared_ptr<core::ByteBudget>& budget, std::uint64_t before, std::uint64_t limit) {
  core::EngineOptions options = core::default_engine_options();
  options.budgets = {budget};
  budget->set_limit(limit);
  auto r = core::make_torrent_download()(std::nullopt, magnet, dir, options, CancellationToken(), nullptr);
  const bool stopped = !r && core::is_cancelled_error(r.error());
  if (!r && !stopped) std::fprintf(stderr, "failed: %s\n", chain_text(r.error()).c_str());
  const std::uint64_t used = budget->used();
  const std::uint64_t allowed = limit - before;
  const long long past = static_cast<long long>(used) - static_cast<long long>(limit);
  std::printf("%-24s %3d %12" PRIu64 " %12" PRIu64 " %12lld %7.3f%s\n", name, i, allowed, used - before, past,
              static_cast<double>(used - before) / static_cast<double>(allowed), stopped ? "" : r ? "  completed" : "  failed");
  std::fflush(stdout);
  return used;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  core::TorrentSettings settings;
  settings.dht = false;
  settings.upload_limit = 0;
  settings.seed_ratio = 0;
  core::set_torrent_settings(settings);

  test::TempDir root("kolv-torrent-cap-bench");
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(root.path() / "seed", "", {{"big.bin", kSize}}, false, 256 * 1024);
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);

  std::printf("%-24s %3s %12s %12s %12s %7s\n", "case", "run", "allowed", "taken", "past cap", "ratio");
  // "fresh": only fresh downloads with 52 MiB of room, each into a new folder.
  const bool fresh_only = argc > 2 && std::string(argv[2]) == "fresh";
  for (const std::uint64_t room : {8 * kMiB, 52 * kMiB}) {
    if (fresh_only && room != 52 * kMiB) continue;
    for (int i = 1; i <= runs; ++i) {
      test::TempDir dir("kolv-cap-run");
      auto budget = std::make_shared<core::ByteBudget>(kUsed, kUsed + room);
      char name[48];
      std::snprintf(name, sizeof name, "fresh, %" PRIu64 " MiB room", room / kMiB);
      const std::uint64_t used = run(name, i, t.magnet, dir.path(), budget, kUsed, kUsed + room);
      // The user raises the cap by a little over 1 MB and resumes.
      if (!fresh_only) run("resumed, 1077213 B room", i, t.magnet, dir.path(), budget, used, used + 1'077'213);
    }
  }
  return 0;
}
