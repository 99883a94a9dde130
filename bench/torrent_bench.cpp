// Torrent download benchmark, run by hand: one 256 MiB single-file v1 torrent seeded by a libtorrent
// session on 127.0.0.2, announced by a tracker on 127.0.0.1, fetched in turn by a bare libtorrent
// session (TCP only, then with uTP), by KOLV's torrent branch (once with the default settings, whose
// upload limit is 100 KiB/s, once with no upload limit) and by aria2c. Prints wall seconds from start
// to a complete file for each, and the ratios KOLV / aria2c.
//
//   cmake --build build -j3 --target kolv-torrent-bench && build/tests/core/torrent/kolv-torrent-bench [MiB]
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <httplib.h>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/torrent/download.hpp"
#include "core/torrent/settings.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kolv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A bare libtorrent leecher: the library's own speed on this machine.
double library_leech(const test::MadeTorrent& t, const std::string& seeder, const fs::path& dir, bool utp) {
  lt::settings_pack pack;
  for (auto k : {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd, lt::settings_pack::enable_upnp,
                 lt::settings_pack::enable_natpmp})
    pack.set_bool(k, false);
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.4:0");
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, utp);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, utp);
  lt::session s(lt::session_params(std::move(pack)));
  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(lt::span<char const>(t.bytes.data(), static_cast<std::ptrdiff_t>(t.bytes.size())),
                                            lt::from_span);
  p.save_path = dir.string();
  p.trackers.clear();
  auto colon = seeder.rfind(':');
  p.peers.emplace_back(lt::make_address(seeder.substr(0, colon)), std::stoi(seeder.substr(colon + 1)));
  auto start = Clock::now();
  auto h = s.add_torrent(std::move(p));
  while (!h.status().is_seeding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return seconds_since(start);
}

// Runs a program to its end; the wall seconds from its start, or a note on stderr when it failed.
double run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s failed (%d)\n", args[0], status);
  return seconds_since(start);
}

double run_aria2c(const fs::path& torrent, const fs::path& dir) {
  return run_program({"aria2c", "--quiet=true", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                      "--enable-peer-exchange=false", "--seed-time=0", "--file-allocation=none", "--listen-port=6991",
                      "--bt-tracker-connect-timeout=5", "--dir=" + dir.string(), torrent.string()});
}

// KOLV's torrent branch in a process of its own: the engine is made once per process from the
// settings in force, so each upload limit needs its own process. Wall time includes its start, as
// for aria2c.
double run_kolv(const fs::path& torrent, const fs::path& dir, std::uint64_t upload_kbps) {
  return run_program({"/proc/self/exe", "--kolv", torrent.string(), dir.string(), std::to_string(upload_kbps)});
}

