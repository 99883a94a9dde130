#pragma once
// What a download offers the storage of its torrent: its folder, open and checked, the identities
// of the files it made there, and (where inode numbers may not last) those files held open.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/sha1_hash.hpp>

#include "core/owned.hpp"
#include "core/torrent/write_seals.hpp"

namespace kolv::core::torrent_disk {

// The files of a torrent held by a descriptor each (O_PATH: no data is read or written through
// it) for as long as the torrent may write into them. On a file system that keeps neither an
// inode generation nor a birth time (exfat-fuse, ntfs-3g, bindfs) the number of an inode no
// descriptor holds is given out afresh once the kernel forgets it (memory pressure): a file closed
// by the disk access and opened again later would no longer be known as the file made. Held, the
// inode keeps its number. At most half of the process's descriptors go to this: past that, a file
// is still found and its identity read, but it is left unheld rather than the program left
// without descriptors for its network and record.
class Pins {
 public:
  Pins() = default;
  ~Pins();
  Pins(const Pins&) = delete;
  Pins& operator=(const Pins&) = delete;

  // Holds the regular file `rel` below `dir` (no link followed); its identity now, or none with
  // `err` set to the errno of the open that failed.
  std::optional<EntryId> hold(int dir, const std::string& rel, int& err);

 private:
  std::vector<UniqueFd> fds_;
};

// What a download hands over: its folder, open, and what it made there.
struct Grant {
  HeldFolder folder;
  std::string save_path;                // as the engine is given it
  std::vector<lt::sha1_hash> hashes;    // the info-hashes the session may name the torrent by
  std::map<int, EntryId> files;         // each file made, by index in the torrent
  std::string part_name;                // the part file, in the folder
  std::optional<EntryId> part_file;     // when the download made one
  Pins pins;                            // where inode numbers may not last: the files, held
  // The state each file made was left in by the storage's own writes.
  std::shared_ptr<WriteSeals> seals = std::make_shared<WriteSeals>();
};

// The newest grant offered for the torrent of this save path and info-hash; none when no download
// offers one (a list-only query, whose files are never written).
std::shared_ptr<const Grant> offered_for(const std::string& save_path, const lt::sha1_hash& hash);

}  // namespace kolv::core::torrent_disk
