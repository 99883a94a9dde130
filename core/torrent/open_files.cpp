/*
 * Opens torrent files below a held folder descriptor and proves by device and inode that each is
 * the entry the caller expects. `begin_job` gives the calling thread a fresh number; `open_made`
 * and `still_at_name` stamp it on the file, so a second check in the same job costs no system
 * call. The range reads and writes work on the bare descriptor and leave the failure reason in
 * errno.
 */
#include "core/torrent/open_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/torrent/disk_errors.hpp"
#include "core/torrent/disk_io.hpp"

namespace kolv::core {

int open_beneath(int dir, const std::string& rel, int flags) {
  open_how how{};
  // O_NONBLOCK keeps the open from hanging when a FIFO has taken the file's place.
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
}

namespace torrent_disk {

namespace {

// The job the calling thread runs.
thread_local std::uint64_t t_job = 0;
std::atomic<std::uint64_t> g_jobs{0};

}  // namespace

void begin_job() { t_job = ++g_jobs; }

lt::storage_error replaced(const std::string& path, lt::file_index_t f) {
  return failure(fmt::format("{} is no longer the file this download made", path), f, lt::operation_t::file_open);
}

bool still_at_name(int dir, OpenFile& f, const std::string& rel) {
  if (f.checked == t_job) return true;
  struct statx sx {};
  if (::statx(dir, rel.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &sx) != 0) return false;
  // Major and minor are packed into one number to compare with `f.dev`: 8 and 1 give 0x800000001.
  const std::uint64_t dev = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  if (!S_ISREG(sx.stx_mode) || dev != f.dev || sx.stx_ino != f.ino) return false;
  f.checked = t_job;
  return true;
}

bool open_made(int dir, const std::string& rel, const EntryId& id, bool write, OpenFile& out, lt::storage_error& err,
               lt::file_index_t f, const std::string& shown) {
  bool writable = true;
  int fd = open_beneath(dir, rel, O_RDWR);
  // Only a refusal of write access is worth a second try read only, and only for a caller that
  // will not write.
  if (fd < 0 && !write && (errno == EROFS || errno == EACCES || errno == EPERM)) {
    writable = false;
    fd = open_beneath(dir, rel, O_RDONLY);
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
  // The entry is now known to be a regular file, so the flag that guarded the open is dropped.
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

std::int64_t read_at(int fd, char* buf, std::int64_t len, std::int64_t at) {
  std::int64_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, buf + done, static_cast<std::size_t>(len - done), at + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of file: 100 bytes asked at 950 of a 1000-byte file return 50.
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
      // A pwrite that returns 0 sets no errno, so one is given for the caller's message, and the
      // loop cannot spin.
      errno = EIO;
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace torrent_disk
}  // namespace kolv::core
