#pragma once
// Which entry of a download folder a torrent download owns. A torrent's top entry (its one file,
// or the folder of a torrent with several) is claimed before the engine writes anything: a free
// name is made on disk at once, so no other download can take it meanwhile, and the claim is kept
// beside it in a hidden file ".<hash>.kolvtorrent" with the links that use it and the paths of
// the torrent's files. A later run of the download (a resume, after a restart) writes where the
// claim says; anything standing at the name without a claim is someone else's, and the torrent
// takes the next free name "stem (n).ext" instead. Removal finds the claim from the link, so it
// knows the download's files without this run having added the torrent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "core/torrent/metadata.hpp"

namespace kolv::core {

struct TorrentClaim {
  std::string entry;    // name of the top entry in the download folder
  bool folder = false;  // the entry is a folder (a torrent with several files)
  std::string key;      // the engine's key of the torrent (hex info-hash)
  std::vector<std::string> links;
  // Each file of the torrent by index, as a path below the download folder ("Album/a/b.mkv").
  std::vector<std::pair<std::uint64_t, std::string>> files;
  std::string part_file;  // the engine's part file, below the download folder
};

// Claims the top entry for the torrent in `dir` (which must exist): the one its claim names when
// that is still there as the same kind of entry (or gone, and made again), else `name` or the first
// free numbered form of it, made empty now. `files` are the torrent's file paths inside its top
// entry ("a/b.mkv"; for a single file its name, which the entry replaces). The link joins the
// claim's links.
Result<TorrentClaim> claim_torrent_entry(const std::filesystem::path& dir, const std::string& name,
                                         bool folder, const std::vector<char>& torrent_file,
                                         const std::vector<std::pair<std::uint64_t, std::string>>& files,
                                         const std::string& link);

// A removed download of `link` in `dir` lets go of its claim. When no other link still uses the
// claim, the torrent leaves the engine (seeding included) and, with `delete_files`, the download's
// files go: the chosen ones (`files`; none or empty for all), the part file, then the folders left
// empty. Anything else in the folder stays. False when no claim of the link is in `dir`.
bool forget_torrent_download(const std::filesystem::path& dir, const std::string& link,
                             const std::optional<std::vector<std::uint64_t>>& files, bool delete_files);

}  // namespace kolv::core