int kolv_child(const std::string& torrent, const fs::path& dir, std::uint64_t upload_kbps) {
  core::TorrentSettings settings;
  settings.dht = false;
  settings.upload_limit = upload_kbps * 1024;
  core::set_torrent_settings(settings);
  auto r = core::torrent_download(std::nullopt, torrent, dir, core::default_engine_options(), CancellationToken(),
                                  nullptr);
  if (!r) std::fprintf(stderr, "kolv failed: %s\n", chain_text(r.error()).c_str());
  std::fflush(stderr);
  _exit(r ? 0 : 1);  // the engine's end is not waited for, as in the program
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--kolv") return kolv_child(argv[2], argv[3], std::stoull(argv[4]));
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;

  test::TempDir root("kolv-torrent-bench");
  test::TestPeer seeder("127.0.0.2");
  const std::string seed_ep = seeder.endpoint();

  // The tracker hands every client the seeder, nothing else.
  httplib::Server tracker;
  tracker.Get("/announce", [&](const httplib::Request&, httplib::Response& res) {
    auto colon = seed_ep.rfind(':');
    in_addr a{};
    inet_pton(AF_INET, seed_ep.substr(0, colon).c_str(), &a);
    const auto port = htons(static_cast<std::uint16_t>(std::stoi(seed_ep.substr(colon + 1))));
    std::string peers(reinterpret_cast<const char*>(&a), 4);
    peers.append(reinterpret_cast<const char*>(&port), 2);
    res.set_content("d8:intervali1800e5:peers6:" + peers + "e", "text/plain");
  });
  const int tport = tracker.bind_to_any_port("127.0.0.1");
  std::thread tracker_thread([&] { tracker.listen_after_bind(); });

  std::printf("making a %llu MiB v1 torrent...\n", static_cast<unsigned long long>(mib));
  auto t = test::make_torrent(root.path() / "seed", "", {{"big.bin", mib * 1024 * 1024}}, true, 1024 * 1024,
                              "http://127.0.0.1:" + std::to_string(tport) + "/announce");
  seeder.add(t, t.root, true);
  const fs::path torrent_file = root.path() / "big.torrent";
  {
    FILE* f = std::fopen(torrent_file.c_str(), "wb");
    std::fwrite(t.bytes.data(), 1, t.bytes.size(), f);
    std::fclose(f);
  }

  const double lib_tcp = library_leech(t, seed_ep, root.path() / "lib-tcp", false);
  const double lib_utp = library_leech(t, seed_ep, root.path() / "lib-utp", true);

  const std::uint64_t default_kbps = core::TorrentSettings{}.upload_limit / 1024;
  const double kolv_default = run_kolv(torrent_file, root.path() / "kolv-default", default_kbps);
  const double kolv_unlimited = run_kolv(torrent_file, root.path() / "kolv-unlimited", 0);

  // The default limit held: a leecher that knows no tracker and no other peer asks KOLV for the
  // data the whole time, so the limit is in force while KOLV downloads from the seeder.
  test::TestPeer leecher("127.0.0.3");
  lt::add_torrent_params lp;
  lp.ti = std::make_shared<lt::torrent_info>(lt::span<char const>(t.bytes.data(), static_cast<std::ptrdiff_t>(t.bytes.size())),
                                             lt::from_span);
  lp.save_path = (root.path() / "leecher").string();
  lp.flags |= lt::torrent_flags::paused;
  lp.flags &= ~lt::torrent_flags::auto_managed;
  auto lh = leecher.session().add_torrent(std::move(lp));
  lh.replace_trackers({});
  lh.resume();
  setenv("KOLV_TORRENT_PEERS", leecher.endpoint().c_str(), 1);
  const double kolv_held = run_kolv(torrent_file, root.path() / "kolv-held", default_kbps);
  unsetenv("KOLV_TORRENT_PEERS");
  const double leecher_got = static_cast<double>(lh.status().total_payload_download);
  const double aria = run_aria2c(torrent_file, root.path() / "aria2c");
  tracker.stop();
  tracker_thread.join();

  const double size = static_cast<double>(mib);
  const std::string default_row = "KOLV, upload " + std::to_string(default_kbps) + " KiB/s (default)";
  std::printf("%-34s %8s %10s %10s\n", "client", "seconds", "MiB/s", "/ aria2c");
  auto row = [&](const std::string& name, double s) {
    std::printf("%-34s %8.2f %10.1f %10.2f\n", name.c_str(), s, size / s, s / aria);
  };
  row("libtorrent leecher, TCP", lib_tcp);
  row("libtorrent leecher, uTP on", lib_utp);
  row(default_row, kolv_default);
  row("KOLV, no upload limit", kolv_unlimited);
  row(default_row + ", leecher", kolv_held);
  row("aria2c", aria);
  std::printf("the leecher got %.0f KiB/s from KOLV while it downloaded (limit %llu KiB/s)\n",
              leecher_got / 1024 / kolv_held, static_cast<unsigned long long>(default_kbps));
  std::fflush(stdout);
  _exit(0);
}
