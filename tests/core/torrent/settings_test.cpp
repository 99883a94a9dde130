// The torrent preferences, the peers of the environment and the one engine of the process.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <climits>

#include <libtorrent/torrent_status.hpp>

#include "core/torrent/engine.hpp"
#include "core/torrent/settings.hpp"
#include "core/torrent/upload_limit.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv::core {
namespace {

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

TEST(TorrentUploadLimit, SessionLimitTable) {
  struct Case {
    std::uint64_t payload_limit;
    bool wanted;
    SentRates sent;
    int session_limit;
  };
  const int floor = static_cast<int>(kProtocolAllowanceFloor);
  const std::vector<Case> cases = {
      {0, true, {5'000, 0}, 0},                   // no limit at all
      {102'400, false, {5'000, 0}, 0},            // nobody wants our data: nothing to hold
      {102'400, true, {0, 0}, 102'400 + floor},   // the floor lets a download's requests start
      {102'400, true, {300'000, 90'000}, 102'400 + 600'000 + floor},
      {1'024, true, {40'000, 1'024}, 1'024 + 80'000 + floor},
      // Payload that took more than the limit takes that much less room next time, never less
      // than the limit itself.
      {102'400, true, {10'000, 112'400}, 102'400 + 20'000 + floor - 10'000},
      {102'400, true, {0, 1'000'000}, 102'400},
      {static_cast<std::uint64_t>(INT_MAX), true, {1, 0}, INT_MAX},
      {5'000'000ULL * 1024, true, {0, 0}, INT_MAX},
      {102'400, true, {1ULL << 40, 0}, INT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.payload_limit << " " << c.wanted << " " << c.sent.protocol << " "
                                    << c.sent.payload);
    EXPECT_EQ(session_upload_limit(c.payload_limit, c.wanted, c.sent), c.session_limit);
  }
}

// The upload limit holds what peers get from us, and nothing of our own downloading: the session
// is held only while a peer wants our data, and never charges the TCP/IP overhead of a download.
TEST(TorrentUploadLimit, TheSessionIsHeldOnlyWhileAPeerWantsOurData) {
  test::TempDir dir("kolv-torrent-upload");
  TorrentSettings s;
  s.dht = false;
  s.upload_limit = 100 * 1024;
  auto engine = TorrentEngine::create(s);
  ASSERT_TRUE(engine) << chain_text(engine.error());
  SessionUploadLimit told = (*engine)->upload_limit();
  EXPECT_EQ(told.limit, 0);
  EXPECT_FALSE(told.ip_overhead_charged);
  EXPECT_TRUE(told.local_peers_limited);

  // Our engine seeds; a leecher that can only get the data from us asks for it.
  auto t = test::make_torrent(dir.path() / "seed", "", {{"given.bin", 64 * 1024}}, true);
  test::TestPeer leecher("127.0.0.3");
  auto lh = leecher.add(t, dir.path() / "leecher", false);
  TorrentAddRequest req;
  req.torrent_file = t.bytes;
  req.files = {0};
  req.save_path = t.root;
  req.peers = {{"127.0.0.3", static_cast<std::uint16_t>(leecher.session().listen_port())}};
  auto ticket = (*engine)->add(req, CancellationToken());
  ASSERT_TRUE(ticket) << chain_text(ticket.error());
  EXPECT_TRUE(test::eventually([&] { return (*engine)->upload_limit().limit >= 100 * 1024; }, 30s));
  ASSERT_TRUE(test::eventually([&] { return lh.status().is_seeding; }, 60s));
  EXPECT_EQ(test::read_all(dir.path() / "leecher" / "given.bin"), test::swarm_file_content("given.bin", 64 * 1024));
  // Done: nobody wants anything of us any more.
  EXPECT_TRUE(test::eventually([&] { return (*engine)->upload_limit().limit == 0; }, 30s));
  (*engine)->close();
}

}  // namespace
}  // namespace kolv::core
