#pragma once
// The files a download writes: its part file, made by the download itself (never an entry that
// stood at its name) and recorded before its first byte; its resume state, kept with that record;
// and the move to a free final name, recorded before the rename.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "core/http/resume.hpp"
#include "core/job.hpp"
#include "core/owned.hpp"

namespace kolv::core {

// The part file a download writes, open, with the record that proves it is the download's and
// the folder it lies in, held: the finished file is moved within that folder.
class DownloadTarget {
 public:
  DownloadTarget(std::shared_ptr<OwnedFiles> owned, MadeHandle part, std::string name, std::string asked,
                 bool created);
  DownloadTarget(const DownloadTarget&) = delete;
  DownloadTarget& operator=(const DownloadTarget&) = delete;

  // The name the finished file asks for: the part file's name without its suffix.
  const std::string& name() const { return name_; }
  // The name the download was asked for the first time, which a free name is numbered from.
  const std::string& asked() const { return asked_; }
  const std::filesystem::path& part() const { return part_.path; }
  int fd() const { return part_.fd.get(); }
  const MadeHandle& handle() const { return part_; }
  const HeldFolder& folder() const { return part_.folder; }
  OwnedFiles& owned() const { return *owned_; }

  // True when this run made the part file; false when it took up the one an earlier run made.
  bool created() const { return created_; }

  // Removes the part file when this run made it, for a run that ends before any byte of the file
  // came: a failed attempt leaves nothing behind that was not there before.
  void discard_unused() const {
    if (created_) discard();
  }
  // Removes the part file (when it is still the one made) and its resume state, for a run whose
  // bytes can never be resumed.
  void discard() const;

 private:
  std::shared_ptr<OwnedFiles> owned_;
  MadeHandle part_;
  std::string name_;
  std::string asked_;
  bool created_;
};

// The folder a download writes in, held: made at the download's first run only, later only found
// (ErrorKind::FolderGone when it is not there: its drive may be away and the path lead to an empty
// mount point of the system disk). See OwnedFiles::download_folder.
Result<HeldFolder> hold_download_folder(const OwnedFiles& owned, const std::filesystem::path& dir);

// The download's part file in `dir`: the one its record names, when what stands at that path is
// still that file; otherwise a new one made at the first free name of "name.kolvpart",
// "stem (1).ext.kolvpart", ... with any older resume state forgotten. The name is the one the
// download was first asked for (kept with its record), never a name an earlier run numbered.
// Fails with ErrorKind::FolderGone, its record kept, when the part's drive is away.
Result<std::unique_ptr<DownloadTarget>> open_target(const std::shared_ptr<OwnedFiles>& owned,
                                                    const HeldFolder& dir, const std::string& name);

// The file an earlier run of this download finished in `dir` and nothing changed since: a run
// killed right after its final move thus ends Completed instead of fetching it again.
Result<std::optional<MadeHandle>> finished_in(const OwnedFiles& owned, const HeldFolder& dir);

// The recorded state of a part file an earlier run finished but did not rename (it was killed
// first), when the part file still holds every byte of it; none otherwise.
std::optional<SavedState> whole_part(const DownloadTarget& t, const std::string& url, const ProbeInfo& probe);

// Makes the part file's data durable, then keeps `state` with the download's record; a save that
// failed leaves the previous state.
Status save_resume_state(const DownloadTarget& t, const SavedState& state);

// Forgets the resume state. Called before the part file is emptied: a state kept for the emptied
// file would claim bytes it no longer holds, and a kill before the next save would resume them.
Status forget_saved_state(const DownloadTarget& t);

// Makes the part file's data durable, records it whole (`whole`: every segment written) with its
// final name before the rename, moves it in its folder to the first free name of the target (never
// replacing anything), reports Done.
Result<std::filesystem::path> finish_download(const DownloadTarget& t, const SavedState& whole,
                                              JobStatusSender* status);

// Sets the part file (held by this download) back to empty; the old bytes are not this run's.
Status empty_part_file(int fd);

// Empties the part file held by this download and reserves its full size on disk.
Status allocate_part_file(const DownloadTarget& t, std::uint64_t size);

}  // namespace kolv::core
