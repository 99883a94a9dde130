/*
 * Makes, opens, checks and clears the files of a stream download through held folder descriptors,
 * with the download's record deciding what belongs to it. hold_work_folder supplies the WorkFolder
 * that no_others_at and ready_hls_segments take. fresh_file and open_made_in both return a
 * MadeHandle that carries its folder, name and identity, and still_in_place and remove_made
 * compare these with what stands on disk. convert_in joins these steps for one output, and
 * finished_stream clears the work folders once a finished file is found.
 */
#include "core/hls/work_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/core.h>

#include "common/files.hpp"
#include "common/json.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

namespace {

// The recorded stream of an HLS work folder.
constexpr const char* kStreamKey = "hls-stream";

// Whether an entry of `recorded` stands at `name` in the open folder (at `at`) or, when that is a
// folder, anywhere inside it (no link followed).
bool holds_any(int dir_fd, const fs::path& at, const std::string& name, const KeptEntries& recorded,
               int depth = 0) {
  // A name without an identity, such as one where nothing stands, counts as not held.
  const auto id = identity_in(dir_fd, name);
  if (!id) return false;
  if (recorded.has(at / name, *id)) return true;
  // An entry at depth 16 is still compared above but no longer opened, which bounds both the
  // recursion and the descriptors held open, one for each level.
  if (depth >= 16) return false;
  // O_DIRECTORY makes this fail for a plain file and O_NOFOLLOW for a link, so both end as "not
  // held" once their own identity has been compared.
  UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.get() < 0) return false;
  auto names = folder_names(sub.get());
  if (!names) return false;
  return std::any_of(names->begin(), names->end(),
                     [&](const std::string& n) { return holds_any(sub.get(), at / name, n, recorded, depth + 1); });
}

}  // namespace

// ready_hls_segments compares this text as a whole with the stored one, so a change to the key
// order or the format makes every stored identity differ and its segments be cleared.
std::string hls_stream_identity_text(const HlsStreamIdentity& identity) {
  ordered_json j;
  j["stream"] = identity.stream;
  j["video"] = identity.video;
  j["audio"] = identity.audio ? ordered_json(*identity.audio) : ordered_json(nullptr);
  j["live"] = identity.live;
  j["segments"] = identity.segments;
  return dump_json(j);
}

Result<WorkFolder> hold_work_folder(OwnedFiles& files, const HeldFolder& dir, const std::string& name,
                                    const std::string& role) {
  auto made = files.work_folder(dir, numbered_names(name, ".kolvwork"), role);
  if (!made) return fail(std::move(made.error()));
  auto folder = HeldFolder::of(*made);
  if (!folder) return fail(std::move(folder.error()));
  MadeEntry entry{role, made->path, made->id, EntryKind::WorkFolder, EntryUse::Work, {}};
  return WorkFolder{dir, std::move(*folder), std::move(entry)};
}

// Only looks and deletes nothing. Failing to read the other downloads' entries fails the call
// instead of passing for "no others", and an empty list returns before the disk is walked.
Status no_others_at(const OwnedFiles& files, const WorkFolder& work, const std::vector<std::string>& names) {
  auto others = files.others_on(work.folder);
  if (!others) return fail(std::move(others.error()));
  if (others->empty()) return {};
  for (const std::string& name : names)
    if (holds_any(work.folder.fd(), work.folder.path(), name, *others))
      return fail(
          fmt::format("another download keeps its files at {}", (work.folder.path() / name).string()));
  return {};
}

Result<bool> ready_hls_segments(OwnedFiles& files, const WorkFolder& work, const HlsStreamIdentity& identity,
                                bool replaced) {
  const std::string wanted = hls_stream_identity_text(identity);
  if (!identity.live && !replaced) {
    auto stored = files.value(kStreamKey);
    if (!stored) return fail(std::move(stored.error()));
    // The outer test is for a recorded value at all: a folder with none is treated like one that
    // holds another stream.
    if (*stored && **stored == wanted) return true;
  }
  for (const char* rendition : {"v", "a"})
    if (auto cleared = files.clear_at(work.folder, rendition); !cleared) return fail(cleared.error());
  // Recorded only after both folders are cleared. Written first, a run stopped in between would
  // leave the new identity beside the old stream's segments, and the next run would keep them.
  if (auto put = files.put_value(kStreamKey, wanted); !put) return fail(std::move(put.error()));
  return false;
}

