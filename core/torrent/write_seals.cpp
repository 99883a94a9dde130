/*
 * Compares each file's size and times with those recorded at its last write through this class, or
 * when it was taken as left, so a change made in between shows as someone else's. One mutex guards
 * the records and is held during the writes too.
 */
#include "core/torrent/write_seals.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kolv::core {

namespace {

FileState state_of(const struct stat& st) {
  FileState s;
  s.size = st.st_size;
  s.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctime = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

}  // namespace

std::optional<FileState> file_state_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return state_of(st);
}

std::optional<FileState> file_state_at(int dir, const std::string& rel) {
  struct stat st {};
  if (::fstatat(dir, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return state_of(st);
}

void WriteSeals::take_as_left(int dir, const std::vector<std::pair<int, std::string>>& files) {
  std::lock_guard lock(m_);
  // A fresh entry also clears an earlier foreign mark.
  for (const auto& [index, rel] : files) files_[index] = Entry{file_state_at(dir, rel), false};
}

bool WriteSeals::write(int file, int fd, const std::function<bool()>& write) {
  // Held across `write`, so no other write through this object falls between the two state reads;
  // `write` must not call back into it, as the mutex is not recursive.
  std::lock_guard lock(m_);
  Entry& e = files_[file];
  const auto before = file_state_of(fd);
  if (e.state && before != e.state) e.foreign = true;
  const bool done = write();
  // Reading the state may overwrite the errno that a failed write leaves for the caller.
  const int err = errno;
  e.state = file_state_of(fd);
  errno = err;
  return done;
}

bool WriteSeals::as_left(int file, int fd) {
  std::lock_guard lock(m_);
  const auto it = files_.find(file);
  if (it == files_.end() || !it->second.state) return true;  // nothing known of it: not written here
  // The mark outlasts our next write, which records the changed state and makes the two match
  // again.
  return !it->second.foreign && file_state_of(fd) == it->second.state;
}

std::vector<int> WriteSeals::written_by_others(int dir, const std::vector<std::pair<int, std::string>>& files) {
  std::lock_guard lock(m_);
  std::vector<int> out;
  for (const auto& [index, rel] : files) {
    const auto it = files_.find(index);
    if (it == files_.end() || !it->second.state) continue;
    // A name that is gone yields no state, which differs from the recorded one, so the file is
    // listed.
    if (it->second.foreign || file_state_at(dir, rel) != it->second.state) out.push_back(index);
  }
  return out;
}

}  // namespace kolv::core
