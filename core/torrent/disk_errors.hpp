#pragma once
// The errors of a torrent's disk access, as libtorrent's session takes them: each says what
// failed and names the file, and carries the index of that file (or of the part file).
#include <string>

#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/units.hpp>

namespace kolv::core::torrent_disk {

// How an error about the part file names it to the session.
inline constexpr lt::file_index_t kPartFile = lt::torrent_status::error_file_partfile;

// A failure of `op` on `file` whose message is `text`.
lt::storage_error failure(const std::string& text, lt::file_index_t file, lt::operation_t op);

// How many failure texts are kept for their codes now; a bounded number, whatever has failed.
std::size_t failure_texts_kept();

// The errors of an open that mean the entry at the name is not the one made: nothing there, a
// link on the way, something outside, another kind of entry.
bool not_the_entry(int err);

}  // namespace kolv::core::torrent_disk
