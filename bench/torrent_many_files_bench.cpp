// A torrent of many small files, run by hand: 20,000 files of 1,000 bytes (in folders of 1,000) seeded
// by a libtorrent session on 127.0.0.2 and fetched in turn by a bare libtorrent leecher (its whole
// time to a complete torrent) and by KOLV's torrent branch from the local .torrent file, with its
// record in a real SQLite file as the program keeps it: the seconds to its first byte (the first
// progress report above 0; reports come every 500 ms, as in the program) and to its end, and the
// syncs it made on the way. Then "Remove with files" of KOLV's download against `rm -rf` of the
// bare leecher's copy of the same tree. Prints the ratios to the bare leecher's whole time and the
// machine's load.
//
//   cmake --build build -j3 --target kolv-torrent-many-files-bench
//   build/tests/core/torrent/kolv-torrent-many-files-bench [files, default 20000]
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/owned.hpp"
#include "core/torrent/claim.hpp"
#include "core/torrent/download.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/sync_count.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kolv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double bare_leech(const test::MadeTorrent& t, const std::string& seeder, const fs::path& dir) {
  lt::settings_pack pack;
  for (auto k : {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd, lt::settings_pack::enable_upnp,
                 lt::settings_pack::enable_natpmp})
    pack.set_bool(k, false);
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.4:0");
  lt::session s(lt::session_params(std::move(pack)));
  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(lt::span<char const>(t.bytes.data(), static_cast<std::ptrdiff_t>(t.bytes.size())),
                                            lt::from_span);
  p.save_path = dir.string();
  auto colon = seeder.rfind(':');
  p.peers.emplace_back(lt::make_address(seeder.substr(0, colon)), std::stoi(seeder.substr(colon + 1)));
  auto start = Clock::now();
  auto h = s.add_torrent(std::move(p));
  while (!h.status().is_seeding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double took = seconds_since(start);
  s.remove_torrent(h);
  return took;
}

double rm_rf(const fs::path& dir) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("rm", "rm", "-rf", dir.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  test::TempDir root("kolv-torrent-many-files-bench");
  test::TestPeer seeder("127.0.0.2");

  std::printf("making a v1 torrent of %d files of 1,000 bytes...\n", count);
  std::fflush(stdout);
  std::vector<test::SwarmFile> files;
  for (int i = 0; i < count; ++i) files.emplace_back(fmt::format("d{:02}/f{:05}.bin", i / 1000, i), 1000);
  const auto t = test::make_torrent(root.path() / "seed", "many", files, true);
  seeder.add(t, t.root, true);
  const fs::path torrent_file = root.path() / "many.torrent";
  std::ofstream(torrent_file, std::ios::binary).write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
  const std::string load_before = load();

  const double bare = bare_leech(t, seeder.endpoint(), root.path() / "bare");

  // KOLV's torrent branch, as the program runs it: its record in a file of the data folder.
  fs::create_directories(root.path() / "data");
  fs::create_directories(root.path() / "kolv");
  auto store = core::MadeStore::open(root.path() / "data" / "downloads.db");
  if (!store) {
    std::fprintf(stderr, "%s\n", chain_text(store.error()).c_str());
    return 1;
  }
  core::EngineOptions options = core::default_engine_options();
  options.owned = std::make_shared<core::OwnedFiles>(*store, 1);
  options.peers = {{"127.0.0.2", static_cast<std::uint16_t>(seeder.session().listen_port())}};
  auto [tx, rx] = core::make_job_status_channel();
  std::atomic<double> first_byte{-1};
  std::atomic<long> syncs_to_first{-1};
  const auto start = Clock::now();
  test::g_syncs = 0;
  std::thread watch([&, &rx = rx] {
    while (auto s = rx.changed()) {
      if (s->downloaded > 0 && first_byte < 0) {
        syncs_to_first = test::g_syncs.load();
        first_byte = seconds_since(start);
      }
    }
  });
  auto r = core::make_torrent_download()(std::nullopt, torrent_file.string(), root.path() / "kolv", options,
                                        CancellationToken(), &tx);
  const double ours = seconds_since(start);
  const long syncs = test::g_syncs.load();
  tx.close();
  watch.join();
  if (!r) {
    std::fprintf(stderr, "kolv failed: %s\n", chain_text(r.error()).c_str());
    return 1;
  }

  // What the download wrote is on the disk before either removal starts: neither pays for the
  // other's write-back.
  ::sync();
  const auto removing = Clock::now();
  core::forget_torrent_download(*options.owned, true);
  (void)options.owned->forget_all();
  const double removed = seconds_since(removing);
  const bool gone = !fs::exists(root.path() / "kolv" / "many");
  ::sync();
  const double rm = rm_rf(root.path() / "bare");

  std::printf("load before: %s, after: %s\n", load_before.c_str(), load().c_str());
  std::printf("%-40s %8s %10s %8s\n", "", "seconds", "/ bare", "syncs");
  auto row = [&](const char* name, double s, double base, long n) {
    std::printf("%-40s %8.2f %10.2f %8s\n", name, s, s / base, n < 0 ? "" : std::to_string(n).c_str());
  };
  row("bare libtorrent leecher, whole torrent", bare, bare, -1);
  row("KOLV, first byte", first_byte, bare, syncs_to_first);
  row("KOLV, Completed", ours, bare, syncs);
  row("rm -rf of the bare leecher's tree", rm, rm, -1);
  row(gone ? "KOLV, Remove with files" : "KOLV, Remove with files (LEFT FILES)", removed, rm, -1);
  std::fflush(stdout);
  _exit(0);  // the engine's end is not waited for, as in the program
}
