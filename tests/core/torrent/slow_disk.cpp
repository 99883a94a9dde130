/*
 * Delays chosen file calls and then passes them on. A test stores the folder and the waits through
 * slow_disk(); the replaced calls, on whatever thread they run, take a copy of that setting, check
 * the path and the kind of change, sleep if both match, and forward to the next definition of the
 * same function.
 */
#include "tests/core/torrent/slow_disk.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>

namespace kolv::test {
namespace {

std::mutex g_mutex;
SlowDisk g_slow;

// Returns a copy so that the lock is not held during a sleep; a test can change the setting while
// a call is waiting.
SlowDisk current() {
  std::lock_guard lock(g_mutex);
  return g_slow;
}

// Compares text and wants a slash after the folder: "/t/a" covers "/t/a/x", but neither "/t/a"
// itself nor "/t/ab".
bool below(const std::string& path, const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  const std::string f = folder.string();
  return path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == '/';
}

// The path an open descriptor names, or "".
std::string path_of(int fd) {
  // readlink adds no terminating zero, so the string is built from the returned length.
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

template <class F>
F real(const char* name) {
  // RTLD_NEXT skips this program's own definition; a plain lookup would find the replacement and
  // recurse.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void slow_disk(const SlowDisk& slow) {
  std::lock_guard lock(g_mutex);
  g_slow = slow;
}

}  // namespace kolv::test

extern "C" int open64(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const Open next = kolv::test::real<Open>("open64");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  const kolv::test::SlowDisk slow = kolv::test::current();
  struct stat st {};
  if ((flags & O_CREAT) && slow.create.count() > 0 && kolv::test::below(path, slow.under) &&
      ::stat(path, &st) != 0)
    std::this_thread::sleep_for(slow.create);
  return next(path, flags, mode);
}

extern "C" int ftruncate64(int fd, off64_t length) {
  using Truncate = int (*)(int, off64_t);
  static const Truncate next = kolv::test::real<Truncate>("ftruncate64");
  const kolv::test::SlowDisk slow = kolv::test::current();
  struct stat st {};
  // Only growth waits: 100 to 200 bytes does, 200 to 100 does not.
  if (slow.extend.count() > 0 && ::fstat(fd, &st) == 0 && length > st.st_size &&
      kolv::test::below(kolv::test::path_of(fd), slow.under))
    std::this_thread::sleep_for(slow.extend);
  return next(fd, length);
}


namespace {
void before_write(int fd) {
  const kolv::test::SlowDisk slow = kolv::test::current();
  if (slow.write.count() > 0 && kolv::test::below(kolv::test::path_of(fd), slow.under))
    std::this_thread::sleep_for(slow.write);
}
}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  using Write = ssize_t (*)(int, const void*, size_t, off_t);
  static const Write next = kolv::test::real<Write>("pwrite");
  before_write(fd);
  return next(fd, buf, count, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  using Write = ssize_t (*)(int, const void*, size_t, off64_t);
  static const Write next = kolv::test::real<Write>("pwrite64");
  before_write(fd);
  return next(fd, buf, count, offset);
}
