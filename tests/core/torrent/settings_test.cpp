// The torrent preferences, the peers of the environment and the one engine of the process.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "core/torrent/engine.hpp"
#include "core/torrent/settings.hpp"
#include "tests/core/torrent/swarm.hpp"

namespace kolv::core {
namespace {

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

}  // namespace
}  // namespace kolv::core
