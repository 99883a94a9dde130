#pragma once
// The work folder of a stream download (an HLS stream, or a .ts link converted to MP4) and what is
// made in it. The folder is the download's own: made at the first free "{}.kolvwork" name and
// recorded, so a later run uses the folder it made and nothing else that stands at such a name.
// Once checked, the download folder and the work folder are held open, and every file in the work
// folder is made, opened and deleted through the held descriptor, never following a link: a work
// folder renamed, or replaced by a link to another folder meanwhile, is never written through.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "core/hls/ffmpeg.hpp"
#include "core/owned.hpp"

namespace kolv::core {

// The stream whose segments an HLS work folder holds, kept with the download's record: a later run
// of the same download may be given another variant (a new quality), whose positions differ, or
// another stream put at the same address.
struct HlsStreamIdentity {
  std::string stream;                // the playlist address the job was given
  std::string video;                 // the media playlist of the video rendition
  std::optional<std::string> audio;  // the media playlist of the separate audio rendition
  bool live = false;                 // a playlist without end mark: positions move between fetches
  std::string segments;              // segments_digest of each rendition's list, apart by a blank
};

// Compact JSON with the keys stream, video, audio (null without one), live, segments, in that order.
std::string hls_stream_identity_text(const HlsStreamIdentity& identity);

// The download folder and the download's work folder in it, both held.
struct WorkFolder {
  HeldFolder dir;
  HeldFolder folder;
  MadeEntry entry;  // the work folder's record
};

// The download's work folder of `role` in `dir`: the one it made before while that still stands
// there, else a new one at the first free name of "{name}.kolvwork", "{stem} (1).{ext}.kolvwork", ...
[[nodiscard]] Result<WorkFolder> hold_work_folder(OwnedFiles& files, const HeldFolder& dir, const std::string& name,
                                                  const std::string& role);

// The download writes over and deletes the entries at `names` in its work folder as its own
// working files: fails when another download records one of them, or an entry inside one (its
// folder was chosen in there), instead of touching it.
[[nodiscard]] Status no_others_at(const OwnedFiles& files, const WorkFolder& work,
                                  const std::vector<std::string>& names);

// Readies an HLS work folder for the stream's segments and says whether the stored ones were kept:
// only when the record names this very stream, it is not live and its server has not `replaced` it
// (it names another version of a stored segment). Otherwise the rendition folders "v" and "a" are
// emptied and removed before the stream is recorded as the folder's, keeping what another download
// records there (then it fails saying so).
[[nodiscard]] Result<bool> ready_hls_segments(OwnedFiles& files, const WorkFolder& work,
                                              const HlsStreamIdentity& identity, bool replaced = false);

// A new empty file `name` in the held folder, open for reading and writing: whatever stood at the
// name goes first (a link as a link), then the file is made exclusively, so nothing else is ever
// written through that name. With the download's record `files` (every job has one) it goes through
// the record's delete, at this very step: an entry another download put there since the run began
// stays, and the call fails saying so.
[[nodiscard]] Result<MadeHandle> fresh_file(const HeldFolder& folder, const std::string& name,
                                            OwnedFiles* files = nullptr);

// Opens the regular file `name` of the held folder when it is still the entry `id` (a link, a FIFO
// or another file is never opened for use); none otherwise.
[[nodiscard]] Result<std::optional<MadeHandle>> open_made_in(const HeldFolder& folder, const std::string& name,
                                                             const EntryId& id);

// Whether the file `h` is still what stands at its name in its folder.
bool still_in_place(const MadeHandle& h);

// Deletes the file `h` from its folder while it still stands at its name; anything put there
// instead stays.
void remove_made(const MadeHandle& h);

// A conversion's output: the file `name` made anew in the held work folder (as fresh_file makes it)
// and written by `convert` through its descriptor (so a link put at the name is never written
// through). Returned open once `convert` succeeded and the file still stands at its name; removed
// when it failed.
[[nodiscard]] Result<MadeHandle> convert_in(OwnedFiles& files, const HeldFolder& work, const std::string& name,
                                            const std::function<Status(const FfmpegFile& output)>& convert);

// Deletes the download's work folders of `role` with what they hold (keeping what another download
// records there), and forgets the entries the download recorded inside them.
void clear_work_folders(OwnedFiles& files, const std::string& role);

// The finished file of a run that ended at its final move (the program killed before the download
// was marked done): the module's finished result, its work folders of `work_role` cleared as the
// run would have cleared them. None when there is no such file.
[[nodiscard]] Result<std::optional<std::filesystem::path>> finished_stream(OwnedFiles& files,
                                                                           const std::string& work_role);

}  // namespace kolv::core
