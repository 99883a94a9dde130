#include "core/torrent/disk_io.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/core.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/owned.hpp"
#include "core/owned_hooks.hpp"

namespace kolv::core {

namespace {

namespace fs = std::filesystem;

// libtorrent shows a torrent's error as the text of its error code: each failure here gets a code
// of its own whose text says what failed and names the file. The newest texts are kept, each found
// by its text at once; a text pushed out by newer ones reads as the operation's bare "disk error"
// (a torrent's error is read long before that many other failures come).
class TextErrors final : public boost::system::error_category {
 public:
  static constexpr std::size_t kKept = 1024;

  const char* name() const noexcept override { return "kolv-torrent-disk"; }
  std::string message(int ev) const override {
    std::lock_guard lock(m_);
    const auto it = by_code_.find(ev);
    return it != by_code_.end() ? it->second->first : std::string("disk error");
  }
  int code(const std::string& text) {
    std::lock_guard lock(m_);
    if (const auto it = by_text_.find(text); it != by_text_.end()) return it->second;
    if (next_ == std::numeric_limits<int>::max()) next_ = 0;
    const int ev = ++next_;
    if (order_.size() >= kKept) {
      const auto oldest = order_.front();
      order_.pop_front();
      by_code_.erase(oldest->second);
      by_text_.erase(oldest);
    }
    const auto at = by_text_.emplace(text, ev).first;
    order_.push_back(at);
    by_code_[ev] = at;
    return ev;
  }
  std::size_t kept() const {
    std::lock_guard lock(m_);
    return by_text_.size();
  }

 private:
  using Entry = std::map<std::string, int>::iterator;
  mutable std::mutex m_;
  std::map<std::string, int> by_text_;
  std::unordered_map<int, Entry> by_code_;
  std::deque<Entry> order_;  // oldest first
  int next_ = 0;
};

TextErrors& text_errors() {
  static TextErrors* errors = new TextErrors;  // never destroyed: error codes may outlive static objects
  return *errors;
}

lt::storage_error failure(const std::string& text, lt::file_index_t file, lt::operation_t op) {
  return lt::storage_error(lt::error_code(text_errors().code(text), text_errors()), file, op);
}

// The errors of an open that mean the entry at the name is not the one made: nothing there, a
// link on the way, something outside, another kind of entry.
bool not_the_entry(int err) {
  return err == ENOENT || err == ELOOP || err == EXDEV || err == ENOTDIR || err == EISDIR || err == ENXIO ||
         err == EAGAIN;
}

// pread/pwrite until done, again after a signal; the bytes moved (short only at the file's end for
// a read), or -1 with errno.
std::int64_t read_at(int fd, char* buf, std::int64_t len, std::int64_t at) {
  std::int64_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, buf + done, static_cast<std::size_t>(len - done), at + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool write_at(int fd, const char* buf, std::int64_t len, std::int64_t at) {
  std::int64_t done = 0;
  while (done < len) {
    const ssize_t n = ::pwrite(fd, buf + done, static_cast<std::size_t>(len - done), at + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += n;
  }
  return true;
}

std::string hex_of(const lt::sha1_hash& h) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (char c : h) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// How many descriptors the files held below (Pins) take, in all the process's torrents.
std::atomic<std::size_t> g_pinned{0};

// The files of a torrent held by a descriptor each (O_PATH: no data is read or written through
// it) for as long as the torrent may write into them. On a file system that keeps neither an
// inode generation nor a birth time (exfat-fuse, ntfs-3g, bindfs) the number of an inode no
// descriptor holds is given out afresh once the kernel forgets it (memory pressure): a file closed
// by the disk access and opened again later would no longer be known as the file made. Held, the
// inode keeps its number. At most half of the process's descriptors go to this: past that, a file
// is left unheld rather than the program left without descriptors for its network and record.
class Pins {
 public:
  Pins() = default;
  ~Pins() { g_pinned -= fds_.size(); }
  Pins(const Pins&) = delete;
  Pins& operator=(const Pins&) = delete;

  // Holds the regular file `rel` below `dir` (no link followed); its identity now, or none with
  // `err` set to the errno of the open that failed. Past the budget the file is still found and its
  // identity read, but not held.
  std::optional<EntryId> hold(int dir, const std::string& rel, int& err) {
    err = 0;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(O_PATH | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how)));
    if (fd.get() < 0) {
      err = errno;
      return std::nullopt;
    }
    struct stat st {};
    auto id = identity_of_fd(fd.get());
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !id) {
      err = ENOENT;
      return std::nullopt;
    }
    if (++g_pinned > budget()) {
      --g_pinned;
      return *id;
    }
    fds_.push_back(std::move(fd));
    return *id;
  }

