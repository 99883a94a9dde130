#pragma once
// The one BitTorrent engine of the process (libtorrent-rasterbar), created lazily from the torrent
// preferences, and the register of who owns each torrent in it. libtorrent itself stays behind
// this header: callers hand over .torrent bytes and get plain values back.
//
// Ownership, per info-hash: a list-only query holds a metadata torrent that downloads nothing and
// is shared by every concurrent query of the same hash; a job's add first retires such a torrent;
// a job's add waits while another job runs the same torrent (under another link, into another
// folder), and takes over one that only seeds or that an earlier job stopped and left held there;
// removal is done only by the current owner, so a seeding task never removes a torrent that a newer
// job has taken over. Every engine call runs on
// the caller's thread (never the window's); none holds the register's lock while it waits.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "core/job.hpp"
#include "core/torrent/settings.hpp"

namespace kolv::core {

// What a list-only add yields: the torrent as .torrent bytes and the peers met while resolving.
struct TorrentMetadata {
  std::vector<char> torrent_file;
  std::vector<SocketAddress> peers;
};

// One torrent's statistics, as the download branch reads them.
struct TorrentStats {
  std::optional<std::string> error;
  // The error is libtorrent's "v1 and v2 hashes do not describe the same data": a hybrid torrent
  // that got a piece's hashes while its pieces came found its v1 and v2 checks of a piece at odds.
  bool hashes_disagree = false;
  std::uint64_t uploaded = 0;        // payload bytes sent since the add, or since the takeover
  std::uint64_t received = 0;        // payload bytes received since the add, or since the takeover
  std::uint64_t total = 0;           // bytes of the pieces the selected files lie in
  bool finished = false;
  std::vector<std::int64_t> file_bytes;  // downloaded bytes by file index
  bool live = false;                     // running and connected to the swarm
  double download_rate = 0.0;            // bytes per second while live
  std::uint64_t peers = 0;               // live peers
};

// What a job adds.
struct TorrentAddRequest {
  std::vector<char> torrent_file;
  std::vector<std::uint64_t> files;  // the selected file indices; every other file is skipped
  std::filesystem::path save_path;
  // Where each file goes below save_path ("a/b.mkv"), so no extra root folder and no outside name
  // that cleaning changed ends up on disk as it came. Files not selected go nowhere.
  std::vector<std::pair<std::uint64_t, std::string>> file_paths;
  std::vector<SocketAddress> peers;
  std::optional<std::uint64_t> download_limit;  // bytes per second; none or 0 = unlimited
  // When given, only these pieces of the chosen files are fetched until open_pieces opens more, and
  // a torrent put in anew waits once its files are checked, connecting to no peer, until then.
  std::optional<std::vector<std::uint64_t>> open_pieces;
  // None of its files holds data yet: the engine starts with nothing instead of reading them all.
  bool nothing_on_disk = false;
  // Called once when the add has to wait for another job of the same torrent to end.
  std::function<void()> on_wait;
};

// Where a torrent's pieces lie: each piece's size, and whether it holds bytes of the chosen files.
struct TorrentPieceMap {
  std::vector<std::uint64_t> sizes;
  std::vector<bool> chosen;
};

// The pieces a torrent holds, read together with its payload count since the add.
struct TorrentPieceState {
  std::vector<bool> had;
  std::uint64_t received = 0;
};

// The piece map of .torrent bytes with the given files chosen; none when the bytes are no torrent.
std::optional<TorrentPieceMap> torrent_piece_map(const std::vector<char>& torrent_file,
                                                 const std::vector<std::uint64_t>& files);

// A claim on a torrent in the engine: only the newest claim of an info-hash may remove it.
struct TorrentTicket {
  std::string info_hash;  // hex
  std::uint64_t generation = 0;
  std::uint64_t added = 0;  // the add that put this torrent into the engine; a replaced one is gone
};

// What the session is told about uploads.
struct SessionUploadLimit {
  int limit = 0;                     // bytes per second the session holds all its sending to; 0 = none
  std::uint64_t payload_limit = 0;   // bytes per second the reads of payload are paced to; 0 = none
  bool ip_overhead_charged = false;  // estimated TCP/IP overhead counts against it
  bool local_peers_limited = false;  // peers on loopback and the local network are held too
};

class TorrentEngine {
 public:
  ~TorrentEngine();
  TorrentEngine(const TorrentEngine&) = delete;
  TorrentEngine& operator=(const TorrentEngine&) = delete;

  // A fresh engine with these preferences (the process shares one: start_torrent_engine).
  static Result<std::shared_ptr<TorrentEngine>> create(const TorrentSettings& settings);

