#pragma once
// A slowed disk for the torrent tests: creating, extending or writing a file below one folder
// waits first, as on a busy or network file system. The program that links this file takes the
// place of the C library's open64, ftruncate64 and pwrite64 for every library it loads (the
// dynamic linker looks in the program first), so the engine's disk thread meets the delay and then
// does the real call.
#include <chrono>
#include <filesystem>

namespace kolv::test {

struct SlowDisk {
  std::filesystem::path under;          // only paths below this folder wait; empty: none
  std::chrono::milliseconds create{0};  // before a file that does not exist yet is created
  std::chrono::milliseconds extend{0};  // before a file is made longer
  std::chrono::milliseconds write{0};   // before each write at an offset
};

// Replaces the slowing in force; SlowDisk{} switches it off.
void slow_disk(const SlowDisk& slow);

// Slows the disk for the life of the object.
class SlowDiskScope {
 public:
  explicit SlowDiskScope(const SlowDisk& slow) { slow_disk(slow); }
  ~SlowDiskScope() { slow_disk({}); }
  SlowDiskScope(const SlowDiskScope&) = delete;
  SlowDiskScope& operator=(const SlowDiskScope&) = delete;
};

}  // namespace kolv::test
