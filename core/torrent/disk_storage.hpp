#pragma once
// One torrent's storage: its files, each opened below the folder its download holds and only
// while it is the entry made, and its part file. Its writes and its reads and hashes run on two
// threads at once (see disk_queue.cpp for their order); the open files and the part file are
// shared under locks, and the list of open files is also read by the network thread (get_status),
// never waiting on a call to the disk.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/bitfield.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/storage_defs.hpp>

#include "core/torrent/folder_grants.hpp"
#include "core/torrent/open_files.hpp"
#include "core/torrent/part_file.hpp"

namespace kolv::core::torrent_disk {

class Storage {
 public:
  Storage(const lt::storage_params& p, const std::shared_ptr<void>& owner);

  // The torrent, held by every job while it runs: its layout (files_) lives as long as it does.
  std::shared_ptr<void> owner() const { return owner_.lock(); }
  const std::string& save_path() const { return save_path_; }

  // Reads `len` bytes at `offset` of `piece`. Bytes not on disk yet are zeros when `tolerant` (a
  // hash), an error otherwise (a peer's request).
  lt::storage_error read(lt::piece_index_t piece, int offset, char* out, int len, bool tolerant);
  lt::storage_error write(lt::piece_index_t piece, int offset, const char* data, int len);

  // The piece's SHA-1 (when `v1`) and the SHA-256 of each of its 16 KiB blocks (into `v2`, when
  // given), the way the session checks them: bytes not on disk yet count as zeros.
  lt::storage_error hash(lt::piece_index_t piece, lt::span<lt::sha256_hash> v2, bool v1, lt::sha1_hash& out,
                         std::vector<char>& buf);
  lt::storage_error hash_block(lt::piece_index_t piece, int offset, lt::sha256_hash& out, std::vector<char>& buf);

  // What the session may take from disk at the add: every file made must still be the entry made
  // (one longer than the torrent's file is cut back: the bytes past its end are not the
  // torrent's). With resume data, the pieces it names must be there in full; without, a check of
  // every piece follows as soon as any file holds data.
  lt::status_t check(const lt::typed_bitfield<lt::piece_index_t>& have, bool all, lt::storage_error& err);

  // Closes every file; the next use opens and checks it again.
  void release();

  // The torrent stopped (paused, or its job's allowance spent) and stays in the session: it holds
  // nothing of its drive meanwhile, so the drive can be unmounted. Its files are closed and its
  // folder let go; when it runs again it works through the folder its download's next run opened
  // and checked.
  void stop();

  std::vector<lt::open_file_state> open_files() const;

 private:
  bool made(lt::file_index_t f) const;
  std::shared_ptr<const Grant> grant() const;
  std::shared_ptr<const Grant> take_grant();
  std::string full(lt::file_index_t f) const;
  lt::storage_error os_failure(const char* verb, lt::file_index_t f, lt::operation_t op) const;
  std::shared_ptr<OpenFile> file(lt::file_index_t f, bool write, lt::storage_error& err);

  const lt::file_storage& files_;
  std::weak_ptr<void> owner_;
  mutable std::mutex grant_m_;
  std::shared_ptr<const Grant> grant_;  // under grant_m_
  std::string save_path_;
  lt::sha1_hash hash_;  // the session's name of the torrent, as holds are offered for it
  std::vector<std::string> paths_;  // each file's path below save_path_
  mutable std::mutex open_m_;
  std::map<int, std::shared_ptr<OpenFile>> open_;  // under open_m_
  PartFile part_;
};

}  // namespace kolv::core::torrent_disk