 private:
  static std::size_t budget() {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
    return static_cast<std::size_t>(rl.rlim_cur / 2);
  }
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
};

std::mutex g_holds;
std::uint64_t g_next_hold = 0;
std::list<std::pair<std::uint64_t, std::shared_ptr<const Grant>>> g_offered;  // oldest first

std::shared_ptr<const Grant> offered_for(const std::string& save_path, const lt::sha1_hash& hash) {
  std::lock_guard lock(g_holds);
  for (auto it = g_offered.rbegin(); it != g_offered.rend(); ++it) {
    const Grant& g = *it->second;
    if (g.save_path == save_path && std::find(g.hashes.begin(), g.hashes.end(), hash) != g.hashes.end())
      return it->second;
  }
  return nullptr;
}

constexpr std::size_t kOpenFilesPerTorrent = 16;

// How an error about the part file names it to the session.
constexpr lt::file_index_t kPartFile = lt::torrent_status::error_file_partfile;

// The job the calling thread runs: each job checks once that the names of the files it uses still
// lead to them.
thread_local std::uint64_t t_job = 0;
std::atomic<std::uint64_t> g_jobs{0};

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

// The part file's layout, the engine's own: a header of the number of pieces, the piece size
// and each piece's slot (-1: none), big-endian 32-bit, rounded up to 1 KiB; then a piece size for
// each slot.
struct PartLayout {
  int pieces = 0;
  int piece_size = 0;
  std::int64_t header = 0;
  std::map<int, int> slot_of;  // piece -> slot
  std::vector<int> free_slots;
  int allocated = 0;
};

// One torrent's storage. Its writes and its reads and hashes run on two threads at once (see
// TorrentDiskIo for their order); the open files and the part file are shared under locks, and the
// list of open files is also read by the network thread (get_status).
class Storage {
 public:
  Storage(const lt::storage_params& p, const std::shared_ptr<void>& owner)
      : files_(p.files), owner_(owner), save_path_(p.path), hash_(p.info_hash) {
    take_grant();
    // The paths the torrent was added with, which the session may keep apart from its layout.
    const lt::file_storage& named = p.mapped_files ? *p.mapped_files : p.files;
    paths_.reserve(static_cast<std::size_t>(named.num_files()));
    for (const auto i : named.file_range()) paths_.push_back(named.file_path(i));
    part_.pieces = files_.num_pieces();
    part_.piece_size = files_.piece_length();
    part_.header = (static_cast<std::int64_t>(part_.pieces) * 4 + 8 + 1023) / 1024 * 1024;
  }

  // The torrent, held by every job while it runs: its layout (files_) lives as long as it does.
  std::shared_ptr<void> owner() const { return owner_.lock(); }
  const std::string& save_path() const { return save_path_; }

  lt::storage_error read(lt::piece_index_t piece, int offset, char* out, int len, bool tolerant) {
    if (len <= 0) return {};
    take_grant();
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
        if (auto err = part_read(piece, in_piece, dst, n, tolerant, s.file_index)) return err;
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
    }
    if (done < len) std::memset(out + done, 0, static_cast<std::size_t>(len - done));
    return {};
  }

  lt::storage_error write(lt::piece_index_t piece, int offset, const char* data, int len) {
    take_grant();
    int done = 0;
    for (const auto& s : files_.map_block(piece, offset, len)) {
      const char* src = data + done;
      const auto n = static_cast<int>(s.size);
      const int in_piece = offset + done;
      done += n;
      if (files_.pad_file_at(s.file_index)) continue;
      if (!made(s.file_index)) {
        if (auto err = part_write(piece, in_piece, src, n, s.file_index)) return err;
        continue;
      }
      lt::storage_error err;
      const auto f = file(s.file_index, true, err);
      if (!f) return err;
      if (!write_at(f->fd.get(), src, n, s.offset))
        return os_failure("write", s.file_index, lt::operation_t::file_write);
    }
    return {};
  }

