#include "core/hls/work_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include <fmt/core.h>

#include "common/files.hpp"
#include "common/json.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

namespace {

// The recorded stream of an HLS work folder.
constexpr const char* kStreamKey = "hls-stream";
// The size of the finished file, recorded before its final move.
constexpr const char* kFinalSizeKey = "stream-final-size";
constexpr const char* kFinalRole = "final";

// The folder `dir` as the record writes the folders of its entries.
fs::path record_folder(const fs::path& dir) { return (fs::absolute(dir) / "x").parent_path(); }

std::optional<std::uint64_t> parse_size(const std::string& text) {
  std::uint64_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string hls_stream_identity_text(const HlsStreamIdentity& identity) {
  ordered_json j;
  j["stream"] = identity.stream;
  j["video"] = identity.video;
  j["audio"] = identity.audio ? ordered_json(*identity.audio) : ordered_json(nullptr);
  j["live"] = identity.live;
  return dump_json(j);
}

Result<WorkFolder> own_work_folder(OwnedFiles& files, const fs::path& dir, const std::string& name,
                                   const std::string& role) {
  auto recorded = files.entries(role);
  if (!recorded) return fail(std::move(recorded.error()));
  if (!recorded->empty()) {
    auto open = OwnedFiles::open_entry(recorded->back());
    if (!open) return fail(std::move(open.error()));
    if (*open) return WorkFolder{recorded->back(), std::move(**open)};
  }
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows when the folder is made
  auto made = files.make_folder(dir, numbered_names(name, ".kolvwork"), role, EntryKind::WorkFolder, EntryUse::Work);
  if (!made) return fail(std::move(made.error()));
  MadeEntry entry{role, made->path, made->id, EntryKind::WorkFolder, EntryUse::Work, {}};
  return WorkFolder{std::move(entry), std::move(*made)};
}

Result<bool> ready_hls_segments(OwnedFiles& files, const WorkFolder& work, const HlsStreamIdentity& identity) {
  const std::string wanted = hls_stream_identity_text(identity);
  if (!identity.live) {
    auto stored = files.value(kStreamKey);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored && **stored == wanted) return true;
  }
  for (const char* rendition : {"v", "a"}) remove_in_folder(work.folder.fd.get(), rendition);
  if (auto put = files.put_value(kStreamKey, wanted); !put) return fail(std::move(put.error()));
  return false;
}

void remove_in_folder(int dir_fd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return;
    remove_folder_content(sub.get());
    (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  } else {
    (void)::unlinkat(dir_fd, name.c_str(), 0);  // a link goes as a link
  }
}

std::optional<fs::path> finished_stream_file(const OwnedFiles& files, const fs::path& dir) {
  auto finals = files.entries(kFinalRole);
  if (!finals || finals->empty()) return std::nullopt;
  // Only the newest move counts, and only into the target folder (a file moved inside the work
  // folder is no finished file).
  const MadeEntry& e = finals->back();
  if (e.path.parent_path() != record_folder(dir)) return std::nullopt;
  auto size_text = files.value(kFinalSizeKey);
  if (!size_text || !*size_text) return std::nullopt;
  auto size = parse_size(**size_text);
  auto open = OwnedFiles::open_entry(e);
  if (!size || !open || !*open) return std::nullopt;
  struct stat st{};
  if (::fstat((*open)->fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != *size) return std::nullopt;
  return e.path;
}

Result<fs::path> move_made_file(OwnedFiles& files, const MadeHandle& h, const fs::path& dir, const std::string& name,
                                const std::string& role) {
  if (role == kFinalRole) {
    struct stat st{};
    if (::fstat(h.fd.get(), &st) != 0)
      return fail(last_os_error().context(fmt::format("could not move finished file {}", h.path.string())));
    if (auto put = files.put_value(kFinalSizeKey, std::to_string(st.st_size)); !put) return fail(std::move(put.error()));
  }
  return files.move_own(h, dir, numbered_names(name), role, EntryUse::Result);
}

Result<fs::path> move_out_of_work(OwnedFiles& files, const WorkFolder& work, const std::string& inner,
                                  const fs::path& dir, const std::string& name, const std::string& role) {
  const fs::path path = work.folder.path / inner;
  UniqueFd fd(::openat(work.folder.fd.get(), inner.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
    return fail(last_os_error().context(fmt::format("could not move finished file {}", path.string())));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("could not move finished file {}: not a file", path.string()));
  auto id = identity_of_fd(fd.get());
  if (!id) return fail(std::move(id.error()).context(fmt::format("could not move finished file {}", path.string())));
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows at the move
  return move_made_file(files, MadeHandle{std::move(fd), path, inner, *id}, dir, name, role);
}

}  // namespace kolv::core
