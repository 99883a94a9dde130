#include "core/torrent/disk_storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/core.h>
#include <libtorrent/hasher.hpp>

#include "core/owned_hooks.hpp"
#include "core/torrent/disk_errors.hpp"

namespace kolv::core::torrent_disk {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kOpenFilesPerTorrent = 16;

}  // namespace

Storage::Storage(const lt::storage_params& p, const std::shared_ptr<void>& owner)
    : files_(p.files),
      owner_(owner),
      save_path_(p.path),
      hash_(p.info_hash),
      part_(p.path, p.files.num_pieces(), p.files.piece_length()) {
  take_grant();
  // The paths the torrent was added with, which the session may keep apart from its layout.
  const lt::file_storage& named = p.mapped_files ? *p.mapped_files : p.files;
  paths_.reserve(static_cast<std::size_t>(named.num_files()));
  for (const auto i : named.file_range()) paths_.push_back(named.file_path(i));
}

lt::storage_error Storage::read(lt::piece_index_t piece, int offset, char* out, int len, bool tolerant) {
  if (len <= 0) return {};
  const auto g = take_grant();
  int done = 0;
  for (const auto& s : files_.map_block(piece, offset, len)) {
    char* dst = out + done;
    const auto n = static_cast<int>(s.size);
    const int in_piece = offset + done;
    done += n;
    if (files_.pad_file_at(s.file_index)) {
      std::memset(dst, 0, static_cast<std::size_t>(n));
      continue;
    }
    if (!made(s.file_index)) {
      if (auto err = part_.read(grant().get(), piece, in_piece, dst, n, tolerant, s.file_index, full(s.file_index)))
        return err;
      continue;
    }
    lt::storage_error err;
    const auto f = file(s.file_index, false, err);
    if (!f) return err;
    const std::int64_t got = read_at(f->fd.get(), dst, n, s.offset);
    if (got < 0) return os_failure("read", s.file_index, lt::operation_t::file_read);
    if (got < n) {
      // Cut short since it was written: a check reads the rest as missing, a peer gets nothing.
      if (!tolerant)
        return failure(fmt::format("could not read {}: it is shorter than the torrent's data", full(s.file_index)),
                       s.file_index, lt::operation_t::file_read);
      std::memset(dst + got, 0, static_cast<std::size_t>(n - got));
    }
    // A peer is sent only what the engine itself wrote: a file someone else wrote into since (a
    // copy over it keeps the file) is served no more, as one replaced is.
    if (!tolerant && g && !g->seals->as_left(static_cast<int>(s.file_index), f->fd.get()))
      return replaced(full(s.file_index), s.file_index);
  }
  if (done < len) std::memset(out + done, 0, static_cast<std::size_t>(len - done));
  return {};
}

lt::storage_error Storage::write(lt::piece_index_t piece, int offset, const char* data, int len) {
  const auto g = take_grant();
  int done = 0;
  for (const auto& s : files_.map_block(piece, offset, len)) {
    const char* src = data + done;
    const auto n = static_cast<int>(s.size);
    const int in_piece = offset + done;
    done += n;
    if (files_.pad_file_at(s.file_index)) continue;
    if (!made(s.file_index)) {
      if (auto err = part_.write(grant().get(), piece, in_piece, src, n, s.file_index, full(s.file_index)))
        return err;
      continue;
    }
    lt::storage_error err;
    const auto f = file(s.file_index, true, err);
    if (!f) return err;
    const int fd = f->fd.get();
    if (!g->seals->write(static_cast<int>(s.file_index), fd, [&] { return write_at(fd, src, n, s.offset); }))
      return os_failure("write", s.file_index, lt::operation_t::file_write);
  }
  return {};
}

lt::storage_error Storage::hash(lt::piece_index_t piece, lt::span<lt::sha256_hash> v2, bool v1, lt::sha1_hash& out,
                       std::vector<char>& buf) {
  const int size1 = v1 ? files_.piece_size(piece) : 0;
  const int size2 = v2.empty() ? 0 : files_.piece_size2(piece);
  const int len = std::max(size1, size2);
  buf.resize(static_cast<std::size_t>(len));
  if (auto err = read(piece, 0, buf.data(), len, true)) return err;
  if (v1) out = lt::hasher(buf.data(), size1).final();
  std::ptrdiff_t block = 0;
  for (int at = 0; at < size2 && block < v2.size(); at += lt::default_block_size, ++block)
    v2[block] = lt::hasher256(buf.data() + at, std::min(lt::default_block_size, size2 - at)).final();
  return {};
}

lt::storage_error Storage::hash_block(lt::piece_index_t piece, int offset, lt::sha256_hash& out, std::vector<char>& buf) {
  const int len = std::max(0, std::min(lt::default_block_size, files_.piece_size2(piece) - offset));
  buf.resize(static_cast<std::size_t>(len));
  if (auto err = read(piece, offset, buf.data(), len, true)) return err;
  out = lt::hasher256(buf.data(), len).final();
  return {};
}

