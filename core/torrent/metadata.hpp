#pragma once
// Torrent links and metadata: which links are torrents, the display name of a magnet link, and the
// file list of a magnet link, a web .torrent or a local .torrent file, got by a list-only add.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "core/job.hpp"
#include "core/torrent/settings.hpp"

namespace kolv::core {

struct TorrentFile {
  std::uint64_t index = 0;  // position in the torrent's own list, padding files counted
  std::string name;         // path inside the torrent, parts joined with "\"
  std::uint64_t size = 0;
  bool operator==(const TorrentFile&) const = default;
};

// A file of the torrent that is a symbolic link.
struct TorrentLink {
  std::uint64_t index = 0;  // the link's own entry in `files`
  // What it points at inside the torrent's folder, made like the paths of `files` (parts joined
  // with "\"); none when it points at nothing of the torrent.
  std::optional<std::string> target;
  bool operator==(const TorrentLink&) const = default;
};

struct TorrentInfo {
  std::string name;  // sanitised; never empty
  std::uint64_t total_size = 0;
  std::vector<TorrentFile> files;  // padding files left out
  std::vector<TorrentLink> links;  // not sent to the page
};

// What fetch_torrent_info hands on to the download: the list, the seen peers, the .torrent bytes.
struct FetchedTorrent {
  TorrentInfo info;
  std::vector<SocketAddress> peers;
  std::vector<char> torrent_file;
};

// The largest .torrent body or file that is read.
inline constexpr std::uint64_t kMaxTorrentFileBytes = 10'000'000;

// A magnet link ("magnet:?"), an http(s) link whose path ends ".torrent", or the path of an existing
// local .torrent file. Blanks around the text and ASCII letter case do not matter.
bool is_torrent_url(std::string_view text);

// The first non-blank "dn=" of a magnet link, decoded and sanitised; none for anything else.
std::optional<std::string> magnet_display_name(std::string_view text);

// The torrent's file list (and peers and .torrent bytes) from a magnet link, a web link or a local
// path. The list must arrive within `limit` of the start of the list-only add; `remind` runs every
// `remind_every` meanwhile. A web .torrent fetch that receives nothing for `stall_limit` fails.
// Cancelled when the token fires.
Result<FetchedTorrent> fetch_torrent_info(const std::string& link, const EngineOptions& options,
                                          std::chrono::milliseconds limit, const CancellationToken& cancel,
                                          std::chrono::milliseconds remind_every = std::chrono::milliseconds(0),
                                          const std::function<void()>& remind = {},
                                          std::chrono::seconds stall_limit = TorrentTiming{}.web_stall_limit);

// {"name":..,"total_size":..,"files":[{"index":..,"name":..,"size":..}]}, compact.
std::string torrent_info_json(const TorrentInfo& info);

// The list of .torrent bytes as TorrentInfo (the name falls back to `fallback_name`, then "torrent").
Result<TorrentInfo> torrent_info_from_file(const std::vector<char>& torrent_file,
                                           const std::optional<std::string>& fallback_name);

}  // namespace kolv::core
