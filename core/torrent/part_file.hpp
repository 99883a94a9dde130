#pragma once
// The part file of a torrent: the bytes of files not chosen that share a piece with chosen ones,
// in the engine's own layout (a header of the number of pieces, the piece size and each piece's
// slot, -1 for none, big-endian 32-bit, rounded up to 1 KiB; then a piece size for each slot). Only
// the part file its download made is opened, and only while its name leads to it.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/error_code.hpp>
#include <libtorrent/units.hpp>

#include "core/torrent/folder_grants.hpp"
#include "core/torrent/open_files.hpp"

namespace kolv::core::torrent_disk {

class PartFile {
 public:
  PartFile(std::string save_path, int pieces, int piece_size);

  // Whether it holds the piece.
  bool holds(lt::piece_index_t piece);

  // Opens the part file of the grant, when it has one, and reads which pieces it holds; whether
  // it holds any, or an error.
  lt::storage_error open(const Grant& g, bool& any);

  // `n` bytes at `in_piece` of `piece`, which belong to the file `f` (at `shown`). Bytes it does
  // not hold are zeros when `tolerant` (a hash), an error otherwise.
  lt::storage_error read(const Grant* g, lt::piece_index_t piece, int in_piece, char* dst, int n, bool tolerant,
                         lt::file_index_t f, const std::string& shown);

  // Writes `n` bytes at `in_piece` of `piece`, which belong to the file `f` (at `shown`).
  lt::storage_error write(const Grant* g, lt::piece_index_t piece, int in_piece, const char* src, int n,
                          lt::file_index_t f, const std::string& shown);

  // Closes it; the next use opens and checks it again.
  void release();

 private:
  std::string path(const Grant* g) const;
  bool open_locked(const Grant* g, lt::storage_error& err);
  void release_locked();
  lt::storage_error write_header(const Grant* g);
  std::int64_t slot_offset(int slot) const { return header_ + static_cast<std::int64_t>(slot) * piece_size_; }

  const std::string save_path_;
  const int pieces_;
  const int piece_size_;
  const std::int64_t header_;
  std::mutex m_;  // everything below
  std::shared_ptr<OpenFile> fd_;
  std::map<int, int> slot_of_;  // piece -> slot
  std::vector<int> free_slots_;
  int allocated_ = 0;
};

}  // namespace kolv::core::torrent_disk
