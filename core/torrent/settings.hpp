#pragma once
// The process-wide torrent preferences, the extra peers of the environment, and the waits of the
// torrent code gathered in one place so tests can shrink them.
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/job.hpp"

namespace kolv::core {

struct TorrentSettings {
  double seed_ratio = 0.0;
  std::uint64_t upload_limit = 102'400;  // bytes per second for the whole engine; 0 = none
  bool listen = false;                   // accept incoming peer connections
  bool dht = true;
  bool operator==(const TorrentSettings&) const = default;
};

// A copy of the current preferences (defaults until the first set).
TorrentSettings get_torrent_settings();
// Replaces the preferences. The running engine keeps its listen, DHT and upload options; the seed
// ratio is read afresh by every torrent that finishes.
void set_torrent_settings(const TorrentSettings& settings);

// Keeps every engine this process creates off the DHT, whatever the preferences say: test programs
// call it first thing, since joining the DHT starts by asking public bootstrap nodes.
void keep_torrent_dht_off();
bool torrent_dht_kept_off();

// The addresses of KOLV_TORRENT_PEERS ("1.2.3.4:6881,[::1]:51413"), in order; pieces that do not
// parse are skipped.
std::vector<SocketAddress> torrent_peers_from_env();

// Whether the engine also speaks IPv6: KOLV_TORRENT_IPV6 is set (any UTF-8 value, even empty).
bool torrent_ipv6_from_env();

// Every wait of the torrent code, with the real values as defaults.
struct TorrentTiming {
  std::chrono::milliseconds no_peers_after{60'000};   // reminder while waiting, and the silence rule
  std::chrono::milliseconds monitor_tick{500};        // progress of a running torrent
  std::chrono::milliseconds seed_check{10'000};       // the seeding task looks at the ratio this often
  std::chrono::milliseconds job_list_limit{1'800'000};  // a job's wait for the file list
  std::chrono::milliseconds query_list_limit{90'000};   // the torrent_files wait
  std::chrono::seconds web_stall_limit{60};  // a web .torrent fetch that receives nothing this long fails
};

}  // namespace kolv::core
