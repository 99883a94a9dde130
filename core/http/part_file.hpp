#pragma once
// The files a download writes: its part file claimed inside this process and locked against every
// other process, emptied and preallocated only while held, and renamed to a free final name.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/files.hpp"
#include "core/job.hpp"

namespace kolv::core {

using kolv::UniqueFd;

// The name a download writes under, with its part file held: claimed inside this process and
// locked (flock) against every other process, so no two downloads ever write one part file and no
// download truncates a file it does not hold. Both are let go when the download ends.
class DownloadTarget {
 public:
  DownloadTarget(std::string name, const std::filesystem::path& dir, UniqueFd fd, bool created);
  ~DownloadTarget();
  DownloadTarget(const DownloadTarget&) = delete;
  DownloadTarget& operator=(const DownloadTarget&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& part() const { return part_; }
  const std::filesystem::path& state() const { return state_; }
  int fd() const { return fd_.get(); }

  // True when this run made the part file (nothing was at its path before).
  bool created() const { return created_; }

  // Removes the part file when this run created it, for a run that ends before any byte of the
  // file came: a failed attempt leaves nothing behind that was not there before.
  void discard_unused() const {
    if (created_) discard();
  }
  // Removes the part file, for a run whose bytes in it can never be resumed.
  void discard() const { (void)::unlink(part_.c_str()); }

 private:
  std::string name_;
  std::filesystem::path target_, part_, state_;
  UniqueFd fd_;
  bool created_;
};

// The first of "name", "stem (1).ext", ... whose part file is free here and in every other process
// and holds no paused download of a link other than `url` (the job's own link), with that part
// file opened (never truncated) and locked.
Result<std::unique_ptr<DownloadTarget>> claim_target(const std::filesystem::path& dir,
                                                     const std::string& name, const std::string& url);

// Makes the part file's data durable, renames it to the target or the next free name and makes
// that durable, removes the state file, reports Done.
Result<std::filesystem::path> finish_download(const DownloadTarget& t, const std::filesystem::path& dir,
                                              JobStatusSender* status);

// Deletes the state file beside the held part file (a missing one is fine). Called before the part
// file is emptied: a state left beside the emptied file would claim bytes it no longer holds, and a
// kill before the next save would resume them.
Status forget_saved_state(const DownloadTarget& t);

// Deletes the part file, its state and the state's temporary file of the download of `url` called
// `file_name` in `dir` (named as the engine names them), but never another download's: not while a
// running download holds the part file, not when the state names another link, and, when `shared`
// (another download may write under the same name), only when the state names `url`.
void remove_working_files(const std::filesystem::path& dir, std::string_view file_name,
                          const std::string& url, bool shared);

// Sets the part file (held by this download) back to empty; the old bytes are not this run's.
Status empty_part_file(int fd);

// Empties the part file held by this download and reserves its full size on disk.
Status allocate_part_file(int fd, std::uint64_t size);

}  // namespace kolv::core
