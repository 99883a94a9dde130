// The torrent preferences, the peers of the environment and the one engine of the process.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <climits>
#include <fstream>

#include <libtorrent/torrent_status.hpp>

#include "core/torrent/claim.hpp"
#include "core/torrent/disk_io.hpp"
#include "core/torrent/engine.hpp"
#include "core/torrent/settings.hpp"
#include "core/torrent/upload_limit.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/held_folder.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TorrentSettings, PeersFromEnvironment) {
  struct Case {
    const char* value;  // null: unset
    std::vector<SocketAddress> peers;
  };
  const std::vector<Case> cases = {
      {nullptr, {}},
      {"", {}},
      {"1.2.3.4:6881, bad, [::1]:51413,", {{"1.2.3.4", 6881}, {"::1", 51413}}},
      {" 127.0.0.2:1 ,127.0.0.3:65535", {{"127.0.0.2", 1}, {"127.0.0.3", 65535}}},
      {"127.0.0.1:65536,127.0.0.1:,127.0.0.1,::1:80,[::1]80,1.2.3:4", {}},
      {"[0:0::1]:7", {{"::1", 7}}},
      {"127.0.0.2:1,\xff", {}},  // not UTF-8: the whole value is ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("KOLV_TORRENT_PEERS", c.value, 1);
    } else {
      unsetenv("KOLV_TORRENT_PEERS");
    }
    EXPECT_EQ(torrent_peers_from_env(), c.peers);
  }
  unsetenv("KOLV_TORRENT_PEERS");
}

TEST(TorrentSettings, Ipv6FromEnvironment) {
  struct Case {
    const char* value;
    bool ipv6;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", true}, Case{"0", true}, Case{"\xc3\xa9", true},
                        Case{"\xc3", false}, Case{"\xed\xa0\x80", false}}) {
    if (c.value) {
      setenv("KOLV_TORRENT_IPV6", c.value, 1);
    } else {
      unsetenv("KOLV_TORRENT_IPV6");
    }
    EXPECT_EQ(torrent_ipv6_from_env(), c.ipv6) << (c.value ? c.value : "(unset)");
  }
  unsetenv("KOLV_TORRENT_IPV6");
}

TEST(TorrentSettings, SetReplacesTheWholeValue) {
  const TorrentSettings before = get_torrent_settings();
  TorrentSettings s{1.5, 0, true, false};
  set_torrent_settings(s);
  EXPECT_EQ(get_torrent_settings(), s);
  set_torrent_settings(before);
  EXPECT_EQ(TorrentSettings{}.upload_limit, 102'400u);
  EXPECT_TRUE(TorrentSettings{}.dht);
}

TEST(TorrentEngine, OneEngineForTheProcessThatKeepsItsStartOptions) {
  auto a = start_torrent_engine();
  ASSERT_TRUE(a) << chain_text(a.error());
  // A new preference reaches the next start of the program, not the running engine.
  TorrentSettings changed = get_torrent_settings();
  changed.upload_limit = 5'000'000ULL * 1024;
  set_torrent_settings(changed);
  auto b = start_torrent_engine();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
}

// Every test program keeps its engines off the DHT before any test runs, even when the
// preferences (the manager's defaults, say) ask for it: the DHT would reach public hosts.
TEST(TorrentEngine, ATestProcessNeverJoinsTheDht) {
  EXPECT_TRUE(torrent_dht_kept_off());
  TorrentSettings wants_dht;
  wants_dht.dht = true;
  auto e = TorrentEngine::create(wants_dht);
  ASSERT_TRUE(e) << chain_text(e.error());
  EXPECT_FALSE((*e)->dht_enabled());
  (*e)->close();
}

TEST(TorrentUploadLimit, PayloadReadsTakeTurnsAtTheRate) {
  using Clock = PayloadPace::Clock;
  struct Case {
    int asked_ms;  // when the read is asked for, from the start
    std::uint64_t bytes;
    int starts_ms;  // when it may start
  };
  // 1,000 bytes per second: 250 bytes of unused time may be saved up.
  const std::vector<Case> cases = {
      {0, 250, 0},                                              // a fresh pace has the burst saved up
      {0, 250, 0},                                              // its own turn, now
      {0, 250, 250},                                            // then each waits for its turn
      {0, 500, 500},     {100, 100, 1000},  {5000, 100, 5000},  // after a quiet spell, at once again
      {5000, 100, 5000}, {5000, 100, 5000}, {5000, 100, 5050},  // the burst is spent
  };
  const Clock::time_point t0 = Clock::now();
  PayloadPace pace(1000);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto at = pace.book(cases[i].bytes, t0 + std::chrono::milliseconds(cases[i].asked_ms));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(at - t0).count(), cases[i].starts_ms);
  }
}

