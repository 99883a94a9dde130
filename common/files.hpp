#pragma once
// Whole-file reads and crash-safe writes.
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace kolv {

[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// An open file descriptor, closed when dropped or replaced.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  int get() const { return fd_; }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `bytes` to `fd`, again after an interrupted or short write; the system's error
// otherwise (EIO for a write that takes nothing).
[[nodiscard]] Status write_all(int fd, std::string_view bytes);

// Reads an open descriptor to its end (reads cut short by a signal are retried). Fails with the
// OS error, or with EFBIG as soon as more than `max_bytes` came, before it costs more memory.
// The descriptor stays open.
[[nodiscard]] Result<std::string> read_all(int fd, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Writes the bytes to a sibling temporary file, flushes it to disk and renames it over `path`, so
// a crash leaves either the old or the new content, never a mix. `mode` applies to the new file.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// The same through a fixed temporary name beside `path` (a leftover one from a crash is
// overwritten), for files whose temporary name others know and clean up.
[[nodiscard]] Status write_file_atomic_via(const std::filesystem::path& path, const std::filesystem::path& temp,
                                           std::string_view bytes, unsigned mode = 0644);

// The same for a file the user may have arranged: a link at `path` is followed and its target
// replaced (the link stays), and an existing file keeps its mode; `mode` applies to a new file.
[[nodiscard]] Status write_file_atomic_keeping(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// The end of an atomic replacement: syncs and closes `fd` (written as `tmp`, closed whatever
// happens) and renames `tmp` over `path`, then syncs the folder; `tmp` is removed on a failure.
[[nodiscard]] Status finish_replacement(int fd, const std::filesystem::path& tmp, const std::filesystem::path& path);

// Moves the entry `from` of the open folder `from_dir` to `to` in `to_dir` (the same file system)
// without ever replacing what stands at `to`: 0, EEXIST when `to` is taken, or the failing call's
// errno. Where the file system refuses a no-replace rename (FUSE drives, network shares), a hard
// link and an unlink of the old name do the move; where it has no hard links either (exFAT), or
// for a folder, `to` is first reserved by an exclusive create (an empty folder for a folder) and
// the rename goes over that reservation only. A crash in between may leave both names (link) or
// an empty reservation. No link is ever followed. Where a link stands in, the old name is unlinked
// after a check by name: give it a name nobody else uses (a private one) when a rename over it
// meanwhile must not cost anyone's entry.
int move_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

// Makes the folder's entries durable: a file renamed, created or removed in it survives a power
// cut once this returns. An empty path is the working folder.
[[nodiscard]] Status sync_folder(const std::filesystem::path& folder);

// One spelling per folder however it was reached ("dl", "./dl/", "/abs/dl", a link to it):
// absolute, links resolved as far as the path exists, no "." or ".." and no trailing separator.
// Two paths name the same folder when these are equal.
std::filesystem::path folder_identity(const std::filesystem::path& path);

// True when `inner` lies strictly below `outer`, compared component by component as given (a
// trailing separator on either counts for nothing); the folder itself is not below itself. Give
// both in the same form, such as folder_identity's.
bool lies_below(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Creates (or truncates) a file readable by its owner only (0600) and writes the bytes.
[[nodiscard]] Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kolv