lt::status_t Storage::check(const lt::typed_bitfield<lt::piece_index_t>& have, bool all, lt::storage_error& err) {
  const auto g = take_grant();
  if (!g) return lt::status_t::no_error;
  std::vector<std::int64_t> sizes(static_cast<std::size_t>(files_.num_files()), -1);
  bool any = false;
  for (const auto& [index, id] : g->files) {
    const lt::file_index_t f(index);
    if (index < 0 || index >= files_.num_files() || files_.pad_file_at(f)) continue;
    const auto h = file(f, true, err);
    if (!h) return lt::status_t::fatal_disk_error;
    struct stat st {};
    if (::fstat(h->fd.get(), &st) != 0) {
      err = os_failure("read", f, lt::operation_t::file_stat);
      return lt::status_t::fatal_disk_error;
    }
    std::int64_t size = st.st_size;
    if (size > files_.file_size(f)) {
      const int fd = h->fd.get();
      const off_t to = files_.file_size(f);
      if (!g->seals->write(index, fd, [&] { return ::ftruncate(fd, to) == 0; })) {
        err = os_failure("write", f, lt::operation_t::file_truncate);
        return lt::status_t::fatal_disk_error;
      }
      size = files_.file_size(f);
    }
    sizes[static_cast<std::size_t>(index)] = size;
    any = any || size > 0;
  }
  if (g->part_file) {
    bool held = false;
    if ((err = part_.open(*g, held))) return lt::status_t::fatal_disk_error;
    any = any || held;
  }
  if (have.empty() && !all) return any ? lt::status_t::need_full_check : lt::status_t::no_error;
  for (const auto p : files_.piece_range()) {
    if (!all && (static_cast<int>(p) >= have.size() || !have.get_bit(p))) continue;
    for (const auto& s : files_.map_block(p, 0, files_.piece_size(p))) {
      if (files_.pad_file_at(s.file_index)) continue;
      const bool there = made(s.file_index)
                             ? sizes[static_cast<std::size_t>(static_cast<int>(s.file_index))] >= s.offset + s.size
                             : part_.holds(p);
      if (!there) return lt::status_t::need_full_check;
    }
  }
  return lt::status_t::no_error;
}

void Storage::release() {
  {
    std::lock_guard lock(open_m_);
    open_.clear();
  }
  part_.release();
}

void Storage::stop() {
  release();
  std::lock_guard lock(grant_m_);
  grant_.reset();
}

std::vector<lt::open_file_state> Storage::open_files() const {
  std::lock_guard lock(open_m_);
  std::vector<lt::open_file_state> out;
  for (const auto& [index, f] : open_)
    out.push_back({lt::file_index_t(index),
                   f->writable ? lt::file_open_mode::read_write : lt::file_open_mode::read_only, f->last_use});
  return out;
}

bool Storage::made(lt::file_index_t f) const {
  const auto g = grant();
  return g && g->files.count(static_cast<int>(f)) > 0;
}

// The folder held for the torrent now. A job of the whole torrent may let it go (stop) and any
// job may take a new one while another thread reads it: it is only ever read under its lock.
std::shared_ptr<const Grant> Storage::grant() const {
  std::lock_guard lock(grant_m_);
  return grant_;
}

// The folder held for the torrent: the one it has, else the newest one offered now (none for a
// list-only query). Each job takes it before anything else; only a job of the whole torrent
// (stop), which runs alone, lets it go.
std::shared_ptr<const Grant> Storage::take_grant() {
  std::lock_guard lock(grant_m_);
  if (!grant_) grant_ = offered_for(save_path_, hash_);
  return grant_;
}

std::string Storage::full(lt::file_index_t f) const {
  const auto i = static_cast<std::size_t>(static_cast<int>(f));
  return (fs::path(save_path_) / (i < paths_.size() ? paths_[i] : std::string())).string();
}

lt::storage_error Storage::os_failure(const char* verb, lt::file_index_t f, lt::operation_t op) const {
  return failure(fmt::format("could not {} {}: {}", verb, full(f), os_error_text(errno)), f, op);
}

// The open file of index `f` when it is the entry made; null with `err` set otherwise. The list
// of open files is read by the network thread (get_status): its lock is never held across a
// call to the disk, which a slow drive may keep waiting.
std::shared_ptr<OpenFile> Storage::file(lt::file_index_t f, bool write, lt::storage_error& err) {
  const int index = static_cast<int>(f);
  const std::string& rel = paths_[static_cast<std::size_t>(index)];
  std::shared_ptr<OpenFile> open;
  {
    std::lock_guard lock(open_m_);
    if (auto it = open_.find(index); it != open_.end()) open = it->second;
  }
  if (open) {
    const auto g = grant();
    if (!g || !still_at_name(g->folder.fd(), *open, rel)) {
      std::lock_guard lock(open_m_);
      if (auto it = open_.find(index); it != open_.end() && it->second == open) open_.erase(it);
      err = replaced(full(f), f);
      return nullptr;
    }
    if (write && !open->writable) {
      errno = EROFS;
      err = os_failure("write", f, lt::operation_t::file_write);
      return nullptr;
    }
    std::lock_guard lock(open_m_);
    open->last_use = lt::clock_type::now();
    return open;
  }
  const auto g = grant();
  const auto id = g ? g->files.find(index) : std::map<int, EntryId>::const_iterator();
  if (!g || id == g->files.end()) {
    err = replaced(full(f), f);
    return nullptr;
  }
  auto opened = std::make_shared<OpenFile>();
  if (!open_made(g->folder.fd(), rel, id->second, write, *opened, err, f, full(f))) return nullptr;
  std::optional<int> closed;
  {
    std::lock_guard lock(open_m_);
    // The other disk thread may have opened it meanwhile: one stays open.
    if (auto it = open_.find(index); it != open_.end()) return it->second;
    if (open_.size() >= kOpenFilesPerTorrent) {
      auto oldest = std::min_element(open_.begin(), open_.end(), [](const auto& a, const auto& b) {
        return a.second->last_use < b.second->last_use;
      });
      closed = oldest->first;
      open_.erase(oldest);
    }
    open_[index] = opened;
  }
#ifdef KOLV_TEST_HOOKS
  if (closed && test_hooks::at) test_hooks::at("closed", g->folder.fd(), paths_[static_cast<std::size_t>(*closed)]);
#else
  (void)closed;
#endif
  return opened;
}

}  // namespace kolv::core::torrent_disk