  // Resolves a magnet link through its peers without downloading file data. `remind` runs every
  // `remind_every` while no answer has come. Fails at the deadline with "could not get the
  // torrent's file list in time - no peers found yet", with Cancelled when the token fires, or
  // with the engine's own message.
  Result<TorrentMetadata> resolve_magnet(const std::string& magnet, const std::vector<SocketAddress>& peers,
                                         std::chrono::steady_clock::time_point deadline,
                                         const CancellationToken& cancel,
                                         std::chrono::milliseconds remind_every = std::chrono::milliseconds(0),
                                         const std::function<void()>& remind = {});

  // Adds a job's torrent with only the selected files wanted. "could not start the torrent" over
  // the engine's message when the add fails. While another job runs the same torrent this waits
  // until that job has ended (Cancelled when the token fires meanwhile); a torrent that only seeds,
  // or is held, is taken over when it writes into the same folder with the same files (and checks
  // them on disk again), else replaced. A v2 or hybrid torrent added without its piece layers gets
  // those an earlier torrent of it in this engine learned.
  Result<TorrentTicket> add(const TorrentAddRequest& request, const CancellationToken& cancel);

  // The statistics of the ticket's torrent; none once it is gone from the engine.
  std::optional<TorrentStats> stats(const TorrentTicket& ticket);

  // Waits until the engine has written every block it holds of the torrent to its files and has
  // closed them. A piece counts as done once its hash checks, which may be before its blocks are
  // written. Cancelled when the token fires; an error once the torrent is gone from the engine.
  Status flush(const TorrentTicket& ticket, const CancellationToken& cancel);

  // Whether the ticket is still the newest claim on its torrent.
  bool owns(const TorrentTicket& ticket);

  // Which pieces the torrent holds, checked, and its payload count at that moment (each piece it
  // holds counted in it); none while its files are being checked or once it is gone.
  std::optional<TorrentPieceState> had_pieces(const TorrentTicket& ticket);

  // Lets the torrent fetch these pieces too, when the ticket is still its newest claim.
  bool open_pieces(const TorrentTicket& ticket, const std::vector<std::uint64_t>& pieces);

  // A torrent that waits once its files are checked (see TorrentAddRequest::open_pieces) goes on,
  // when the ticket is still its newest claim.
  bool go_on(const TorrentTicket& ticket);

  // Checks the torrent's pieces on disk again, when the ticket is still its newest claim: what
  // fails is fetched again, from the peers it is connected to and `peers`. From the moment this
  // returns its statistics no longer say finished.
  bool recheck(const TorrentTicket& ticket, const std::vector<SocketAddress>& peers);

  // Removes the torrent, keeping its files, when the ticket is still its newest claim.
  bool remove(const TorrentTicket& ticket);

  // Stops the torrent and keeps it in the engine, when the ticket is still its newest claim: its job
  // stopped (paused, or its allowance spent). The next job of the torrent into the same folder with
  // the same files takes it over and goes on with what it knows (a hybrid torrent's hashes, which it
  // cannot get back from its info dictionary alone); one into another folder or with other files,
  // or a removal of the download, takes it out.
  bool hold(const TorrentTicket& ticket);

  // Takes the torrent of this info-hash (hex) that writes into `save_path` out of the engine when
  // no job runs it (it only seeds), and waits until the session has let it go, also when a job's
  // removal of it is still under way. False, leaving it, while a job runs it there.
  bool retire(const std::string& info_hash, const std::filesystem::path& save_path);

  // The ticket's job is done with its torrent, which stays in the engine to seed: a later job may
  // take it over. False when the ticket is no longer the newest claim.
  bool release(const TorrentTicket& ticket);

  // Ends the engine's threads, waiting for them; later calls find nothing. The program itself ends
  // without it (by design it skips every clean-up); a normal exit() runs it, so the engine's
  // threads are gone before the process's static objects are destroyed.
  void close();

  // What the session is told about uploads. The user's limit is a limit on payload: the session
  // itself gets none, so its requests and other messages go out at once, and the reads of payload
  // are paced to the limit.
  SessionUploadLimit upload_limit();

  // Whether the engine is set to take part in the DHT.
  bool dht_enabled();

  // The info-hashes the engine holds now, metadata torrents included (hex).
  std::vector<std::string> held_torrents();

 private:
  struct Impl;
  explicit TorrentEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The hidden file in a torrent's folder where the engine keeps the pieces its chosen files share
// with files not chosen (".<hash>.parts"); none for bytes that are no torrent.
std::optional<std::string> torrent_part_file_name(const std::vector<char>& torrent_file);

// The engine's key of the torrent (its hex info-hash, as TorrentTicket::info_hash); none for bytes
// that are no torrent.
std::optional<std::string> torrent_engine_key(const std::vector<char>& torrent_file);

// The process-wide engine: created once, on first use, from get_torrent_settings(). A failed start
// ("could not start the torrent engine") is not kept: the next call tries again.
Result<std::shared_ptr<TorrentEngine>> start_torrent_engine();

// The process-wide engine when it has been started; none otherwise (nothing is started).
std::shared_ptr<TorrentEngine> running_torrent_engine();

}  // namespace kolv::core
