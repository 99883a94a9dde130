#include "core/http/part_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/core.h>

#include "common/files.hpp"
#include "core/http/engine.hpp"
#include "core/http/resume.hpp"
#include "core/util.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

namespace {

// Part files held by running jobs of this process: two jobs must never write one part file.
class PartFileClaims {
 public:
  // One key per file, however the folder was spelt ("dl", "./dl", "/abs/dl").
  static std::string key(const fs::path& p) {
    return folder_identity(p).string();
  }
  bool try_claim(const fs::path& p) {
    std::lock_guard g(m_);
    return held_.insert(key(p)).second;
  }
  void release(const fs::path& p) {
    std::lock_guard g(m_);
    held_.erase(key(p));
  }

 private:
  std::mutex m_;
  std::set<std::string> held_;
};

PartFileClaims& part_claims() {
  static PartFileClaims c;
  return c;
}

// Opens the part file (creating it, never truncating it) and takes its lock. None when another
// process holds it. A part file renamed or replaced between the open and the lock (its holder just
// finished) is opened again, so the lock always covers the file at that path.
Result<std::optional<UniqueFd>> lock_part_file(const fs::path& part, bool& created) {
  for (int tries = 0; tries < 100; ++tries) {
    UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    created = fd.get() >= 0;
    if (!created && errno == EEXIST) fd = UniqueFd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(last_os_error());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::optional<UniqueFd>{};
      return fail(last_os_error());
    }
    struct stat held {
    }, at_path{};
    if (::fstat(fd.get(), &held) != 0) return fail(last_os_error());
    if (::stat(part.c_str(), &at_path) == 0 && held.st_dev == at_path.st_dev && held.st_ino == at_path.st_ino)
      return std::optional<UniqueFd>(std::move(fd));
  }
  return fail(fmt::format("the part file {} keeps being replaced", part.string()));
}

// A part file whose state names another link holds a paused download of that link: taking it
// over would throw that progress away. An unreadable state proves nothing.
bool saved_for_another_link(const fs::path& state_file, const std::string& url) {
  auto text = read_file(state_file);
  if (!text) return false;
  auto saved = saved_state_from_json(*text);
  return saved && saved->url != url;
}

}  // namespace

DownloadTarget::DownloadTarget(std::string name, const fs::path& dir, UniqueFd fd, bool created)
    : name_(std::move(name)), target_(dir / name_), fd_(std::move(fd)), created_(created) {
  std::tie(part_, state_) = part_file_paths(target_);
}

DownloadTarget::~DownloadTarget() {
  part_claims().release(part_);
}

Result<std::unique_ptr<DownloadTarget>> claim_target(const fs::path& dir, const std::string& name,
                                                     const std::string& url) {
  for (std::uint64_t n = 0;; ++n) {
    std::string candidate = n == 0 ? name : numbered_file_name(name, n);
    auto [part, state] = part_file_paths(dir / candidate);
    if (!part_claims().try_claim(part)) continue;
    bool created = false;
    auto locked = lock_part_file(part, created);
    if (!locked) {
      part_claims().release(part);
      return fail(locked.error());
    }
    if (!*locked || (!created && saved_for_another_link(state, url))) {
      part_claims().release(part);
      continue;
    }
    return std::make_unique<DownloadTarget>(candidate, dir, std::move(**locked), created);
  }
}

Result<fs::path> finish_download(const DownloadTarget& t, const fs::path& dir, JobStatusSender* status) {
  // The bytes reach the disk before the final name says the file is whole, and the name before
  // the state goes: a power cut leaves the part file with its state or the finished file, never
  // a finished name over data that was still in memory. Every transfer has ended by now, so the
  // wait holds up no connection.
  if (::fdatasync(t.fd()) != 0)
    return fail(last_os_error().context(fmt::format("could not write {} to disk", t.part().string())));
  auto final_path = move_to_free_name(t.part(), dir, t.name());
  if (!final_path) return final_path;
  (void)sync_folder(final_path->parent_path());  // the file is whole under its name either way
  std::error_code ec;
  fs::remove(t.state(), ec);
  if (status) publish_stage_only(*status, JobStage::Done);
  return final_path;
}

Status forget_saved_state(const DownloadTarget& t) {
  if (::unlink(t.state().c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
  return {};
}

void remove_working_files(const fs::path& dir, std::string_view file_name, const std::string& url,
                          bool shared) {
  const SideFiles side = side_files(dir, file_name);
  // A job of this process holds the part file: it is that job's.
  if (!part_claims().try_claim(side.data)) return;
  struct Release {
    const fs::path& part;
    ~Release() { part_claims().release(part); }
  } release{side.data};
  // Another process writes it. The lock is kept through the deletion.
  UniqueFd fd(::open(side.data.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return;
  if (auto text = read_file(side.state)) {
    auto saved = saved_state_from_json(*text);
    if (saved && saved->url != url) return;
    if (shared && !saved) return;
  } else if (shared) {
    return;
  }
  for (const fs::path& p : {side.data, side.state, side.temp_state}) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(p, ec))) fs::remove(p, ec);
  }
}

Status empty_part_file(int fd) {
  if (::ftruncate(fd, 0) != 0) return fail(last_os_error());
  return {};
}

Status allocate_part_file(int fd, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return fail(fmt::format("server reported a size no file can have ({} bytes)", size));
  if (auto st = empty_part_file(fd); !st) return st;
  int rc = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
  if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
    rc = ::ftruncate(fd, static_cast<off_t>(size));  // a file system without real reservation
  }
  if (rc != 0) {
    Error e = last_os_error();
    // A failed reservation may keep what it took; give the space back.
    (void)::ftruncate(fd, 0);
    return fail(std::move(e).context("not enough disk space?"));
  }
  return {};
}

}  // namespace kolv::core