Result<MadeHandle> fresh_file(const HeldFolder& folder, const std::string& name, OwnedFiles* files) {
  const fs::path path = folder.path() / name;
  if (files) {
    if (auto cleared = files->clear_at(folder, name); !cleared) return fail(cleared.error());
  } else if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(last_os_error().context(fmt::format("could not create {}", path.string())));
  }
  // O_EXCL makes the open fail when something appears at the name after the delete above, instead
  // of opening it.
  UniqueFd fd(::openat(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(last_os_error().context(fmt::format("could not create {}", path.string())));
  // Read from the descriptor, not the name, so it is the identity of the file just made even if
  // the name has changed hands since.
  auto id = identity_of_fd(fd.get());
  if (!id) return fail(std::move(id.error()).context(fmt::format("could not create {}", path.string())));
  return MadeHandle{std::move(fd), path, name, *id, folder};
}

Result<std::optional<MadeHandle>> open_made_in(const HeldFolder& folder, const std::string& name, const EntryId& id) {
  const fs::path path = folder.path() / name;
  // Never blocks on a FIFO put there, and never follows a link.
  auto opened = open_no_follow(folder.fd(), name, OpenAs::ReadWrite);
  if (!opened) return fail(std::move(opened.error()).context(fmt::format("could not open {}", path.string())));
  if (!*opened) return std::optional<MadeHandle>{};
  UniqueFd fd = std::move(**opened);
  auto now = identity_of_fd(fd.get());
  if (!now) return fail(std::move(now.error()).context(fmt::format("could not open {}", path.string())));
  // Compared after opening, on the descriptor itself, so the file checked is the very file handed
  // out.
  if (!same_entry(id, *now)) return std::optional<MadeHandle>{};
  return std::optional<MadeHandle>(MadeHandle{std::move(fd), path, name, id, folder});
}

bool still_in_place(const MadeHandle& h) {
  auto at_name = identity_in(h.folder.fd(), h.name);
  return at_name && same_entry(h.id, *at_name);
}

void remove_made(const MadeHandle& h) {
  // The result is ignored: a file left behind is cleared when fresh_file next makes that name.
  if (still_in_place(h)) (void)::unlinkat(h.folder.fd(), h.name.c_str(), 0);
}

Result<MadeHandle> convert_in(OwnedFiles& files, const HeldFolder& work, const std::string& name,
                              const std::function<Status(const FfmpegFile& output)>& convert) {
  // A conversion cut short (the program killed while ffmpeg wrote) left a part of an MP4: never used.
  auto made = fresh_file(work, name, &files);
  if (!made) return fail(made.error());
  // The descriptor is only lent: `made` still owns it and returns it open, so `convert` must not
  // close it.
  if (auto c = convert(FfmpegFile{made->fd.get(), made->path}); !c) {
    remove_made(*made);
    return fail(c.error());
  }
  // A successful conversion is not enough: the bytes went to the descriptor, and if the name now
  // holds something else, the path no longer leads to them.
  if (!still_in_place(*made))
    return fail(fmt::format("could not move finished file {}: it was replaced", made->path.string()));
  return made;
}

void clear_work_folders(OwnedFiles& files, const std::string& role) {
  auto folders = files.entries(role);
  if (!folders) return;
  for (const MadeEntry& folder : *folders) {
    // The inner records are dropped only when the folder is really gone; otherwise they still
    // describe files that may stand there.
    if (files.remove(folder) != Removed::Deleted) continue;
    // What the download recorded inside went with the folder.
    auto all = files.entries();
    if (!all) continue;
    for (const MadeEntry& e : *all) {
      // Compares whole path components. For the folder /d/a.kolvwork, the entry /d/a.kolvwork/v/0
      // runs past its end and is forgotten, while /d/a.kolvwork2 differs in the last component and
      // stays. The second test leaves out the folder's own path.
      const auto [inside, rest] = std::mismatch(folder.path.begin(), folder.path.end(), e.path.begin(), e.path.end());
      if (inside == folder.path.end() && rest != e.path.end()) (void)files.forget(e.path);
    }
  }
}

Result<std::optional<fs::path>> finished_stream(OwnedFiles& files, const std::string& work_role) {
  auto done = files.finished();
  if (!done) return fail(std::move(done.error()));
  // Without a finished file the work folders are left as they are.
  if (!*done) return std::optional<fs::path>{};
  clear_work_folders(files, work_role);
  return std::optional<fs::path>((**done).path);
}

}  // namespace kolv::core