  // The piece's SHA-1 (when `v1`) and the SHA-256 of each of its 16 KiB blocks (into `v2`, when
  // given), the way the session checks them: bytes not on disk yet count as zeros.
  lt::storage_error hash(lt::piece_index_t piece, lt::span<lt::sha256_hash> v2, bool v1, lt::sha1_hash& out,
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

  lt::storage_error hash_block(lt::piece_index_t piece, int offset, lt::sha256_hash& out, std::vector<char>& buf) {
    const int len = std::max(0, std::min(lt::default_block_size, files_.piece_size2(piece) - offset));
    buf.resize(static_cast<std::size_t>(len));
    if (auto err = read(piece, offset, buf.data(), len, true)) return err;
    out = lt::hasher256(buf.data(), len).final();
    return {};
  }

  // What the session may take from disk at the add: every file made must still be the entry made
  // (one longer than the torrent's file is cut back: the bytes past its end are not the
  // torrent's). With resume data, the pieces it names must be there in full; without, a check of
  // every piece follows as soon as any file holds data.
  lt::status_t check(const lt::typed_bitfield<lt::piece_index_t>& have, bool all, lt::storage_error& err) {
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
        if (::ftruncate(h->fd.get(), files_.file_size(f)) != 0) {
          err = os_failure("write", f, lt::operation_t::file_truncate);
          return lt::status_t::fatal_disk_error;
        }
        size = files_.file_size(f);
      }
      sizes[static_cast<std::size_t>(index)] = size;
      any = any || size > 0;
    }
    if (g->part_file) {
      std::lock_guard lock(part_m_);
      if (!open_part(err)) return lt::status_t::fatal_disk_error;
      any = any || !part_.slot_of.empty();
    }
    if (have.empty() && !all) return any ? lt::status_t::need_full_check : lt::status_t::no_error;
    for (const auto p : files_.piece_range()) {
      if (!all && (static_cast<int>(p) >= have.size() || !have.get_bit(p))) continue;
      for (const auto& s : files_.map_block(p, 0, files_.piece_size(p))) {
        if (files_.pad_file_at(s.file_index)) continue;
        const bool there = made(s.file_index)
                               ? sizes[static_cast<std::size_t>(static_cast<int>(s.file_index))] >= s.offset + s.size
                               : part_holds(p);
        if (!there) return lt::status_t::need_full_check;
      }
    }
    return lt::status_t::no_error;
  }

  // Closes every file; the next use opens and checks it again.
  void release() {
    {
      std::lock_guard lock(open_m_);
      open_.clear();
    }
    std::lock_guard lock(part_m_);
    release_part();
  }

  // The torrent stopped (paused, or its job's allowance spent) and stays in the session: it holds
  // nothing of its drive meanwhile, so the drive can be unmounted. Its files are closed and its
  // folder let go; when it runs again it works through the folder its download's next run opened
  // and checked.
  void stop() {
    release();
    std::lock_guard lock(grant_m_);
    grant_.reset();
  }

  std::vector<lt::open_file_state> open_files() const {
    std::lock_guard lock(open_m_);
    std::vector<lt::open_file_state> out;
    for (const auto& [index, f] : open_)
      out.push_back({lt::file_index_t(index),
                     f->writable ? lt::file_open_mode::read_write : lt::file_open_mode::read_only, f->last_use});
    return out;
  }

 private:
  bool made(lt::file_index_t f) const {
    const auto g = grant();
    return g && g->files.count(static_cast<int>(f)) > 0;
  }

  // The folder held for the torrent now. A job of the whole torrent may let it go (stop) and any
  // job may take a new one while another thread reads it: it is only ever read under its lock.
  std::shared_ptr<const Grant> grant() const {
    std::lock_guard lock(grant_m_);
    return grant_;
  }

  // The folder held for the torrent: the one it has, else the newest one offered now (none for a
  // list-only query). Each job takes it before anything else; only a job of the whole torrent
  // (stop), which runs alone, lets it go.
  std::shared_ptr<const Grant> take_grant() {
    std::lock_guard lock(grant_m_);
    if (!grant_) grant_ = offered_for(save_path_, hash_);
    return grant_;
  }

  std::string full(lt::file_index_t f) const {
    const auto i = static_cast<std::size_t>(static_cast<int>(f));
    return (fs::path(save_path_) / (i < paths_.size() ? paths_[i] : std::string())).string();
  }
  std::string part_path() const {
    const auto g = grant();
    return (fs::path(save_path_) / (g ? g->part_name : "")).string();
  }

  lt::storage_error os_failure(const char* verb, lt::file_index_t f, lt::operation_t op) const {
    return failure(fmt::format("could not {} {}: {}", verb, full(f), os_error_text(errno)), f, op);
  }
  lt::storage_error replaced(const std::string& path, lt::file_index_t f) const {
    return failure(fmt::format("{} is no longer the file this download made", path), f, lt::operation_t::file_open);
  }

  bool part_holds(lt::piece_index_t p) {
    std::lock_guard lock(part_m_);
    return part_.slot_of.count(static_cast<int>(p)) > 0;
  }

  // Whether the name of an open file still leads to it (checked once per job).
  bool still_at_name(OpenFile& f, const std::string& rel) {
    if (f.checked == t_job) return true;
    const auto g = grant();
    struct statx sx {};
    if (!g || ::statx(g->folder.fd(), rel.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &sx) != 0) return false;
    const std::uint64_t dev = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    if (!S_ISREG(sx.stx_mode) || dev != f.dev || sx.stx_ino != f.ino) return false;
    f.checked = t_job;
    return true;
  }

  // Opens the entry made at `rel` and checks that it is still that entry.
  bool open_made(const std::string& rel, const EntryId& id, bool write, OpenFile& out, lt::storage_error& err,
                 lt::file_index_t f, const std::string& shown) {
    const auto g = grant();
    if (!g) {
      err = replaced(shown, f);
      return false;
    }
    bool writable = true;
    int fd = open_beneath(g->folder.fd(), rel, O_RDWR);
    if (fd < 0 && !write && (errno == EROFS || errno == EACCES || errno == EPERM)) {
      writable = false;
      fd = open_beneath(g->folder.fd(), rel, O_RDONLY);
    }
    if (fd < 0) {
      err = not_the_entry(errno)
                ? replaced(shown, f)
                : failure(fmt::format("could not open {}: {}", shown, os_error_text(errno)), f, lt::operation_t::file_open);
      return false;
    }
    UniqueFd held(fd);
    struct stat st {};
    auto now = identity_of_fd(fd);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !now || !same_entry(id, *now)) {
      err = replaced(shown, f);
      return false;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    out.fd = std::move(held);
    out.dev = now->dev;  // as statx gives it, as still_at_name reads it
    out.ino = now->ino;
    out.writable = writable;
    out.checked = t_job;
    out.last_use = lt::clock_type::now();
    return true;
  }

  // The open file of index `f` when it is the entry made; null with `err` set otherwise. The list
  // of open files is read by the network thread (get_status): its lock is never held across a
  // call to the disk, which a slow drive may keep waiting.
  std::shared_ptr<OpenFile> file(lt::file_index_t f, bool write, lt::storage_error& err) {
    const int index = static_cast<int>(f);
    const std::string& rel = paths_[static_cast<std::size_t>(index)];
    std::shared_ptr<OpenFile> open;
    {
      std::lock_guard lock(open_m_);
      if (auto it = open_.find(index); it != open_.end()) open = it->second;
    }
    if (open) {
      if (!still_at_name(*open, rel)) {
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
    if (!open_made(rel, id->second, write, *opened, err, f, full(f))) return nullptr;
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

  // Opens the part file made and reads which pieces it holds. Under part_m_, as everything of the
  // part file.
  bool open_part(lt::storage_error& err) {
    const auto g = grant();
    if (part_open_) {
      if (g && still_at_name(*part_fd_, g->part_name)) return true;
      release_part();
      err = replaced(part_path(), kPartFile);
      return false;
    }
    if (!g || !g->part_file) {
      err = failure(fmt::format("could not write {}: this download did not make it", part_path()), kPartFile,
                    lt::operation_t::partfile_write);
      return false;
    }
    auto opened = std::make_shared<OpenFile>();
    if (!open_made(g->part_name, *g->part_file, true, *opened, err, kPartFile, part_path())) return false;
    part_fd_ = std::move(opened);
    part_open_ = true;
    part_.slot_of.clear();
    part_.free_slots.clear();
    part_.allocated = 0;
    std::vector<char> header(static_cast<std::size_t>(part_.header));
    const std::int64_t got = read_at(part_fd_->fd.get(), header.data(), part_.header, 0);
    if (got < 0) {
      err = failure(fmt::format("could not read {}: {}", part_path(), os_error_text(errno)), kPartFile,
                    lt::operation_t::partfile_read);
      release_part();
      return false;
    }
    // A header cut short, or of another layout, holds nothing: the pieces are fetched again.
    if (got < part_.header || read_u32(header.data()) != static_cast<std::uint32_t>(part_.pieces) ||
        read_u32(header.data() + 4) != static_cast<std::uint32_t>(part_.piece_size))
      return true;
    std::vector<bool> used(static_cast<std::size_t>(part_.pieces), false);
    for (int p = 0; p < part_.pieces; ++p) {
      const auto slot = static_cast<std::int32_t>(read_u32(header.data() + 8 + 4 * static_cast<std::size_t>(p)));
      if (slot < 0 || slot >= part_.pieces || used[static_cast<std::size_t>(slot)]) continue;
      used[static_cast<std::size_t>(slot)] = true;
      part_.slot_of[p] = slot;
      part_.allocated = std::max(part_.allocated, slot + 1);
    }
    for (int s = 0; s < part_.allocated; ++s)
      if (!used[static_cast<std::size_t>(s)]) part_.free_slots.push_back(s);
    return true;
  }

  void release_part() {
    part_fd_.reset();
    part_open_ = false;
  }

  static std::uint32_t read_u32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  static void write_u32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
  }

  lt::storage_error write_part_header() {
    std::vector<char> header(static_cast<std::size_t>(part_.header), 0);
    write_u32(header.data(), static_cast<std::uint32_t>(part_.pieces));
    write_u32(header.data() + 4, static_cast<std::uint32_t>(part_.piece_size));
    for (int p = 0; p < part_.pieces; ++p) {
      const auto it = part_.slot_of.find(p);
      write_u32(header.data() + 8 + 4 * static_cast<std::size_t>(p),
                static_cast<std::uint32_t>(it == part_.slot_of.end() ? -1 : it->second));
    }
    if (!write_at(part_fd_->fd.get(), header.data(), part_.header, 0))
      return failure(fmt::format("could not write {}: {}", part_path(), os_error_text(errno)), kPartFile,
                     lt::operation_t::partfile_write);
    return {};
  }

  std::int64_t slot_offset(int slot) const {
    return part_.header + static_cast<std::int64_t>(slot) * part_.piece_size;
  }

  lt::storage_error part_read(lt::piece_index_t piece, int in_piece, char* dst, int n, bool tolerant,
                              lt::file_index_t f) {
    std::lock_guard lock(part_m_);
    lt::storage_error err;
    const auto g = grant();
    const auto it = g && g->part_file && open_part(err) ? part_.slot_of.find(static_cast<int>(piece))
                                                        : part_.slot_of.end();
    if (err) return err;
    if (it == part_.slot_of.end()) {
      if (!tolerant)
        return failure(fmt::format("could not read {}: this download does not hold it", full(f)), f,
                       lt::operation_t::partfile_read);
      std::memset(dst, 0, static_cast<std::size_t>(n));
      return {};
    }
    const std::int64_t got = read_at(part_fd_->fd.get(), dst, n, slot_offset(it->second) + in_piece);
    if (got < 0)
      return failure(fmt::format("could not read {}: {}", part_path(), os_error_text(errno)), kPartFile,
                     lt::operation_t::partfile_read);
    std::memset(dst + got, 0, static_cast<std::size_t>(n - got));
    return {};
  }

  lt::storage_error part_write(lt::piece_index_t piece, int in_piece, const char* src, int n, lt::file_index_t f) {
    std::lock_guard lock(part_m_);
    lt::storage_error err;
    if (const auto g = grant(); !g || !g->part_file) {
      return failure(fmt::format("could not write {}: this download did not make it", full(f)), f,
                     lt::operation_t::file_write);
    }
    if (!open_part(err)) return err;
    const int p = static_cast<int>(piece);
    auto it = part_.slot_of.find(p);
    if (it == part_.slot_of.end()) {
      int slot = part_.allocated;
      if (!part_.free_slots.empty()) {
        slot = part_.free_slots.back();
        part_.free_slots.pop_back();
      } else {
        ++part_.allocated;
      }
      it = part_.slot_of.emplace(p, slot).first;
      // The slot is in the header before it holds a byte: a run killed later finds the piece.
      if (auto e = write_part_header()) return e;
    }
    if (!write_at(part_fd_->fd.get(), src, n, slot_offset(it->second) + in_piece))
      return failure(fmt::format("could not write {}: {}", part_path(), os_error_text(errno)), kPartFile,
                     lt::operation_t::partfile_write);
    return {};
  }

  const lt::file_storage& files_;
  std::weak_ptr<void> owner_;
  mutable std::mutex grant_m_;
  std::shared_ptr<const Grant> grant_;  // under grant_m_
  std::string save_path_;
  lt::sha1_hash hash_;  // the session's name of the torrent, as holds are offered for it
  std::vector<std::string> paths_;  // each file's path below save_path_
  mutable std::mutex open_m_;
  std::map<int, std::shared_ptr<OpenFile>> open_;
  std::mutex part_m_;
  std::shared_ptr<OpenFile> part_fd_;
  bool part_open_ = false;
  PartLayout part_;
};

// The disk I/O: two threads, each taking its jobs in the order the session gives them, and each
// result handed back on the session's network thread. The write thread writes blocks and runs the
// jobs that concern a whole torrent (check, release, priorities, clear a piece); the read thread
// reads for peers and hashes pieces, which costs as much as the writing, beside it. A read or hash
// waits until every job given to the write thread before it is done, so it sees every block
// written before it was asked for; a job of a whole torrent waits until every read or hash given
// before it is done, and no read or hash given after it starts before it is.
class TorrentDiskIo final : public lt::disk_interface, public lt::buffer_allocator_interface {
 public:
  TorrentDiskIo(lt::io_context& ioc, const lt::settings_interface& settings)
      : ioc_(ioc), settings_(settings), work_(boost::asio::make_work_guard(ioc)) {
    settings_updated();
    writer_ = std::thread([this] { run(writes_); });
    reader_ = std::thread([this] { run(reads_); });
  }
  ~TorrentDiskIo() override { abort(true); }

  lt::storage_holder new_torrent(lt::storage_params const& p, std::shared_ptr<void> const& torrent) override {
    auto st = std::make_shared<Storage>(p, torrent);
    lt::storage_index_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
      storages_[static_cast<std::size_t>(static_cast<std::uint32_t>(index))] = std::move(st);
    } else {
      index = lt::storage_index_t(static_cast<std::uint32_t>(storages_.size()));
      storages_.push_back(std::move(st));
    }
    return lt::storage_holder(index, *this);
  }

  void remove_torrent(lt::storage_index_t index) override {
    // Jobs still queued hold the storage; it closes its files when the last one is done.
    if (slot(index) >= storages_.size() || !storages_[slot(index)]) return;
    storages_[slot(index)].reset();
    free_.push_back(index);
  }

  void async_read(lt::storage_index_t index, lt::peer_request const& r,
                  std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                  lt::disk_job_flags_t) override {
    queue(index, Lane::Read, [this, r, handler = std::move(handler)](Storage* st) mutable {
      if (!st) {
        post([handler = std::move(handler)] { handler(lt::disk_buffer_holder(), aborted()); });
        return;
      }
      std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(std::max(r.length, 0))]);
      lt::storage_error err = st->read(r.piece, r.start, buf.get(), r.length, false);
      if (err) buf.reset();
      post([this, buf = std::move(buf), len = r.length, err, handler = std::move(handler)]() mutable {
        if (!buf) {
          handler(lt::disk_buffer_holder(), err);
          return;
        }
        handler(lt::disk_buffer_holder(*this, buf.release(), len), err);
      });
    });
  }

  bool async_write(lt::storage_index_t index, lt::peer_request const& r, char const* data,
                   std::shared_ptr<lt::disk_observer> o, std::function<void(lt::storage_error const&)> handler,
                   lt::disk_job_flags_t) override {
    const int len = std::max(r.length, 0);
    std::unique_ptr<char[]> copy(new char[static_cast<std::size_t>(len)]);
    std::memcpy(copy.get(), data, static_cast<std::size_t>(len));
    const std::int64_t queued = queued_write_bytes_ += len;
    const bool over = queued > max_queued_bytes_;
    if (over && o) {
      std::lock_guard lock(m_);
      observers_.push_back(std::move(o));
    }
    queue(index, Lane::Write, [this, r, len, copy = std::move(copy), handler = std::move(handler)](Storage* st) mutable {
      const lt::storage_error err = st ? st->write(r.piece, r.start, copy.get(), len) : aborted();
      copy.reset();
      // Run or not, its bytes leave the queue: whoever waits for room is told.
      wrote(len);
      post([err, handler = std::move(handler)] { handler(err); });
    });
    return over;
  }

  void async_hash(lt::storage_index_t index, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                  lt::disk_job_flags_t flags,
                  std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)> handler)
      override {
    const bool v1 = static_cast<bool>(flags & lt::disk_interface::v1_hash);
    queue(index, Lane::Read, [this, piece, v2, v1, handler = std::move(handler)](Storage* st) mutable {
      lt::sha1_hash h;
      const lt::storage_error err = st ? st->hash(piece, v2, v1, h, buffer_) : aborted();
      post([piece, h, err, handler = std::move(handler)] { handler(piece, h, err); });
    });
  }

  void async_hash2(lt::storage_index_t index, lt::piece_index_t piece, int offset, lt::disk_job_flags_t,
                   std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)> handler)
      override {
    queue(index, Lane::Read, [this, piece, offset, handler = std::move(handler)](Storage* st) mutable {
      lt::sha256_hash h;
      const lt::storage_error err = st ? st->hash_block(piece, offset, h, buffer_) : aborted();
      post([piece, h, err, handler = std::move(handler)] { handler(piece, h, err); });
    });
  }

  // A torrent's files stay where its download made them: the engine never moves or renames one.
  void async_move_storage(lt::storage_index_t index, std::string, lt::move_flags_t,
                          std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler)
      override {
    const std::string path =
        slot(index) < storages_.size() && storages_[slot(index)] ? storages_[slot(index)]->save_path() : std::string();
    const lt::storage_error err = failure("the files of a torrent are not moved", lt::file_index_t(-1),
                                          lt::operation_t::file_rename);
    post([path, err, handler = std::move(handler)] { handler(lt::status_t::fatal_disk_error, path, err); });
  }

  void async_rename_file(lt::storage_index_t, lt::file_index_t f, std::string name,
                         std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler)
      override {
    const lt::storage_error err = failure("the files of a torrent are not renamed", f, lt::operation_t::file_rename);
    post([name = std::move(name), f, err, handler = std::move(handler)] { handler(name, f, err); });
  }

  void async_release_files(lt::storage_index_t index, std::function<void()> handler) override {
    queue(index, Lane::Barrier, [this, handler = std::move(handler)](Storage* st) mutable {
      if (st) st->release();
      if (handler) post(std::move(handler));
    });
  }

  void async_check_files(lt::storage_index_t index, lt::add_torrent_params const* resume_data,
                         lt::aux::vector<std::string, lt::file_index_t>,
                         std::function<void(lt::status_t, lt::storage_error const&)> handler) override {
    // Files of other torrents are never linked in: a torrent uses only what its download made.
    lt::typed_bitfield<lt::piece_index_t> have;
    bool all = false;
    if (resume_data) {
      have = resume_data->have_pieces;
      all = static_cast<bool>(resume_data->flags & lt::torrent_flags::seed_mode);
    }
    queue(index, Lane::Barrier, [this, have = std::move(have), all, handler = std::move(handler)](Storage* st) mutable {
      lt::storage_error err;
      lt::status_t status = lt::status_t::fatal_disk_error;
      if (st)
        status = st->check(have, all, err);
      else
        err = aborted();
      post([status, err, handler = std::move(handler)] { handler(status, err); });
    });
  }

  void async_stop_torrent(lt::storage_index_t index, std::function<void()> handler) override {
    queue(index, Lane::Barrier, [this, handler = std::move(handler)](Storage* st) mutable {
      if (st) st->stop();
      if (handler) post(std::move(handler));
    });
  }

  // A download's removal deletes its own entries, each only while it is still the entry made: the
  // engine deletes nothing, its part file included.
  void async_delete_files(lt::storage_index_t index, lt::remove_flags_t,
                          std::function<void(lt::storage_error const&)> handler) override {
    queue(index, Lane::Barrier, [this, handler = std::move(handler)](Storage* st) mutable {
      if (st) st->release();
      post([handler = std::move(handler), err = st ? lt::storage_error() : aborted()] { handler(err); });
    });
  }

  // Where a file's bytes go follows what the download made, not the priority: a file made takes
  // its bytes, any other file's go to the part file (or nowhere when there is none).
  void async_set_file_priority(
      lt::storage_index_t index, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(lt::storage_error const&, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
          handler) override {
    queue(index, Lane::Barrier, [this, prio = std::move(prio), handler = std::move(handler)](Storage* st) mutable {
      post([prio = std::move(prio), handler = std::move(handler), err = st ? lt::storage_error() : aborted()]() mutable {
        handler(err, std::move(prio));
      });
    });
  }

  void async_clear_piece(lt::storage_index_t index, lt::piece_index_t piece,
                         std::function<void(lt::piece_index_t)> handler) override {
    // Every job given before it has run once this one does.
    queue(index, Lane::Barrier, [this, piece, handler = std::move(handler)](Storage*) mutable {
      post([piece, handler = std::move(handler)] { handler(piece); });
    });
  }

  void update_stats_counters(lt::counters& c) const override {
    c.set_value(lt::counters::queued_disk_jobs, queued_jobs_.load());
    c.set_value(lt::counters::queued_write_bytes, queued_write_bytes_.load());
  }

  std::vector<lt::open_file_state> get_status(lt::storage_index_t index) const override {
    const auto i = slot(index);
    if (i >= storages_.size() || !storages_[i]) return {};
    return storages_[i]->open_files();
  }

  // Jobs not started yet are answered as aborted, each once; those running end first when `wait`.
  void abort(bool wait) override {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (!wait) return;
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
  }

  void submit_jobs() override { cv_.notify_all(); }

  void settings_updated() override {
    max_queued_bytes_ = std::max(settings_.get_int(lt::settings_pack::max_queued_disk_bytes), 16 * 1024);
  }

  void free_disk_buffer(char* b) override { delete[] b; }

 private:
  // A job of a storage: run with it, or with none when it cannot run (its storage is gone, or the
  // disk I/O stops), when it answers as aborted. Either way it hands its answer to the network
  // thread exactly once.
  using Job = std::move_only_function<void(bool run)>;

  enum class Lane {
    Write,    // a block written: the write thread
    Barrier,  // a job of a whole torrent: the write thread, after the reads and hashes given before
    Read,     // a read or a hash: the read thread, after the write thread's jobs given before
  };

  struct Queued {
    Job job;
    std::uint64_t after = 0;  // how many jobs of the other thread must be done first
  };

  // One thread's jobs, and how many it was given and has done.
  struct Line {
    std::deque<Queued> jobs;
    std::uint64_t given = 0;
    std::uint64_t done = 0;
    bool busy = false;
  };

  static std::size_t slot(lt::storage_index_t index) {
    return static_cast<std::size_t>(static_cast<std::uint32_t>(index));
  }

  static lt::storage_error aborted() {
    return lt::storage_error(boost::asio::error::operation_aborted, lt::file_index_t(-1), lt::operation_t::unknown);
  }

  template <class F>
  void post(F&& f) {
    boost::asio::post(ioc_, std::forward<F>(f));
  }

  // Queues a job of the storage; the job keeps the storage and its torrent alive until it has run.
  // A job for a storage that is gone, or given once the disk I/O stops, is answered at once.
  template <class F>
  void queue(lt::storage_index_t index, Lane lane, F&& f) {
    std::shared_ptr<Storage> st = slot(index) < storages_.size() ? storages_[slot(index)] : nullptr;
    if (!st) {
      f(nullptr);
      return;
    }
    Job job = [st, owner = st->owner(), f = std::forward<F>(f)](bool run) mutable { f(run ? st.get() : nullptr); };
    {
      std::unique_lock lock(m_);
      if (!stop_) {
        Line& line = lane == Lane::Read ? reads_ : writes_;
        const std::uint64_t after = lane == Lane::Read ? writes_.given : lane == Lane::Barrier ? reads_.given : 0;
        line.jobs.push_back(Queued{std::move(job), after});
        ++line.given;
        ++queued_jobs_;
        lock.unlock();
        cv_.notify_all();
        return;
      }
    }
    // Stopping: no disk work begins any more, and none ever runs on the network thread.
    job(false);
  }

  void run(Line& line) {
    Line& other = &line == &writes_ ? reads_ : writes_;
    std::unique_lock lock(m_);
    while (true) {
      cv_.wait(lock, [&] {
        if (line.jobs.empty()) return stop_ && other.jobs.empty() && !other.busy;
        return stop_ || other.done >= line.jobs.front().after;
      });
      if (line.jobs.empty()) {
        // Stopped with nothing left on either thread: every answer is handed to the network
        // thread, which may stop once it has run them.
        if (!ended_) work_.reset();
        ended_ = true;
        cv_.notify_all();
        return;
      }
      Queued next = std::move(line.jobs.front());
      line.jobs.pop_front();
      line.busy = true;
      const bool go = !stop_;
      lock.unlock();
      t_job = ++g_jobs;
      next.job(go);
      next.job = nullptr;
      --queued_jobs_;
      lock.lock();
      line.busy = false;
      ++line.done;
      cv_.notify_all();
    }
  }

  // A write is done: peers held back by a full queue go on once it is half empty.
  void wrote(int len) {
    const std::int64_t left = queued_write_bytes_ -= len;
    if (left > max_queued_bytes_ / 2) return;
    std::vector<std::shared_ptr<lt::disk_observer>> waiting;
    {
      std::lock_guard lock(m_);
      waiting.swap(observers_);
    }
    for (auto& o : waiting) post([o = std::move(o)] { o->on_disk(); });
  }

  lt::io_context& ioc_;
  const lt::settings_interface& settings_;
  // Keeps the network thread running while the disk threads may still hand back results: a result
  // dropped unrun at the session's end would destroy parts of it that are already gone.
  boost::asio::executor_work_guard<lt::io_context::executor_type> work_;
  // Touched on the network thread only.
  std::vector<std::shared_ptr<Storage>> storages_;
  std::vector<lt::storage_index_t> free_;
  // The two threads' jobs.
  std::mutex m_;
  std::condition_variable cv_;
  Line writes_;
  Line reads_;
  bool stop_ = false;
  bool ended_ = false;
  std::vector<std::shared_ptr<lt::disk_observer>> observers_;
  std::atomic<std::int64_t> queued_write_bytes_{0};
  std::atomic<std::int64_t> queued_jobs_{0};
  std::atomic<std::int64_t> max_queued_bytes_{1024 * 1024};
  std::vector<char> buffer_;  // the read thread's hash buffer
  std::thread writer_;
  std::thread reader_;
};

}  // namespace

