#pragma once
// The work folder of a stream download (an HLS stream, or a .ts link converted to MP4) and the
// moves out of it. The folder is the download's own: made at the first free "{}.kolvwork" name and
// recorded, so a later run uses the folder it made and nothing else that stands at such a name.
// Everything inside it is the download's; deletions there are made relative to the folder's
// descriptor and never follow a link.
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "core/owned.hpp"

namespace kolv::core {

// The stream whose segments an HLS work folder holds, kept with the download's record: a later run
// of the same download may be given another variant (a new quality), whose positions differ.
struct HlsStreamIdentity {
  std::string stream;                // the playlist address the job was given
  std::string video;                 // the media playlist of the video rendition
  std::optional<std::string> audio;  // the media playlist of the separate audio rendition
  bool live = false;                 // a playlist without end mark: positions move between fetches
};

// Compact JSON with the keys stream, video, audio (null without one), live, in that order.
std::string hls_stream_identity_text(const HlsStreamIdentity& identity);

// The download's work folder of `role`, open: the one it recorded when that is still the folder it
// made, else a new one at the first free name of "{name}.kolvwork", "{stem} (1).{ext}.kolvwork", ...
// in `dir` (made when missing).
struct WorkFolder {
  MadeEntry entry;
  MadeHandle folder;
};
[[nodiscard]] Result<WorkFolder> own_work_folder(OwnedFiles& files, const std::filesystem::path& dir,
                                                 const std::string& name, const std::string& role);

// Readies an HLS work folder for the stream's segments and says whether the stored ones were kept:
// only when the record names this very stream and it is not live. Otherwise the rendition folders
// "v" and "a" are emptied and removed before the stream is recorded as the folder's.
[[nodiscard]] Result<bool> ready_hls_segments(OwnedFiles& files, const WorkFolder& work,
                                              const HlsStreamIdentity& identity);

// Deletes the entry `name` inside the open folder (a folder with everything in it), never
// following a link; nothing happens when nothing stands there.
void remove_in_folder(int dir_fd, const std::string& name);

// The finished file of a run that ended at its final move (the program killed before the download
// was marked done): recorded under "final" in `dir`, still the file moved there, and of the size
// recorded before the move. None otherwise.
std::optional<std::filesystem::path> finished_stream_file(const OwnedFiles& files, const std::filesystem::path& dir);

// Moves the regular file `inner` of the work folder to the first free name of `name` in `dir`,
// recorded under `role` before the rename, which never replaces anything. For the role "final"
// the size is recorded too, so a run killed at the rename can tell the file whole.
[[nodiscard]] Result<std::filesystem::path> move_out_of_work(OwnedFiles& files, const WorkFolder& work,
                                                             const std::string& inner,
                                                             const std::filesystem::path& dir,
                                                             const std::string& name, const std::string& role);

// Moves the download's recorded file `h` the same way.
[[nodiscard]] Result<std::filesystem::path> move_made_file(OwnedFiles& files, const MadeHandle& h,
                                                           const std::filesystem::path& dir,
                                                           const std::string& name, const std::string& role);

}  // namespace kolv::core
