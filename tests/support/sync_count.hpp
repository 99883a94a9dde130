#pragma once
// Every sync of this test program, SQLite's included, counted on its way to the C library, with
// the files it was for. Include it in one source file of a test program only: it defines the
// program's fsync and fdatasync.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace kolv::test::syncs {

inline std::atomic<int> count{0};
inline std::mutex mutex;
inline std::set<ino_t> synced_files;         // the regular files whose data was synced, by inode
inline std::map<std::string, int> per_path;  // how often each path was synced

inline void note(int fd) {
  ++count;
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::lock_guard lock(mutex);
  if (regular) synced_files.insert(st.st_ino);
  ++per_path[n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"];
}

inline void clear() {
  std::lock_guard lock(mutex);
  count = 0;
  synced_files.clear();
  per_path.clear();
}

inline bool was_synced(ino_t ino) {
  std::lock_guard lock(mutex);
  return synced_files.count(ino) != 0;
}

// The syncs since the last clear of the paths that end with `tail`.
inline int of_paths_ending(const std::string& tail) {
  std::lock_guard lock(mutex);
  int n = 0;
  for (const auto& [path, times] : per_path)
    if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
      n += times;
  return n;
}

// "path: n" for each path synced since the last clear, one a line, for a failure's message.
inline std::string report() {
  std::lock_guard lock(mutex);
  std::string out;
  for (const auto& [path, n] : per_path) out += path + ": " + std::to_string(n) + "\n";
  return out;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace kolv::test::syncs

extern "C" int fsync(int fd) {
  kolv::test::syncs::note(fd);
  static auto next = kolv::test::syncs::real<int (*)(int)>("fsync");
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  kolv::test::syncs::note(fd);
  static auto next = kolv::test::syncs::real<int (*)(int)>("fdatasync");
  return next(fd);
}