int open_beneath(int dir, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
}

TorrentFolderHold::~TorrentFolderHold() {
  std::lock_guard lock(g_holds);
  g_offered.remove_if([&](const auto& e) { return e.first == id_; });
}

Result<std::unique_ptr<TorrentFolderHold>> hold_torrent_folder(const TorrentClaim& claim,
                                                               const std::vector<char>& torrent_file) {
  lt::error_code ec;
  const lt::torrent_info ti(
      lt::span<char const>(torrent_file.data(), static_cast<std::ptrdiff_t>(torrent_file.size())), ec, lt::from_span);
  if (ec) return fail(Error(ec.message()).context("could not start the torrent"));
  auto g = std::make_shared<Grant>();
  const fs::path& folder = claim.save_path;
  HeldFolder holder;
  if (claim.folder) {
    // A torrent of several files writes into its own top folder, never one reached through a link.
    auto parent = HeldFolder::open(folder.parent_path());
    if (!parent) return fail(std::move(parent.error()));
    auto top = parent->sub(folder.filename().string());
    if (!top || !same_entry(claim.top_id, top->id()))
      return fail(fmt::format("could not start the torrent: {} is no longer the folder this download made",
                              folder.string()));
    g->folder = std::move(*top);
    holder = std::move(*parent);
  } else {
    // A single file goes into the download folder, however the user reaches it; the file made must
    // be in the folder held.
    auto held = HeldFolder::open(folder);
    if (!held) return fail(std::move(held.error()));
    const auto id = identity_in(held->fd(), claim.entry);
    if (!id || !same_entry(claim.top_id, *id))
      return fail(fmt::format("could not start the torrent: {} is no longer the file this download made",
                              claim.top.string()));
    auto up = held->sub("..");
    if (!up) return fail(std::move(up.error()));
    g->folder = std::move(*held);
    holder = std::move(*up);
  }
  g->save_path = folder.string();
  g->hashes.push_back(ti.info_hashes().get_best());
  if (ti.info_hashes().has_v1()) g->hashes.push_back(ti.info_hashes().v1);
  for (const auto& [index, id] : claim.ids) g->files[static_cast<int>(index)] = id;
  g->part_name = "." + hex_of(ti.info_hashes().get_best()) + ".parts";
  g->part_file = claim.part_id;
  if (claim.top_id.gen == 0 && claim.top_id.born == 0) {
    // Inode numbers there may not last while no descriptor holds a file: each file made is held
    // from now on, checked once held to be the entry the claim just found by the record.
    std::vector<std::tuple<std::string, EntryId, fs::path>> made;
    for (std::size_t i = 0; i < claim.paths.size() && i < claim.ids.size(); ++i)
      made.emplace_back(claim.paths[i].second, claim.ids[i].second, folder / claim.paths[i].second);
    if (claim.part_id) made.emplace_back(g->part_name, *claim.part_id, folder / g->part_name);
    for (const auto& [rel, want, shown] : made) {
      int err = 0;
      const auto now = g->pins.hold(g->folder.fd(), rel, err);
      if (!now && !not_the_entry(err))
        return fail(fmt::format("could not start the torrent: could not open {}: {}", shown.string(),
                                os_error_text(err)));
      if (!now || !same_entry(want, *now))
        return fail(fmt::format("could not start the torrent: {} is no longer the file this download made",
                                shown.string()));
    }
  }
  HeldFolder held = g->folder;
  std::lock_guard lock(g_holds);
  const std::uint64_t id = ++g_next_hold;
  g_offered.emplace_back(id, std::move(g));
  return std::make_unique<TorrentFolderHold>(id, std::move(held), std::move(holder));
}

std::unique_ptr<lt::disk_interface> make_torrent_disk_io(lt::io_context& ioc, const lt::settings_interface& settings,
                                                         lt::counters&) {
  return std::make_unique<TorrentDiskIo>(ioc, settings);
}

}  // namespace kolv::core
