#include "core/http/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include <fmt/core.h>

#include "common/files.hpp"
#include "core/util.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

namespace {

// Names passed over because a file stands at them, before one is tried regardless.
constexpr std::uint64_t kMaxNamesPassed = 10000;

// The name the download was first asked for, kept with its record: a later run is asked for the
// name an earlier one showed ("f (1).bin"), and numbering that again would give "f (1) (1).bin".
constexpr const char* kAskedNameKey = "http.name";

std::string name_without_suffix(const std::string& part_name, const std::string& fallback) {
  const std::string_view suffix = kPartSuffix;
  if (part_name.size() > suffix.size() && part_name.ends_with(suffix))
    return part_name.substr(0, part_name.size() - suffix.size());
  return fallback;
}

// Whether the newest recorded entry of `role` was made in `dir`. A stream's fetch is given a new
// work folder when its old one is gone: what it made in the old one is no part of this run.
Result<bool> newest_lies_in(const OwnedFiles& owned, const std::string& role, const HeldFolder& dir) {
  auto recorded = owned.entries(role);
  if (!recorded) return fail(std::move(recorded.error()));
  if (recorded->empty()) return false;
  return fs::absolute(recorded->back().path.parent_path()).lexically_normal() == dir.path();
}

}  // namespace

DownloadTarget::DownloadTarget(std::shared_ptr<OwnedFiles> owned, MadeHandle part, std::string name,
                               std::string asked, bool created)
    : owned_(std::move(owned)),
      part_(std::move(part)),
      name_(std::move(name)),
      asked_(std::move(asked)),
      created_(created) {}

void DownloadTarget::discard() const {
  (void)owned_->drop_value(kResumeStateKey);
  (void)owned_->remove(MadeEntry{"part", part_.path, part_.id, EntryKind::File, EntryUse::Work, {}});
}

Result<HeldFolder> hold_download_folder(const OwnedFiles& owned, const fs::path& dir) {
  return owned.download_folder(dir);
}

Result<std::unique_ptr<DownloadTarget>> open_target(const std::shared_ptr<OwnedFiles>& owned,
                                                    const HeldFolder& dir, const std::string& name) {
  auto kept = owned->value(kAskedNameKey);
  if (!kept) return fail(std::move(kept.error()));
  const std::string asked = *kept ? **kept : name;
  if (!*kept) {
    if (auto put = owned->put_value(kAskedNameKey, asked); !put) return fail(std::move(put.error()));
  }
  auto here = newest_lies_in(*owned, "part", dir);
  if (!here) return fail(std::move(here.error()));
  if (*here) {
    // A part whose drive is away fails here, its record and state kept for when it is back.
    auto own = owned->open_own(dir, "part");
    if (!own) return fail(std::move(own.error()));
    if (*own) {
      std::string shown = name_without_suffix((*own)->name, asked);
      return std::make_unique<DownloadTarget>(owned, std::move(**own), std::move(shown), asked, false);
    }
  }
  // Whatever stands at a part file's recorded path now is not the download's: the record of it
  // goes, and with it the state that described its bytes.
  if (auto old = owned->entries("part"); old) {
    for (const MadeEntry& e : *old) (void)owned->forget(e.path);
  }
  if (auto dropped = owned->drop_value(kResumeStateKey); !dropped) return fail(std::move(dropped.error()));
  // A name is taken only where the finished file's name is free as well: the name the download
  // shows while it runs is then the one its file ends under, unless something takes it meanwhile.
  NameAt names = [dir, asked, number = std::uint64_t{0}](std::uint64_t) mutable {
    for (std::uint64_t tries = 0;; ++tries) {
      std::string candidate = number == 0 ? asked : numbered_file_name(asked, number);
      ++number;
      if (tries >= kMaxNamesPassed || !identity_in(dir.fd(), candidate)) return candidate + kPartSuffix;
    }
  };
  auto made = owned->make_file(dir, names, "part");
  if (!made) return fail(std::move(made.error()));
  std::string shown = name_without_suffix(made->name, asked);
  return std::make_unique<DownloadTarget>(owned, std::move(*made), std::move(shown), asked, true);
}

Result<std::optional<MadeHandle>> finished_in(const OwnedFiles& owned, const HeldFolder& dir) {
  auto here = newest_lies_in(owned, "final", dir);
  if (!here) return fail(std::move(here.error()));
  if (!*here) return std::optional<MadeHandle>{};
  return owned.finished(dir, "final");
}

std::optional<SavedState> whole_part(const DownloadTarget& t, const std::string& url, const ProbeInfo& probe) {
  if (t.created()) return std::nullopt;
  auto text = t.owned().value(kResumeStateKey);
  if (!text || !*text) return std::nullopt;
  auto saved = saved_state_from_json(**text);
  struct stat st{};
  if (!saved || saved->url != url || saved_bytes(*saved) != saved->size || (probe.size && *probe.size != saved->size) ||
      ::fstat(t.fd(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != saved->size)
    return std::nullopt;
  return *saved;
}

namespace {

// The state and the part's size and time at this moment, in one write.
Status record_state(const DownloadTarget& t, const SavedState& state) {
  auto batch = t.owned().batch(false);
  if (auto put = t.owned().put_value(kResumeStateKey, saved_state_to_json(state)); !put) return put;
  (void)t.owned().reseal(t.handle());
  return batch.commit();
}

}  // namespace

Status save_resume_state(const DownloadTarget& t, const SavedState& state) {
  // The data first: a saved state must never claim bytes the disk does not hold yet.
  if (::fdatasync(t.fd()) != 0) return fail(last_os_error());
  return record_state(t, state);
}

Status forget_saved_state(const DownloadTarget& t) { return t.owned().drop_value(kResumeStateKey); }

Result<fs::path> finish_download(const DownloadTarget& t, const SavedState& whole, JobStatusSender* status) {
  // The name it showed first; when that is taken by now, the next free one numbered from the
  // asked name (never "f (1) (1).bin").
  NameAt names = [shown = t.name(), asked = t.asked()](std::uint64_t n) {
    return n == 0 ? shown : numbered_file_name(asked, n);
  };
  // The move syncs the bytes first, then records the final name and, in the same write, that the
  // part is whole: a power cut or a kill leaves the part file with its state or the finished file,
  // never a state or a finished name over data that was still in memory. Every transfer has ended
  // by now, so the wait holds up no connection.
  auto final_path = t.owned().move_own(t.handle(), t.folder(), names, "final", EntryUse::Result,
                                       [&] { return record_state(t, whole); });
  if (!final_path) return final_path;
  if (status) publish_stage_only(*status, JobStage::Done);
  return final_path;
}

Status empty_part_file(int fd) {
  if (::ftruncate(fd, 0) != 0) return fail(last_os_error());
  return {};
}

Status allocate_part_file(const DownloadTarget& t, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return fail(fmt::format("server reported a size no file can have ({} bytes)", size));
  const int fd = t.fd();
  if (auto st = empty_part_file(fd); !st) return st;
  int rc = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
  if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
    rc = ::ftruncate(fd, static_cast<off_t>(size));  // a file system without real reservation
  }
  if (rc != 0) {
    Error e = last_os_error();
    // A failed reservation may keep what it took; give the space back.
    (void)::ftruncate(fd, 0);
    return fail(std::move(e)
                    .context(fmt::format("could not reserve {} bytes for {}", size, t.part().string()))
                    .context("not enough disk space?"));
  }
  return {};
}

}  // namespace kolv::core
