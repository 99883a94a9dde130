#pragma once
// Real libtorrent peers on loopback for the torrent tests: torrents made from generated files, and
// sessions that seed or leech them. Nothing here looks past 127.0.0.0/8: no DHT, local discovery,
// port mapping or peer exchange, and no trackers.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "core/torrent/engine.hpp"
#include "core/torrent/settings.hpp"

namespace kolv::test {

struct SwarmFile {
  SwarmFile(std::string p, std::uint64_t s) : path(std::move(p)), size(s) {}
  // A symbolic link to `target`, a path inside the torrent's folder as the torrent names it.
  static SwarmFile symlink(std::string p, std::string target) {
    SwarmFile f(std::move(p), 0);
    f.link = std::move(target);
    return f;
  }
  std::string path;  // inside the torrent's folder ("a/b.mkv"); for a single file its name
  std::uint64_t size = 0;
  std::string link;  // set for a link
};

struct MadeTorrent {
  std::vector<char> bytes;  // the .torrent file
  std::string magnet;       // with the display name
  std::string info_hash;    // v1 hash, hex
  std::filesystem::path root;  // the seeder's save path (files under root/name/...)
};

// Files and links of a torrent whose links point at a file, at a file in a folder above the link,
// at a folder, at a file whose name cleans, outside the torrent and at an absolute path.
inline std::vector<SwarmFile> files_with_links() {
  return {{"real.txt", 100},
          {"sub/o.txt", 50},
          {"a:b.txt", 10},
          SwarmFile::symlink("rel_link", "real.txt"),
          SwarmFile::symlink("sub/up_link", "real.txt"),
          SwarmFile::symlink("dir_link", "sub"),
          SwarmFile::symlink("ab_link", "a:b.txt"),
          SwarmFile::symlink("out_link", "../../etc/passwd"),
          SwarmFile::symlink("abs_link", "/etc/passwd")};
}

// Writes the files (generated content) under `dir` and makes a torrent of them: one file makes a
// single-file torrent named after it, several a folder `name`. Hybrid v1+v2 (with padding files
// between files) unless `v1_only`. `tracker`, when given, is the announce address (loopback only).
MadeTorrent make_torrent(const std::filesystem::path& dir, const std::string& name,
                         const std::vector<SwarmFile>& files, bool v1_only = false, int piece_size = 16 * 1024,
                         const std::string& tracker = "");

// A libtorrent session on one loopback address that accepts incoming peers.
class TestPeer {
 public:
  explicit TestPeer(const std::string& ip, int upload_limit = 0);
  ~TestPeer();
  // "127.0.0.2:34567"
  std::string endpoint() const;
  // Seeds the torrent from `save_path` (the files must be there) or, when `seed` is false, leeches it.
  lt::torrent_handle add(const MadeTorrent& t, const std::filesystem::path& save_path, bool seed);
  lt::session& session() { return *session_; }

 private:
  std::string ip_;
  std::unique_ptr<lt::session> session_;
};

// The generated content of a file of make_torrent (for comparing downloads).
std::string swarm_file_content(const std::string& path, std::uint64_t size);

// The whole file, or "" when it cannot be read.
std::string read_all(const std::filesystem::path& p);

// Whether the process's torrent engine holds a torrent of this info-hash (hex), metadata ones included.
// The engine's waits shrunk so a test's torrent moves on in milliseconds.
inline core::TorrentTiming quick() {
  using namespace std::chrono_literals;
  core::TorrentTiming t;
  t.monitor_tick = 50ms;
  t.seed_check = 50ms;
  t.no_peers_after = 200ms;
  t.job_list_limit = 30s;
  return t;
}

inline bool engine_holds(const std::string& hash) {
  auto e = core::start_torrent_engine();
  auto held = (*e)->held_torrents();
  return std::find(held.begin(), held.end(), hash) != held.end();
}

}  // namespace kolv::test
