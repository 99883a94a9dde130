/*
 * Stores pieces in numbered slots behind a header that maps each piece to its slot. Reads and
 * writes both go through `open_locked`, which opens the file on first use, loads the map from the
 * header and on later uses checks that the name still leads to the same file. A write to a piece
 * without a slot takes one and rewrites the header before any data. The public calls take the
 * mutex; the private helpers expect it held, since they share the descriptor, the map and the free
 * slots.
 */
#include "core/torrent/part_file.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

#include "core/torrent/disk_errors.hpp"

namespace kolv::core::torrent_disk {

namespace {

std::uint32_t read_u32(const char* p) {
  // Through unsigned char, a byte such as 0xFF stays 255 instead of being sign-extended into the
  // higher bits.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

void write_u32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

}  // namespace

// The header size is 8 bytes plus 4 per piece, rounded up to a multiple of 1024: 1000 pieces need
// 4008 bytes and get 4096.
PartFile::PartFile(std::string save_path, int pieces, int piece_size)
    : save_path_(std::move(save_path)),
      pieces_(pieces),
      piece_size_(piece_size),
      header_((static_cast<std::int64_t>(pieces) * 4 + 8 + 1023) / 1024 * 1024) {}

std::string PartFile::path(const Grant* g) const {
  return (std::filesystem::path(save_path_) / (g ? g->part_name : "")).string();
}

bool PartFile::holds(lt::piece_index_t piece) {
  std::lock_guard lock(m_);
  return slot_of_.count(static_cast<int>(piece)) > 0;
}

lt::storage_error PartFile::open(const Grant& g, bool& any) {
  std::lock_guard lock(m_);
  lt::storage_error err;
  any = false;
  if (!g.part_file) return err;
  if (!open_locked(&g, err)) return err;
  any = !slot_of_.empty();
  return err;
}

void PartFile::release() {
  std::lock_guard lock(m_);
  release_locked();
}

// The map outlives the descriptor, so `holds` keeps answering from it until the next open rebuilds
// it.
void PartFile::release_locked() { fd_.reset(); }

// Opens the part file made and reads which pieces it holds.
bool PartFile::open_locked(const Grant* g, lt::storage_error& err) {
  // A file already open is used only while its name still leads to it. Otherwise it is closed and
  // this call fails; the next call starts from a fresh open.
  if (fd_) {
    if (g && still_at_name(g->folder.fd(), *fd_, g->part_name)) return true;
    release_locked();
    err = replaced(path(g), kPartFile);
    return false;
  }
  if (!g || !g->part_file) {
    err = failure(fmt::format("could not write {}: this download did not make it", path(g)), kPartFile,
                  lt::operation_t::partfile_write);
    return false;
  }
  auto opened = std::make_shared<OpenFile>();
  if (!open_made(g->folder.fd(), g->part_name, *g->part_file, true, *opened, err, kPartFile, path(g))) return false;
  fd_ = std::move(opened);
  // Cleared before the header is read, so that a header that is turned down below leaves an empty
  // map and new pieces start at slot 0.
  slot_of_.clear();
  free_slots_.clear();
  allocated_ = 0;
  std::vector<char> header(static_cast<std::size_t>(header_));
  const std::int64_t got = read_at(fd_->fd.get(), header.data(), header_, 0);
  if (got < 0) {
    err = failure(fmt::format("could not read {}: {}", path(g), os_error_text(errno)), kPartFile,
                  lt::operation_t::partfile_read);
    release_locked();
    return false;
  }
  // A header cut short, or of another layout, holds nothing: the pieces are fetched again.
  if (got < header_ || read_u32(header.data()) != static_cast<std::uint32_t>(pieces_) ||
      read_u32(header.data() + 4) != static_cast<std::uint32_t>(piece_size_))
    return true;
  std::vector<bool> used(static_cast<std::size_t>(pieces_), false);
  for (int p = 0; p < pieces_; ++p) {
    // A piece without a slot is stored as 0xFFFFFFFF, which turns back into -1 here and is
    // skipped. Of two pieces that name the same slot, the lower one keeps it.
    const auto slot = static_cast<std::int32_t>(read_u32(header.data() + 8 + 4 * static_cast<std::size_t>(p)));
    if (slot < 0 || slot >= pieces_ || used[static_cast<std::size_t>(slot)]) continue;
    used[static_cast<std::size_t>(slot)] = true;
    slot_of_[p] = slot;
    allocated_ = std::max(allocated_, slot + 1);
  }
  // Slots below the highest used one that no piece names can be given out again: with slots 0 and
  // 3 in use, 1 and 2 become free.
  for (int s = 0; s < allocated_; ++s)
    if (!used[static_cast<std::size_t>(s)]) free_slots_.push_back(s);
  return true;
}

lt::storage_error PartFile::write_header(const Grant* g) {
  std::vector<char> header(static_cast<std::size_t>(header_), 0);
  write_u32(header.data(), static_cast<std::uint32_t>(pieces_));
  write_u32(header.data() + 4, static_cast<std::uint32_t>(piece_size_));
  for (int p = 0; p < pieces_; ++p) {
    const auto it = slot_of_.find(p);
    write_u32(header.data() + 8 + 4 * static_cast<std::size_t>(p),
              static_cast<std::uint32_t>(it == slot_of_.end() ? -1 : it->second));
  }
  if (!write_at(fd_->fd.get(), header.data(), header_, 0))
    return failure(fmt::format("could not write {}: {}", path(g), os_error_text(errno)), kPartFile,
                   lt::operation_t::partfile_write);
  return {};
}

lt::storage_error PartFile::read(const Grant* g, lt::piece_index_t piece, int in_piece, char* dst, int n,
                                 bool tolerant, lt::file_index_t f, const std::string& shown) {
  std::lock_guard lock(m_);
  lt::storage_error err;
  // The end iterator covers two cases: no part file or no slot, where `err` stays clear, and a
  // failed open, where `err` is set. The next line has to tell them apart before the lookup result
  // is used.
  const auto it = g && g->part_file && open_locked(g, err) ? slot_of_.find(static_cast<int>(piece)) : slot_of_.end();
  if (err) return err;
  if (it == slot_of_.end()) {
    if (!tolerant)
      return failure(fmt::format("could not read {}: this download does not hold it", shown), f,
                     lt::operation_t::partfile_read);
    std::memset(dst, 0, static_cast<std::size_t>(n));
    return {};
  }
  // With a 4096-byte header and 16384-byte pieces, slot 2 starts at 36864. `in_piece` + `n` must
  // stay within the piece size, as the next slot follows directly.
  const std::int64_t got = read_at(fd_->fd.get(), dst, n, slot_offset(it->second) + in_piece);
  if (got < 0)
    return failure(fmt::format("could not read {}: {}", path(g), os_error_text(errno)), kPartFile,
                   lt::operation_t::partfile_read);
  // A slot can be given out before all of it is written, so the file may end inside it; the rest
  // reads as zeros.
  std::memset(dst + got, 0, static_cast<std::size_t>(n - got));
  return {};
}

lt::storage_error PartFile::write(const Grant* g, lt::piece_index_t piece, int in_piece, const char* src, int n,
                                  lt::file_index_t f, const std::string& shown) {
  std::lock_guard lock(m_);
  lt::storage_error err;
  if (!g || !g->part_file)
    return failure(fmt::format("could not write {}: this download did not make it", shown), f,
                   lt::operation_t::file_write);
  if (!open_locked(g, err)) return err;
  const int p = static_cast<int>(piece);
  auto it = slot_of_.find(p);
  if (it == slot_of_.end()) {
    // Freed slots go first, the last in the list before the others; only when there are none does
    // the file grow by a slot.
    int slot = allocated_;
    if (!free_slots_.empty()) {
      slot = free_slots_.back();
      free_slots_.pop_back();
    } else {
      ++allocated_;
    }
    it = slot_of_.emplace(p, slot).first;
    // The slot is in the header before it holds a byte: a run killed later finds the piece.
    if (auto e = write_header(g)) return e;
  }
  if (!write_at(fd_->fd.get(), src, n, slot_offset(it->second) + in_piece))
    return failure(fmt::format("could not write {}: {}", path(g), os_error_text(errno)), kPartFile,
                   lt::operation_t::partfile_write);
  return {};
}

}  // namespace kolv::core::torrent_disk
