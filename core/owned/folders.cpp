// The folders a download works in, held open once checked, and the download's own folder kept
// with the file system it lies on.
#include "core/owned.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include <fmt/core.h>

#include "core/owned/internal.hpp"

namespace kolv::core {

namespace fs = std::filesystem;
using namespace owned_detail;

namespace owned_detail {

// The folder an entry lies in, held; FolderGone when it is not there.
Result<HeldFolder> parent_of(const fs::path& path) {
  return HeldFolder::open(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

// The path a folder is held under (as HeldFolder::open takes it).
fs::path held_path(const fs::path& dir) {
  const fs::path abs = fs::absolute(dir).lexically_normal();
  return abs.has_filename() ? abs : abs.parent_path();
}

Error folder_gone(const fs::path& folder) {
  return Error(fmt::format("the folder {} is not there (is its drive connected?)", folder.string()),
               ErrorKind::FolderGone);
}

}  // namespace owned_detail

namespace {

// The value a download's folder is kept under (with the record's owner, whatever its scope): the
// file system it lay on when it was made or found, a space, and its path.
constexpr const char* kFolderKey = "folder";

std::string kept_folder(const HeldFolder& held) {
  return fmt::format("{} {}", held.id().fs, held.path().string());
}

std::optional<std::pair<std::uint64_t, fs::path>> parse_kept_folder(const std::string& value) {
  const auto space = value.find(' ');
  if (space == std::string::npos) return std::nullopt;
  std::uint64_t fs_id = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + space, fs_id);
  if (ec != std::errc() || end != value.data() + space) return std::nullopt;
  return std::make_pair(fs_id, fs::path(value.substr(space + 1)));
}

}  // namespace

// --- held folders ---

Result<HeldFolder> HeldFolder::open(const fs::path& path) {
  const fs::path abs = fs::absolute(path).lexically_normal();
  const fs::path clean = abs.has_filename() ? abs : abs.parent_path();
  // The folder itself may be reached through a link the user made (a Downloads folder on another
  // disk): it is held as whatever it is now, and everything after goes through the descriptor.
  UniqueFd fd(::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail(folder_gone(clean));
    return fail(last_os_error().context(fmt::format("could not open the folder {}", clean.string())));
  }
  HeldFolder h;
  h.fd_ = std::make_shared<UniqueFd>(std::move(fd));
  h.path_ = clean;
  auto id = identity_of_fd(h.fd());
  if (!id)
    return fail(std::move(id.error()).context(fmt::format("could not open the folder {}", clean.string())));
  h.id_ = *id;
  return h;
}

Result<HeldFolder> HeldFolder::make(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    return fail(Error(fmt::format("{} (os error {})", ec.message(), ec.value()))
                    .context(fmt::format("could not create the folder {}", path.string())));
  }
  return open(path);
}

Result<HeldFolder> HeldFolder::of(const MadeHandle& h) {
  UniqueFd fd(::fcntl(h.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (fd.get() < 0)
    return fail(last_os_error().context(fmt::format("could not open the folder {}", h.path.string())));
  HeldFolder f;
  f.fd_ = std::make_shared<UniqueFd>(std::move(fd));
  f.path_ = h.path;
  f.id_ = h.id;
  return f;
}

Result<HeldFolder> HeldFolder::sub(const std::string& name) const {
  UniqueFd fd(::openat(this->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return fail(folder_gone(path_ / name));
    return fail(
        last_os_error().context(fmt::format("could not open the folder {}", (path_ / name).string())));
  }
  HeldFolder f;
  f.fd_ = std::make_shared<UniqueFd>(std::move(fd));
  f.path_ = path_ / name;
  auto id = identity_of_fd(f.fd());
  if (!id) return fail(std::move(id.error()));
  f.id_ = *id;
  return f;
}

Result<std::optional<UniqueFd>> open_no_follow(int dir_fd, const std::string& name, OpenAs as) {
  const int flags = as == OpenAs::Folder ? O_RDONLY | O_DIRECTORY
                                         : (as == OpenAs::Read ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_NOCTTY;
  UniqueFd fd(::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // Nothing there, a link, a folder where a file was, or the reverse; a FIFO or a device.
    if (errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == ENOTDIR || errno == ENXIO ||
        errno == EWOULDBLOCK)
      return std::optional<UniqueFd>{};
    return fail(last_os_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (as == OpenAs::Folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    fd.reset();
    errno = EINVAL;
    return std::optional<UniqueFd>{};
  }
  if (as != OpenAs::Folder) {
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(last_os_error());
  }
  return std::optional<UniqueFd>(std::move(fd));
}

namespace owned_detail {

UniqueFd opened_or_none(int dir_fd, const std::string& name, OpenAs as) {
  auto fd = open_no_follow(dir_fd, name, as);
  return fd && *fd ? std::move(**fd) : UniqueFd();
}

}  // namespace owned_detail

Result<HeldFolder> OwnedFiles::download_folder(const fs::path& dir) const {
  auto kept = store_->value(owner_, kFolderKey);
  if (!kept) return fail(std::move(kept.error()));
  if (*kept) {
    if (auto was = parse_kept_folder(**kept); was && was->second == held_path(dir)) {
      auto held = HeldFolder::open(dir);
      if (!held) return held;
      if (was->first != 0 && !same_file_system(was->first, held->id()))
        return fail(folder_gone(held->path()));
      return held;
    }
  }
  auto has = has_record();
  if (!has) return fail(std::move(has.error()));
  if (*has) return HeldFolder::open(dir);
  auto held = HeldFolder::make(dir);
  if (!held) return held;
  if (auto put = store_->put_value(owner_, kFolderKey, kept_folder(*held)); !put)
    return fail(
        std::move(put.error()).context(fmt::format("could not record the folder {}", held->path().string())));
  return held;
}

Status OwnedFiles::keep_folder(const fs::path& dir) const {
  auto held = HeldFolder::open(dir);
  if (!held) return held.error().kind() == ErrorKind::FolderGone ? Status{} : fail(std::move(held.error()));
  return store_->put_value(owner_, kFolderKey, kept_folder(*held));
}

}  // namespace kolv::core
