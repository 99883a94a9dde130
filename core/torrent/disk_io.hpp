#pragma once
// The torrent session's disk access. Every file of a torrent is opened relative to the folder the
// download holds open, never through a link (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS,
// O_NOFOLLOW), only when it is a regular file and only when it is the very entry the download made
// and recorded (device, inode, birth time, generation). Each use of an open file checks first that
// its name still leads to it. A file that is anything else now (a link, another file moved to its
// name, nothing) fails its torrent with an error that names it, and nothing is read from or written
// to what stands there. Nothing is ever created, moved, renamed or deleted here: a download's
// entries are made by its claim and removed by its removal. The bytes of files not chosen that
// share a piece with chosen ones go into the part file the claim made, in the engine's part file
// layout. Internal to the engine: it speaks libtorrent.
//
// The hand-over: a download holds a TorrentFolderHold from before it adds the torrent to the
// engine until its run ends. The engine's storage for the torrent, made when the add reaches the
// session, takes the newest hold whose save path and info-hash are the torrent's, and keeps what it
// took while the torrent runs (seeding included). A torrent stopped in the session (paused, held
// for its download's next run) lets go of its files and its folder, so its drive can be unmounted
// meanwhile, and takes the newest hold again when it runs again. A storage that finds no hold (a
// list-only query, whose files are never written) may open nothing.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/fwd.hpp>
#include <libtorrent/io_context.hpp>

#include "common/error.hpp"
#include "core/owned.hpp"
#include "core/torrent/claim.hpp"
#include "core/torrent/write_seals.hpp"

namespace kolv::core {

// A download's folder, open and checked, offered to the storage of its torrent while this lives.
class TorrentFolderHold {
 public:
  // `files`: the files made, by index, with their paths below `folder`; `seals`: what the storage
  // knows of its own writes into them.
  TorrentFolderHold(std::uint64_t id, HeldFolder folder, HeldFolder parent,
                    std::vector<std::pair<int, std::string>> files, std::shared_ptr<WriteSeals> seals)
      : id_(id),
        folder_(std::move(folder)),
        parent_(std::move(parent)),
        files_(std::move(files)),
        seals_(std::move(seals)) {}
  ~TorrentFolderHold();
  TorrentFolderHold(const TorrentFolderHold&) = delete;
  TorrentFolderHold& operator=(const TorrentFolderHold&) = delete;

  // The folder the engine writes into, as it was checked; and the folder that holds it.
  const HeldFolder& folder() const { return folder_; }
  const HeldFolder& parent() const { return parent_; }

  // The files made that someone else has written into since the engine last wrote them (or since
  // this hold was made, or since take_as_left): a copy over a file keeps the file but changes its
  // size or times. Their paths.
  std::vector<std::filesystem::path> written_by_others() const;

  // Takes the files as they are now as what the engine left, before their pieces are checked again.
  void take_as_left() const;

 private:
  std::uint64_t id_;
  HeldFolder folder_;
  HeldFolder parent_;
  std::vector<std::pair<int, std::string>> files_;
  std::shared_ptr<WriteSeals> seals_;
};

// Opens the folder the claimed torrent (`torrent_file`) writes into and offers it, with the
// identities of the claimed files and part file, to its storage. The top folder of a torrent with
// several files must still be the folder made (a link there is refused); the download folder of a
// single file is opened as the user named it, and the file made must be in it. On a file system
// whose inode numbers may not last (neither an inode generation nor a birth time), each file made
// and the part file are held by a descriptor as well, from here for as long as the torrent runs,
// and must be the entries the claim found.
[[nodiscard]] Result<std::unique_ptr<TorrentFolderHold>> hold_torrent_folder(const TorrentClaim& claim,
                                                                           const std::vector<char>& torrent_file);

// Opens `rel` below the open folder `dir` without following any link on the way and without ever
// leaving the folder; a FIFO or device there never blocks the open. The descriptor, or -1 with errno.
int open_beneath(int dir, const std::string& rel, int flags);

// The session's disk I/O (its disk_io_constructor).
std::unique_ptr<lt::disk_interface> make_torrent_disk_io(lt::io_context& ioc, const lt::settings_interface& settings,
                                                         lt::counters& counters);

}  // namespace kolv::core
