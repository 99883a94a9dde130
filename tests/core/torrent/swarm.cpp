/*
 * Gives the torrent tests known data and real peers to move it. make_torrent writes files whose
 * bytes depend only on path and size, hashes them back from disk and returns the torrent's bytes,
 * magnet link and hash. TestPeer::add parses those bytes again for its own session, to seed from a
 * folder that already holds the files or to download into one. A finished download can then be
 * checked by generating the same content again, with no need for the seeder's copy.
 */
#include "tests/core/torrent/swarm.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/extensions/ut_metadata.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/torrent/settings.hpp"

namespace kolv::test {

namespace fs = std::filesystem;

namespace {
// The engine under test is created once per process: before any test can start it, its DHT goes
// off and its upload limit away, so nothing leaves loopback and no test waits on the limit.
const bool kEngineForTests = [] {
  core::TorrentSettings s;
  s.dht = false;
  s.upload_limit = 0;
  core::set_torrent_settings(s);
  return true;
}();

std::string hex(const lt::sha1_hash& h) {
  std::ostringstream o;
  o << h;
  return o.str();
}
}  // namespace

std::string swarm_file_content(const std::string& path, std::uint64_t size) {
  std::string out(size, '\0');
  // The low bit is forced on because a zero state would stay zero through every shift and xor.
  // std::hash only promises equal results within one run, so compare content inside the same
  // process.
  std::uint64_t x = std::hash<std::string>{}(path) | 1;
  for (std::uint64_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

MadeTorrent make_torrent(const fs::path& dir, const std::string& name, const std::vector<SwarmFile>& files,
                         bool v1_only, int piece_size, const std::string& tracker) {
  (void)kEngineForTests;
  lt::file_storage fst;
  bool links = false;
  for (const auto& f : files) {
    // A single file stands at the torrent's root and `name` goes unused; with several, name "t"
    // and path "sub/o.txt" give "t/sub/o.txt".
    const std::string in_torrent = files.size() == 1 ? f.path : name + "/" + f.path;
    if (!f.link.empty()) {
      fst.add_file(in_torrent, 0, lt::file_storage::flag_symlink, 0, f.link);
      links = true;
      continue;
    }
    fs::path p = files.size() == 1 ? dir / f.path : dir / name / f.path;
    fs::create_directories(p.parent_path());
    {
      // The inner scope closes the stream, so the bytes are on disk before set_piece_hashes reads
      // them.
      std::ofstream out(p, std::ios::binary);
      const std::string content = swarm_file_content(f.path, f.size);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    fst.add_file(in_torrent, static_cast<std::int64_t>(f.size));
  }
  lt::create_flags_t flags = v1_only ? lt::create_torrent::v1_only : lt::create_flags_t{};
  if (links) flags |= lt::create_torrent::symlinks;
  lt::create_torrent ct(fst, piece_size, flags);
  if (!tracker.empty()) ct.add_tracker(tracker);
  // Finds each file by joining `dir` with its path in the torrent, so the layout written above
  // must match. It has to run before generate(), which needs the hashes.
  lt::set_piece_hashes(ct, dir.string());
  MadeTorrent t;
  lt::bencode(std::back_inserter(t.bytes), ct.generate());
  lt::torrent_info ti(lt::span<char const>(t.bytes.data(), static_cast<std::ptrdiff_t>(t.bytes.size())), lt::from_span);
  t.magnet = lt::make_magnet_uri(ti);
  t.info_hash = hex(ti.info_hashes().v1);
  t.root = dir;
  return t;
}

TestPeer::TestPeer(const std::string& ip, int upload_limit) : ip_(ip) {
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  // Port 0 lets the system pick a free port, which endpoint() reads back.
  pack.set_str(lt::settings_pack::listen_interfaces, ip + ":0");
  pack.set_int(lt::settings_pack::upload_rate_limit, upload_limit);
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  // Metadata exchange yes, peer exchange no: each test decides who meets whom.
  lt::session_params params(std::move(pack), {});
  session_ = std::make_unique<lt::session>(std::move(params));
  session_->add_extension(&lt::create_ut_metadata_plugin);
  // Local peers obey the limit too.
  lt::ip_filter classes;
  // Each peer class is one bit of the rule's value; this puts every IPv4 address in the global
  // class alone, the one upload_rate_limit acts on.
  classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                   1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
  session_->set_peer_class_filter(classes);
  // The session opens its socket on its own thread, so the port can read 0 at first. The wait
  // lasts at most 500 times 10 ms, about five seconds.
  for (int i = 0; i < 500 && session_->listen_port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TestPeer::~TestPeer() = default;

std::string TestPeer::endpoint() const { return ip_ + ":" + std::to_string(session_->listen_port()); }

lt::torrent_handle TestPeer::add(const MadeTorrent& t, const fs::path& save_path, bool seed) {
  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(lt::span<char const>(t.bytes.data(), static_cast<std::ptrdiff_t>(t.bytes.size())),
                                            lt::from_span);
  p.save_path = save_path.string();
  // Both flags are on by default; cleared, the torrent starts at once and the session's queue does
  // not pause it.
  p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  // Seed mode takes the files as complete and skips the full check at the start.
  if (seed) p.flags |= lt::torrent_flags::seed_mode;
  return session_->add_torrent(std::move(p));
}

}  // namespace kolv::test