// The upload limit holds the payload peers get from us and nothing else: the session itself is
// told no limit (so our requests and other messages are never held) and charges no TCP/IP overhead,
// and a leecher that can only get the data from us gets it at about the limit.
TEST(TorrentUploadLimit, OnlyPayloadIsHeldToTheLimit) {
  constexpr std::uint64_t kLimit = 256 * 1024;
  constexpr std::uint64_t kSize = 768 * 1024;
  test::TempDir dir("kolv-torrent-upload");
  TorrentSettings s;
  s.dht = false;
  s.upload_limit = kLimit;
  auto engine = TorrentEngine::create(s);
  ASSERT_TRUE(engine) << chain_text(engine.error());
  SessionUploadLimit told = (*engine)->upload_limit();
  EXPECT_EQ(told.limit, 0);
  EXPECT_EQ(told.payload_limit, kLimit);
  EXPECT_FALSE(told.ip_overhead_charged);
  EXPECT_TRUE(told.local_peers_limited);

  // Our engine seeds from a file a download made; a leecher that can only get the data from us
  // asks for it.
  auto t = test::make_torrent(dir.path() / "seed", "", {{"given.bin", kSize}}, true);
  fs::create_directories(dir.path() / "ours");
  auto owned = OwnedFiles::transient();
  auto claim = claim_torrent_entry(*owned, test::download_folder_at(*owned, dir.path() / "ours"), "given.bin", false,
                                   t.bytes, {{0, "given.bin"}}, {0});
  ASSERT_TRUE(claim) << chain_text(claim.error());
  std::ofstream(claim->top, std::ios::binary) << test::read_all(t.root / "given.bin");
  auto folder = hold_torrent_folder(*claim, t.bytes);
  ASSERT_TRUE(folder) << chain_text(folder.error());
  test::TestPeer leecher("127.0.0.3");
  auto lh = leecher.add(t, dir.path() / "leecher", false);
  TorrentAddRequest req;
  req.torrent_file = t.bytes;
  req.files = {0};
  req.save_path = claim->save_path;
  req.file_paths = claim->paths;
  req.peers = {{"127.0.0.3", static_cast<std::uint16_t>(leecher.session().listen_port())}};
  const auto start = std::chrono::steady_clock::now();
  auto ticket = (*engine)->add(req, CancellationToken());
  ASSERT_TRUE(ticket) << chain_text(ticket.error());
  int held = 0;  // the most the session itself was told while the leecher took our data
  ASSERT_TRUE(test::eventually(
      [&] {
        held = std::max(held, (*engine)->upload_limit().limit);
        return lh.status().is_seeding;
      },
      60s));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(test::read_all(dir.path() / "leecher" / "given.bin"),
            test::swarm_file_content("given.bin", kSize));
  // No faster than the limit allows, less the burst a quiet session saves up.
  const double burst = static_cast<double>(kLimit) * std::chrono::duration<double>(kUploadBurst).count();
  EXPECT_GE(seconds, (static_cast<double>(kSize) - burst) / static_cast<double>(kLimit));
  EXPECT_EQ(held, 0) << "the session itself was held";
  (*engine)->close();
}

}  // namespace
}  // namespace kolv::core
