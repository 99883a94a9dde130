// Making a download's entries: each at the first free name, recorded before it exists.
#include "core/owned.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <fmt/core.h>

#include "core/owned/internal.hpp"

namespace kolv::core {

namespace fs = std::filesystem;
using namespace owned_detail;

namespace owned_detail {

// Where the n-th name leads; a name that is empty, "." or ".." or holds a separator never does.
std::optional<std::string> usable_name(const NameAt& name_at, std::uint64_t n) {
  std::string name = name_at(n);
  // Names are used relative to the held folder's descriptor, so a separator or ".." would lead out
  // of that folder. Callers stop with an error on such a name and do not try the next number.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  return name;
}


}  // namespace owned_detail

#ifdef KOLV_TEST_HOOKS
namespace test_hooks {
// Called by hook() in a test build; while it is empty, hook() does nothing.
std::function<void(const char* moment, int dir_fd, const std::string& name)> at;
}
#endif

// Each try goes through four steps: find a free name, record it as pending, create the file
// exclusively, then confirm the record with the identity read from the open descriptor. The handle
// returned keeps that descriptor open for reading and writing. `name_at` is asked for n = 0, 1, 2
// and so on, so it has to give a different name for each n to get past a taken one.
Result<MadeHandle> OwnedFiles::make_file(const HeldFolder& dir, const NameAt& name_at,
                                         const std::string& role, EntryUse use, const std::string& tag) {
  for (std::uint64_t n = 0; n < kMaxNameTries; ++n) {
    auto name = usable_name(name_at, n);
    if (!name) return fail(fmt::format("no usable file name in {}", dir.path().string()));
    // This check spares a pending record for a name plainly in use. It does not reserve the name:
    // O_EXCL below decides.
    if (identity_in(dir.fd(), *name)) continue;  // taken, a dangling link included
    const fs::path path = dir.path() / *name;
    // Recorded before it exists: a kill right after the create leaves an entry the record names.
    MadeEntry e{role, path, {}, EntryKind::File, use, tag};
    // The record holds the role as the member role() gives it, which is the form mark() compares
    // with. The parameter hides that member, hence `this->`.
    e.role = this->role(role);
    if (auto pending = store_->add_pending(owner_, e); !pending)
      return fail(std::move(pending.error()).context(fmt::format("could not record {}", path.string())));
    UniqueFd fd(::openat(dir.fd(), name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      Error err = last_os_error();
      const int code = errno;
      (void)store_->drop(owner_, path);
      // Something took the name between the check and the create. Its pending record is dropped by
      // now, so what stands there is not left recorded as the download's.
      if (code == EEXIST) continue;
      return fail(std::move(err).context(fmt::format("could not create {}", path.string())));
    }
    hook("made", dir.fd(), *name);
    // Read through the descriptor, so this is the identity of the file just created, whatever
    // stands at the name by now.
    auto id = identity_of_fd(fd.get());
    // The mark goes into `*id` before the entry is confirmed; a record confirmed first would lack
    // it. A file system that refuses the attribute is no failure here, while a full disk or a
    // write error is.
    if (id && !give_made_mark(fd.get(), *id)) id = fail(last_os_error());
    if (id) {
      e.id = *id;
      if (auto confirmed = store_->confirm(owner_, e); !confirmed)
        id = fail(std::move(confirmed.error()).context(fmt::format("could not record {}", path.string())));
    }
    // Reached when the identity, the mark or the confirmation failed: neither the file nor its
    // record is to stay behind.
    if (!id) {
      (void)::unlinkat(dir.fd(), name->c_str(), 0);
      (void)store_->drop(owner_, path);
      return fail(std::move(id.error()).context(fmt::format("could not create {}", path.string())));
    }
    return MadeHandle{std::move(fd), path, *name, e.id, dir};
  }
  return fail(fmt::format("no free file name in {}", dir.path().string()));
}

// Returns the entries in the order of `files`, without open descriptors. On a failure part way,
// the files made so far stay on disk and in the record, and the caller gets the error.
Result<std::vector<MadeEntry>> OwnedFiles::make_files(const HeldFolder& dir, const std::vector<FileToMake>& files) {
  // The names first, each the first free one and none twice; all of them recorded pending in one
  // write before the first is made, as make_file records each before it makes it.
  std::vector<MadeEntry> out;
  // Names chosen in this call are not on disk yet, so identity_in cannot see them. With two files
  // both wanting "a.bin", the first takes it at n = 0; the second finds it in `taken` and goes on
  // to its name for n = 1.
  std::set<std::string> taken;
  for (const FileToMake& f : files) {
    std::optional<std::string> name;
    for (std::uint64_t n = 0; n < kMaxNameTries && !name; ++n) {
      auto tried = usable_name(f.name_at, n);
      if (!tried) return fail(fmt::format("no usable file name in {}", dir.path().string()));
      if (!taken.count(*tried) && !identity_in(dir.fd(), *tried)) name = std::move(tried);
    }
    if (!name) return fail(fmt::format("no free file name in {}", dir.path().string()));
    taken.insert(*name);
    MadeEntry e{role(f.role), dir.path() / *name, {}, EntryKind::File, f.use, f.tag};
    out.push_back(std::move(e));
  }
  {
    // The block ends with the commit, before the first file is created below; a kill between two
    // creates then leaves no file without a record.
    MadeStore::Batch batch(*store_, false);
    for (const MadeEntry& e : out)
      if (auto pending = store_->add_pending(owner_, e); !pending)
        return fail(std::move(pending.error()).context(fmt::format("could not record {}", e.path.string())));
    if (auto done = batch.commit(); !done)
      return fail(std::move(done.error()).context(fmt::format("could not record {}", dir.path().string())));
  }
  // Made one by one; a name taken meanwhile goes the way of make_file, to the next free one. Each
  // one made is confirmed in one write at the end; what was not made leaves its pending record.
  std::vector<MadeEntry> made;
  // Reads the other way round from its name: it is true while nothing has failed, so the loop runs
  // as long as it holds, and `!failed` further down means that there is an error.
  Status failed;
  for (std::size_t i = 0; i < out.size() && failed; ++i) {
    MadeEntry& e = out[i];
    const std::string name = e.path.filename().string();
    UniqueFd fd(::openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      Error err = last_os_error();
      const int code = errno;
      (void)store_->drop(owner_, e.path);
      if (code != EEXIST) {
        failed = fail(std::move(err).context(fmt::format("could not create {}", e.path.string())));
        break;
      }
      // `files` and `out` run in step, so `files[i]` is the request behind `e`. make_file starts
      // again at n = 0 and both records and confirms what it makes, which is why this entry gets
      // its new path and identity here but is not added to `made`.
      auto alone = make_file(dir, files[i].name_at, files[i].role, files[i].use, files[i].tag);
      if (!alone) {
        failed = fail(std::move(alone.error()));
        break;
      }
      e.path = alone->path;
      e.id = alone->id;
      continue;
    }
    hook("made", dir.fd(), name);
    auto id = identity_of_fd(fd.get());
    if (id && !give_made_mark(fd.get(), *id)) id = fail(last_os_error());
    if (!id) {
      (void)::unlinkat(dir.fd(), name.c_str(), 0);
      (void)store_->drop(owner_, e.path);
      failed = fail(std::move(id.error()).context(fmt::format("could not create {}", e.path.string())));
      break;
    }
    // Also what tells this entry from one never made: the cleanup at the end drops entries whose
    // inode number is still 0.
    e.id = *id;
    made.push_back(e);
  }
  {
    // Runs after a failure too, so that files made before it are confirmed and do not stay
    // pending.
    MadeStore::Batch batch(*store_);
    for (const MadeEntry& e : made)
      if (auto confirmed = store_->confirm(owner_, e); !confirmed)
        return fail(std::move(confirmed.error()).context(fmt::format("could not record {}", e.path.string())));
    if (auto done = batch.commit(); !done)
      return fail(std::move(done.error()).context(fmt::format("could not record {}", dir.path().string())));
  }
  if (!failed) {
    // What was not made is not recorded either.
    for (const MadeEntry& e : out)
      if (e.id.ino == 0) (void)store_->drop(owner_, e.path);
    return fail(std::move(failed.error()));
  }
  return out;
}

// The same steps as make_file, except that mkdir gives no descriptor: the folder has to be opened
// by name afterwards, and its identity is read from that.
Result<MadeHandle> OwnedFiles::make_folder(const HeldFolder& dir, const NameAt& name_at,
                                           const std::string& role, EntryKind kind, EntryUse use,
                                           const std::string& tag) {
  // A folder is never recorded as a file: kind_matches would then refuse it each time it is looked
  // for.
  if (kind == EntryKind::File) kind = EntryKind::WorkFolder;
  for (std::uint64_t n = 0; n < kMaxNameTries; ++n) {
    auto name = usable_name(name_at, n);
    if (!name) return fail(fmt::format("no usable folder name in {}", dir.path().string()));
    if (identity_in(dir.fd(), *name)) continue;
    const fs::path path = dir.path() / *name;
    MadeEntry e{role, path, {}, kind, use, tag};
    e.role = this->role(role);
    if (auto pending = store_->add_pending(owner_, e); !pending)
      return fail(std::move(pending.error()).context(fmt::format("could not record {}", path.string())));
    // mkdir fails with EEXIST on whatever holds the name, a dangling link included, so it needs no
    // exclusive flag.
    if (::mkdirat(dir.fd(), name->c_str(), 0755) != 0) {
      Error err = last_os_error();
      const int code = errno;
      (void)store_->drop(owner_, path);
      if (code == EEXIST) continue;
      return fail(std::move(err).context(fmt::format("could not create the folder {}", path.string())));
    }
    hook("made", dir.fd(), *name);
    // O_DIRECTORY and O_NOFOLLOW make the open fail if a file or a link has taken the folder's
    // place since the mkdir.
    UniqueFd fd(::openat(dir.fd(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto id = fd.get() >= 0 ? identity_of_fd(fd.get()) : Result<EntryId>(fail(last_os_error()));
    if (id && !give_made_mark(fd.get(), *id)) id = fail(last_os_error());
    if (id) {
      e.id = *id;
      if (auto confirmed = store_->confirm(owner_, e); !confirmed) id = fail(std::move(confirmed.error()));
    }
    if (!id) {
      (void)::unlinkat(dir.fd(), name->c_str(), AT_REMOVEDIR);
      (void)store_->drop(owner_, path);
      return fail(
          std::move(id.error()).context(fmt::format("could not create the folder {}", path.string())));
    }
    return MadeHandle{std::move(fd), path, *name, e.id, dir};
  }
  return fail(fmt::format("no free folder name in {}", dir.path().string()));
}

// Returns the record entry and no handle. The target is stored as given and need not exist. A link
// gets no mark of its own, as Linux allows no user attributes on links; its identity alone tells
// it later.
Result<MadeEntry> OwnedFiles::make_link(const HeldFolder& dir, const NameAt& name_at, const std::string& target,
                                        const std::string& role, EntryUse use, const std::string& tag) {
  for (std::uint64_t n = 0; n < kMaxNameTries; ++n) {
    auto name = usable_name(name_at, n);
    if (!name) return fail(fmt::format("no usable link name in {}", dir.path().string()));
    if (identity_in(dir.fd(), *name)) continue;
    const fs::path path = dir.path() / *name;
    MadeEntry e{role, path, {}, EntryKind::Link, use, tag};
    e.role = this->role(role);
    if (auto pending = store_->add_pending(owner_, e); !pending)
      return fail(std::move(pending.error()).context(fmt::format("could not record {}", path.string())));
    if (::symlinkat(target.c_str(), dir.fd(), name->c_str()) != 0) {
      Error err = last_os_error();
      const int code = errno;
      (void)store_->drop(owner_, path);
      if (code == EEXIST) continue;
      return fail(std::move(err).context(fmt::format("could not create the link {}", path.string())));
    }
    hook("made", dir.fd(), *name);
    // A link cannot be made open: what stands at the name is taken as the link made only when it
    // is a link with the very target.
    UniqueFd fd(::openat(dir.fd(), name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    EntryId id;
    unsigned mode = 0;
    // One byte longer than the target, so that a longer link shows. For the target "a/b" the
    // buffer holds 4 bytes: a link to "a/bc" reads as 4, not 3, and is refused, where a buffer of
    // 3 would cut it to a match.
    std::string there(target.size() + 1, '\0');
    // The empty name reads the link the descriptor itself is open on, so the target and the
    // identity below belong to the same entry.
    const ssize_t len = fd.get() >= 0 ? ::readlinkat(fd.get(), "", there.data(), there.size()) : -1;
    // On a mismatch the record alone is dropped; what stands at the name is left, as it is not
    // known to be the download's.
    if (fd.get() < 0 || !read_identity(fd.get(), "", AT_EMPTY_PATH, id, mode) || !S_ISLNK(mode) ||
        len != static_cast<ssize_t>(target.size()) || there.compare(0, target.size(), target) != 0) {
      (void)store_->drop(owner_, path);
      return fail(fmt::format("could not create the link {}: something else stands there", path.string()));
    }
    e.id = id;
    if (auto confirmed = store_->confirm(owner_, e); !confirmed) {
      (void)::unlinkat(dir.fd(), name->c_str(), 0);
      (void)store_->drop(owner_, path);
      return fail(std::move(confirmed.error()).context(fmt::format("could not record {}", path.string())));
    }
    return e;
  }
  return fail(fmt::format("no free link name in {}", dir.path().string()));
}

// Gives the role's recorded folder again when it still stands in `dir`, so that work goes on in
// it; otherwise clears the older ones and makes a new one.
Result<MadeHandle> OwnedFiles::work_folder(const HeldFolder& dir, const NameAt& name_at,
                                           const std::string& role) {
  auto recorded = entries(role);
  if (!recorded) return fail(std::move(recorded.error()));
  if (!recorded->empty()) {
    const MadeEntry& newest = recorded->back();
    // A folder recorded under another parent is not reused, even if it still stands.
    if (newest.path.parent_path() == dir.path()) {
      // An error here means the folder could not be checked, which is not the same as gone: the
      // call stops, and nothing is removed or made in its place.
      auto now = current(newest);
      if (!now) return fail(std::move(now.error()));
      if (*now) {
        auto open = open_entry(**now);
        if (!open) return fail(std::move(open.error()));
        if (*open) {
          // The mark is checked on reuse as well: its file may be gone, or have another inode
          // number since the last mount.
          if (auto marked = mark(**open); !marked) return fail(std::move(marked.error()));
          return std::move(**open);
        }
      }
    }
  }
  // An older folder of the role that is gone or was replaced is dropped from the record; one still
  // standing goes with what it holds.
  for (const MadeEntry& e : *recorded) (void)remove(e);
  auto made = make_folder(dir, name_at, role, EntryKind::WorkFolder, EntryUse::Work);
  if (!made) return made;
  if (auto marked = mark(*made); !marked) return fail(std::move(marked.error()));
  return made;
}

// Makes sure the work folder holds a sealed file by which known_without_inode can tell it. A mark
// still good is kept, one whose inode number changed gets its record brought up to date, and
// failing both a new one is made.
Status OwnedFiles::mark(const MadeHandle& work) {
  // Where inode numbers last (a generation, a birth time or the download's mark is kept), the
  // folder's own identity tells it.
  if (numbers_last(work.id)) return {};
  auto below = store_->below(owner_, work.path);
  if (!below) return fail(std::move(below.error()));
  const Lookup lookup{store_.get(), owner_};
  for (const MadeEntry& m : *below) {
    // A negative size means no seal was recorded, as when a kill came before the reseal below;
    // such a file cannot tell the folder.
    if (m.role != role(kMarkRole) || m.path.parent_path() != work.path || m.seal.size < 0) continue;
    const std::string name = m.path.filename().string();
    UniqueFd fd = opened_or_none(work.fd.get(), name, OpenAs::Read);
    EntryId id;
    unsigned mode = 0;
    // The open descriptor is passed, so is_made needs neither a folder nor a name to open.
    if (fd.get() < 0 || !read_identity(fd.get(), "", AT_EMPTY_PATH, id, mode) ||
        !is_made(m, id, mode, fd.get(), -1, nullptr, lookup))
      continue;
    // is_made accepts a matching inode number without looking at the seal, but after the next
    // mount the seal may be all there is to go by, so it has to hold now.
    auto sealed = seal_of_fd(fd.get());
    if (!sealed || !(*sealed == m.seal)) continue;
    if (m.id == id) return {};
    // Same file, new number: recorded with inode 12 and read as 57 after a mount, it was matched
    // by its seal. Only the identity in the record changes.
    MadeEntry now = m;
    now.id = id;
    return store_->add(owner_, now, false);
  }
  auto held = HeldFolder::of(work);
  if (!held) return fail(std::move(held.error()));
  const std::string name = private_name(kMarkPrefix);
  // One try only: from n = 1 the name is empty, which usable_name refuses, so a taken name ends in
  // an error.
  auto made = make_file(*held, [&](std::uint64_t n) { return n == 0 ? name : std::string(); }, kMarkRole);
  if (!made) return fail(std::move(made.error()));
  if (auto written = write_all(made->fd.get(), name); !written)
    return fail(std::move(written.error()).context(fmt::format("could not write {}", made->path.string())));
  // Has to follow the write, which changes the size and modification time that a seal consists of.
  return reseal(*made);
}

}  // namespace kolv::core
