#pragma once
// A torrent's files as its disk access opens them: each only below the folder held, never through
// a link, only when it is the very entry its download made, and checked once per job that its name
// still leads to it. The reads and writes that move whole ranges.
#include <atomic>
#include <cstdint>
#include <string>

#include <libtorrent/error_code.hpp>
#include <libtorrent/time.hpp>
#include <libtorrent/units.hpp>

#include "core/owned.hpp"

namespace kolv::core::torrent_disk {

// A file of the torrent, open, with the inode it is. Shared: a job keeps the file it uses open
// while another drops it from the open files.
struct OpenFile {
  UniqueFd fd;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool writable = false;
  lt::time_point last_use;
  std::atomic<std::uint64_t> checked{0};  // the last job that found its name still leading to it
};

// The disk thread that calls this runs a new job: the names of the files it uses are checked again.
void begin_job();

// Opens the entry made at `rel` below the folder `dir` (read and write, or read only where only
// that is allowed and `write` is false) and checks that it is still the entry `id`. False with
// `err` naming `shown` (file `f`) otherwise.
bool open_made(int dir, const std::string& rel, const EntryId& id, bool write, OpenFile& out, lt::storage_error& err,
               lt::file_index_t f, const std::string& shown);

// Whether `rel` below `dir` still leads to the open file (checked once per job).
bool still_at_name(int dir, OpenFile& f, const std::string& rel);

// The file at `path` (file `f`) is no longer the entry the download made.
lt::storage_error replaced(const std::string& path, lt::file_index_t f);

// pread until done, again after a signal; the bytes read (short only at the file's end), or -1
// with errno.
std::int64_t read_at(int fd, char* buf, std::int64_t len, std::int64_t at);

// pwrite until done, again after a signal; false with errno.
bool write_at(int fd, const char* buf, std::int64_t len, std::int64_t at);

}  // namespace kolv::core::torrent_disk
