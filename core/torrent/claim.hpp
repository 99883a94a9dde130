#pragma once
// What a torrent download owns in its download folder, by the download's record: its top entry
// (its one file, or the folder of a torrent with several), the chosen files and their sub-folders
// inside that folder, and the engine's part file there. Each is made exclusively at the first free
// name and recorded, tagged with the torrent's key, before the engine writes a byte; the engine is
// then told exactly where each chosen file is. A later run of the download (a resume, after a
// restart) and another download of the same torrent into the same folder use an entry only while
// what stands at its path is still the entry made; anything else there is someone else's, and the
// torrent takes the next free name instead. Nothing is ever found by a name in the folder: a torrent
// may bring files named like anything the program would use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "core/owned.hpp"

namespace kolv::core {

struct TorrentClaim {
  std::filesystem::path top;        // the top entry
  std::string entry;                // its name in the download folder
  bool folder = false;              // the top entry is a folder (a torrent with several files)
  std::string key;                  // the engine's key of the torrent (hex info-hash)
  std::filesystem::path save_path;  // where the engine writes: the top folder, or the download folder
  // Where each chosen file is, below save_path ("a/b.mkv"; for a single file the top entry's name).
  std::vector<std::pair<std::uint64_t, std::string>> paths;
  // What was made, as the engine's disk access checks it before each use: the top entry, each
  // chosen file by index (in the order of `paths`), and the part file when there is one.
  EntryId top_id;
  std::vector<std::pair<std::uint64_t, EntryId>> ids;
  std::optional<EntryId> part_id;
};

// Claims the download's entries for the torrent in the download's folder `dir`, held as checked
// (OwnedFiles::download_folder): the top entry `name`
// (a folder when `folder`), and in a folder every file of `chosen` at its path from `files` (the
// torrent's files, "a/b.mkv" inside the top entry), with the engine's part file when some file is
// not chosen. An entry the download (or another download of the torrent in this folder) recorded
// and that is still the one made is used again and recorded for this download too; anything else
// is made now at the first free name, empty. Fails with ErrorKind::FolderGone when an entry the
// download recorded there lies on a drive that is away: a resume never makes its entries again.
Result<TorrentClaim> claim_torrent_entry(OwnedFiles& owned, const HeldFolder& dir, const std::string& name,
                                         bool folder, const std::vector<char>& torrent_file,
                                         const std::vector<std::pair<std::uint64_t, std::string>>& files,
                                         const std::set<std::uint64_t>& chosen);

// A link of the torrent: where it stands below the top folder ("sub/up_link", the torrent's own
// names) and what it points at, relative to its own folder.
struct TorrentLinkEntry {
  std::uint64_t index = 0;
  std::string at;
  std::string target;
};

// Makes the torrent's links in its top folder, held open as `top` (the folder the engine wrote
// into, checked when the torrent was added): every folder and link is made or found through that
// descriptor, never through a link, and each made is the download's own by its record (pending
// first, made exclusively at the first free name, tagged with the torrent's key). A link or folder
// this download, or another download of the torrent there, recorded and that still stands is used
// again; a folder recorded that is something else now fails the download. The folders a link was
// made in are synced.
[[nodiscard]] Status make_torrent_links(OwnedFiles& owned, const TorrentClaim& claim, const HeldFolder& top,
                                        const std::vector<TorrentLinkEntry>& links);

// Gives each claimed file that is still empty its full length from `sizes` (by file index),
// unwritten, as the engine gives a file at its first write; says whether any of them holds data
// (has blocks on disk). libtorrent reads a torrent's files on disk by mapping them at the size they have, and a
// file of length 0 cannot be mapped: its check of a torrent's files failed "Invalid argument" on
// such a file beside one that holds data, and so could any read of it. A file that is no longer the
// entry made is left as it is.
[[nodiscard]] Result<bool> size_claimed_files(OwnedFiles& owned, const TorrentClaim& claim,
                                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sizes);

// Whether the claim's entries are still the ones made: the top entry and, in a folder, each chosen
// file. The engine writes into the file it opened, so a file put at one of these paths while the
// torrent ran (the user's own, moved there) holds none of the torrent's bytes, which went into the
// entry it replaced. "could not finish the torrent" over the path that is not the entry made; a
// later run of the download claims a new entry for it and fetches it again.
Status check_claimed_files(OwnedFiles& owned, const TorrentClaim& claim);

// Seals the claim's files as they are now, once the torrent is held back and its writes are done:
// on a file system that keeps neither an inode generation nor a birth time (where inode numbers
// may be given out afresh at the next mount) their size and modification time are what tell them,
// and the folders they lie in, when the download goes on. The next run unseals them before the
// engine writes again (size_claimed_files).
Status seal_claimed_files(OwnedFiles& owned, const TorrentClaim& claim);

// Lets go of the seals an earlier finish gave the claim's files, before the engine writes into
// them again.
void unseal_claimed_files(OwnedFiles& owned, const TorrentClaim& claim);

// A removed download lets go of what it recorded of a torrent. When no other download still records
// the torrent, it leaves the engine (seeding included). Its working entries (the part file) go, and
// with `delete_files` its results too: each only while it is still the entry made and no other
// download records it, folders only when empty. False when the record names no torrent.
// `left` receives the results the removal left, and why.
bool forget_torrent_download(OwnedFiles& owned, bool delete_files, std::vector<LeftEntry>* left = nullptr);

}  // namespace kolv::core
