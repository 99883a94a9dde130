#include "common/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace kolv {
namespace fs = std::filesystem;

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return fail(os_error(EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return fail(os_error(EFBIG));
  }
  return out;
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error().context(fmt::format("could not open {}", path.string())));
  auto out = read_all(fd);
  ::close(fd);
  if (!out) return fail(std::move(out.error()).context(fmt::format("could not read {}", path.string())));
  return out;
}

namespace {

// A fresh temporary name beside `path`, unique within this process.
fs::path unique_temp(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  tmp += fmt::format(".tmp{}-{}", ::getpid(), counter.fetch_add(1));
  return tmp;
}

// The atomic replacement through `tmp`; `exact_mode` sets the mode past the umask. A fresh name
// must not exist yet; a fixed one is truncated (never followed when it is a link).
Status replace_file(const fs::path& path, const fs::path& tmp, bool fresh, std::string_view bytes, unsigned mode,
                    bool exact_mode) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fresh ? O_EXCL : O_TRUNC | O_NOFOLLOW);
  int fd = ::open(tmp.c_str(), flags, mode);
  if (fd < 0) return fail(last_os_error().context(fmt::format("could not create {}", tmp.string())));
  auto cleanup = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e).context(fmt::format("could not write {}", path.string())));
  };
  if (exact_mode && ::fchmod(fd, mode) != 0) return cleanup(last_os_error());
  if (auto w = write_all(fd, bytes); !w) return cleanup(std::move(w.error()));
  return finish_replacement(fd, tmp, path);
}

}  // namespace

Status finish_replacement(int fd, const fs::path& tmp, const fs::path& path) {
  auto failed = [&](Error e) {
    ::unlink(tmp.c_str());
    return fail(std::move(e).context(fmt::format("could not write {}", path.string())));
  };
  if (::fsync(fd) != 0) {
    Error e = last_os_error();
    ::close(fd);
    return failed(std::move(e));
  }
  if (::close(fd) != 0) return failed(last_os_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = last_os_error();
    ::unlink(tmp.c_str());
    return fail(std::move(e).context(fmt::format("could not replace {}", path.string())));
  }
  // Make the rename itself durable.
  (void)sync_folder(path.parent_path());
  return {};
}

namespace {

// A no-replace rename refused by the file system itself, not by what stands at the names.
bool flag_refused(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

// Hard links refused by the file system.
bool links_refused(int err) {
  return err == EPERM || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

namespace {

// Takes an unused reservation back. Deleted by its name after a check, an entry renamed over it in
// between would go instead: it goes first to a fresh name (a plain rename, atomic), is checked
// there, and is deleted only when it is the reservation; anything else goes back to the name.
void take_back(int dir, const char* name, const struct stat& reserved, bool folder) {
  static std::atomic<unsigned> counter{0};
  const std::string aside = fmt::format(".kolv-reserved-{}-{}", ::getpid(), counter.fetch_add(1));
  if (::renameat(dir, name, dir, aside.c_str()) != 0) return;
  struct stat now{};
  if (::fstatat(dir, aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(reserved, now) &&
      ::unlinkat(dir, aside.c_str(), folder ? AT_REMOVEDIR : 0) == 0)
    return;
  (void)move_no_replace_at(dir, aside.c_str(), dir, name);
}

}  // namespace

int move_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (!flag_refused(errno)) return errno;
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    // Both names lead to the entry now; the old one goes only while it still does.
    struct stat a{}, b{};
    if (::fstatat(from_dir, from, &a, AT_SYMLINK_NOFOLLOW) == 0 && ::fstatat(to_dir, to, &b, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(a, b))
      (void)::unlinkat(from_dir, from, 0);
    return 0;
  }
  if (errno == EEXIST || !links_refused(errno)) return errno;
  // No links (and never for a folder): the new name is taken by an empty entry of ours first, of
  // the kind a rename may replace (an empty folder for a folder), and only that is replaced.
  struct stat moving{};
  if (::fstatat(from_dir, from, &moving, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  const bool folder = S_ISDIR(moving.st_mode);
  int fd = -1;
  if (folder) {
    if (::mkdirat(to_dir, to, 0700) != 0) return errno;
    fd = ::openat(to_dir, to, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    fd = ::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return errno;
  struct stat reserved{};
  const bool held = ::fstat(fd, &reserved) == 0;
  ::close(fd);
  struct stat now{};
  if (!held || ::fstatat(to_dir, to, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(reserved, now)) return EEXIST;
  // The last step replaces whatever stands at `to` by then: an entry renamed over the reservation
  // in the instant since the check would be replaced. A file system without links and without a
  // rename that refuses or exchanges (exFAT through FUSE) leaves no way to close that instant.
  if (::renameat(from_dir, from, to_dir, to) == 0) return 0;
  const int err = errno;
  take_back(to_dir, to, reserved, folder);
  return err;
}

Status sync_folder(const fs::path& folder) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error().context(fmt::format("could not open {}", dir.string())));
  if (::fsync(fd) != 0) {
    Error e = last_os_error();
    ::close(fd);
    return fail(std::move(e).context(fmt::format("could not sync {}", dir.string())));
  }
  ::close(fd);
  return {};
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  return replace_file(path, unique_temp(path), true, bytes, mode, false);
}

Status write_file_atomic_via(const fs::path& path, const fs::path& temp, std::string_view bytes, unsigned mode) {
  return replace_file(path, temp, false, bytes, mode, false);
}

Status write_file_atomic_keeping(const fs::path& path, std::string_view bytes, unsigned mode) {
  fs::path target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A renamed file would replace the link itself: write where it points instead.
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) {
      // A link to a file not made yet: the file is made where the link points.
      fs::path link = fs::read_symlink(path, ec);
      if (ec) return fail(os_error(ec.value()).context(fmt::format("could not follow {}", path.string())));
      resolved = link.is_absolute() ? link : path.parent_path() / link;
    }
    target = std::move(resolved);
  }
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return replace_file(target, unique_temp(target), true, bytes, st.st_mode & 07777, true);
  return replace_file(target, unique_temp(target), true, bytes, mode, false);
}

fs::path folder_identity(const fs::path& path) {
  std::error_code ec;
  fs::path a = fs::absolute(path, ec);
  if (ec) a = path;  // no working folder: the path as given is the best name there is
  fs::path c = fs::weakly_canonical(a, ec);
  fs::path p = ec ? a.lexically_normal() : c.lexically_normal();
  // "/x/dl/" and "/x/dl" are one folder.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

bool lies_below(const fs::path& inner, const fs::path& outer) {
  auto ai = inner.begin();
  for (auto bi = outer.begin(); bi != outer.end(); ++bi) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == inner.end() || *ai != *bi) return false;
    ++ai;
  }
  for (; ai != inner.end(); ++ai)
    if (!ai->empty()) return true;
  return false;
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(last_os_error().context(fmt::format("could not create {}", path.string())));
  // An existing file keeps its old mode through O_CREAT: narrow it.
  if (::fchmod(fd, 0600) != 0) {
    Error e = last_os_error();
    ::close(fd);
    return fail(std::move(e).context(fmt::format("could not protect {}", path.string())));
  }
  auto w = write_all(fd, bytes);
  ::close(fd);
  if (!w) return fail(std::move(w.error()).context(fmt::format("could not write {}", path.string())));
  return {};
}

}  // namespace kolv
