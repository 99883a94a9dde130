#pragma once
// What the disk access knows of the files it writes: each file's state (size, modification and
// change times) as its own last write left it. A file whose state is anything else now was written
// by someone else since (a `cp` over it keeps its inode but not these): its torrent checks its
// pieces again before it calls itself finished, and a peer is sent nothing of it.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kolv::core {

struct FileState {
  std::int64_t size = -1;
  std::int64_t mtime = 0;  // nanoseconds since 1970
  std::int64_t ctime = 0;  // nanoseconds since 1970; set again by any write, whatever the other two say
  bool operator==(const FileState&) const = default;
};

// The state of the open file `fd`, or of `rel` below the folder `dir` (no link followed); none
// when it cannot be read.
std::optional<FileState> file_state_of(int fd);
std::optional<FileState> file_state_at(int dir, const std::string& rel);

// One torrent's files by index, as the disk access last left each.
class WriteSeals {
 public:
  // Takes the state each file (by index, `rel` below `dir`) has now as the one to compare with.
  void take_as_left(int dir, const std::vector<std::pair<int, std::string>>& files);

  // A write of ours to `file`, open as `fd`, done by `write`. Found in another state than the
  // one recorded before it, the file is marked as written by someone else; after it, its state
  // is recorded. What `write` returns.
  bool write(int file, int fd, const std::function<bool()>& write);

  // Whether `file`, open as `fd`, is as the disk access left it: nobody else has written into it.
  bool as_left(int file, int fd);

  // The files (by index, `rel` below `dir`) someone else has written into since the disk access
  // last did, or since they were taken as they were.
  std::vector<int> written_by_others(int dir, const std::vector<std::pair<int, std::string>>& files);

 private:
  struct Entry {
    std::optional<FileState> state;
    bool foreign = false;
  };
  std::mutex m_;
  std::map<int, Entry> files_;
};

}  // namespace kolv::core
