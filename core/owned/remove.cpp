// Deleting a download's entries: each moved to a private name, checked there, and only then
// deleted.
#include "core/owned.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>

#include <fmt/core.h>

#include "core/owned/internal.hpp"

namespace kolv::core {

namespace fs = std::filesystem;
using namespace owned_detail;

namespace owned_detail {

std::string private_name(const char* prefix) {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard g(m);
  return fmt::format("{}{:016x}", prefix, rng());
}

// Whether nothing stands at `name` in the open folder: a call that fails for another reason (the
// drive gone) proves nothing about the name.
bool gone_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Whether the drive a held folder lies on is lost (its FUSE driver ended, the device pulled out):
// every call through the folder fails then, not one for an entry alone.
bool drive_lost(const HeldFolder& folder) {
  struct statfs sf {};
  return ::fstatfs(folder.fd(), &sf) != 0;
}

}  // namespace owned_detail

Result<std::vector<std::string>> folder_names(int dir_fd) {
  const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return fail(last_os_error());
  DIR* d = ::fdopendir(dup_fd);
  if (!d) {
    Error e = last_os_error();
    ::close(dup_fd);
    return fail(std::move(e));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

namespace {

// Deletes what the open folder holds except the entries in `keep` (and the folders that hold
// them); true when it is empty afterwards. No link is followed.
// `at`: the folder's path as recorded, for telling the entries kept by their paths too.
bool remove_content_except(int dir_fd, const fs::path& at, const KeptEntries& keep) {
  auto names = folder_names(dir_fd);
  if (!names) return false;
  bool empty = true;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (keep.has_at(dir_fd, name, at / name, st.st_ino)) {
      empty = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0 || !remove_content_except(sub.get(), at / name, keep)) {
        empty = false;
        continue;
      }
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) empty = false;
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      empty = false;
    }
  }
  return empty;
}

// An entry on its way out: its record, the folder it lies in, and the private name it is moved to
// (recorded as such before the move, so a kill in between leaves it to the next settle).
struct Going {
  MadeEntry entry;
  HeldFolder folder;
  std::string name;    // where it stood
  std::string hidden;  // where it goes first
  Removed outcome = Removed::Deleted;
};

MadeEntry hidden_record(const Going& g) {
  MadeEntry rec = g.entry;
  rec.path = g.folder.path() / g.hidden;
  rec.role = std::string(kRemovingRole) + ":" + g.name;
  rec.use = EntryUse::Work;
  return rec;
}

}  // namespace

namespace owned_detail {

// Checks the entry now at the private name and deletes it when it is the download's (sealed as
// it was left); anything else goes back to the name it stood at. What another download records
// inside a work folder stays, and the folder with it, back at its name.
Removed delete_hidden(MadeStore& store, std::int64_t owner, const MadeEntry& e, const HeldFolder& folder,
                      const std::string& name, const std::string& hidden) {
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(folder.fd(), hidden.c_str(), 0, id, mode))
    return errno == ENOENT ? Removed::Deleted : Removed::Unreachable;
  Removed outcome = Removed::Deleted;
  if (!is_made(e, id, mode, -1, folder.fd(), hidden.c_str(), Lookup{&store, owner})) {
    outcome = Removed::NotOurs;
  } else if (e.kind == EntryKind::Link) {
    if (::unlinkat(folder.fd(), hidden.c_str(), 0) != 0) outcome = Removed::Refused;
  } else if (e.kind == EntryKind::File) {
    UniqueFd fd = opened_or_none(folder.fd(), hidden, OpenAs::Read);
    auto now = fd.get() >= 0 ? seal_of_fd(fd.get()) : Result<Seal>(fail(last_os_error()));
    // A result goes only as it was left; a working file changes as its download writes.
    // Closed before the unlink: a FUSE drive keeps a file deleted while open under a hidden name
    // of its own until it is closed, and one whose driver ends meanwhile keeps it for good.
    fd.reset();
    if (!now || (e.use == EntryUse::Result && !seal_holds(e.seal, *now)))
      outcome = Removed::NotOurs;
    else if (::unlinkat(folder.fd(), hidden.c_str(), 0) != 0)
      outcome = Removed::Refused;
  } else {
    UniqueFd sub(::openat(folder.fd(), hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto held = sub.get() >= 0 ? identity_of_fd(sub.get()) : Result<EntryId>(fail(last_os_error()));
    if (!held || !same_entry(e.id, *held)) {
      outcome = Removed::NotOurs;
    } else {
      auto others = others_on(store, owner, held->fs);
      if (!others || !remove_content_except(sub.get(), e.path, *others) ||
          ::unlinkat(folder.fd(), hidden.c_str(), AT_REMOVEDIR) != 0)
        outcome = Removed::Shared;
    }
  }
  // A drive lost meanwhile leaves the entry at its private name, recorded there.
  if (outcome != Removed::Deleted && drive_lost(folder)) return Removed::Unreachable;
  if (outcome != Removed::Deleted)
    (void)move_no_replace_at(folder.fd(), hidden.c_str(), folder.fd(), name.c_str());
  return outcome;
}

Removed delete_checked(MadeStore& store, std::int64_t owner, const MadeEntry& e, const HeldFolder& folder,
                       const std::string& name) {
  // Linux has no "unlink if this inode": the entry goes to a fresh private name (recorded before,
  // so a kill leaves it to the next settle), is checked there, and is deleted or put back.
  Going g{e, folder, name, private_name()};
  const fs::path hidden_path = folder.path() / g.hidden;
  if (auto recorded = store.add(owner, hidden_record(g)); !recorded) return Removed::Unreachable;
  hook("remove", folder.fd(), name);
  if (::renameat(folder.fd(), name.c_str(), folder.fd(), g.hidden.c_str()) != 0) {
    (void)store.drop(owner, hidden_path);
    return drive_lost(folder) ? Removed::Unreachable : Removed::NotOurs;
  }
  hook("hidden", folder.fd(), g.hidden);
  const Removed r = delete_hidden(store, owner, e, folder, name, g.hidden);
  if (r == Removed::Deleted || gone_at(folder.fd(), g.hidden)) (void)store.drop(owner, hidden_path);
  return r;
}

}  // namespace owned_detail

namespace {

// The first half of a removal: what stands at the entry's path is checked, and the entry moved to
// its private name. Sets `outcome` when it ends here.
// The folders of one removal, each opened and checked once (a torrent's thousands of files lie in
// a few folders).
using FolderCache = std::map<fs::path, Result<HeldFolder>>;

bool hide(MadeStore& store, std::int64_t owner, Going& g, FolderCache& folders) {
  const MadeEntry& e = g.entry;
  auto shared = store.held_by_other(owner, e);
  if (!shared) {
    g.outcome = Removed::Unreachable;  // the record cannot be read now: nothing is touched
    return false;
  }
  const fs::path parent = e.path.has_parent_path() ? e.path.parent_path() : fs::path(".");
  auto cached = folders.find(parent);
  // A folder is looked at again once entries in it were deleted: it may be one of those.
  if (cached == folders.end() || e.kind == EntryKind::Folder)
    cached = folders.insert_or_assign(parent, parent_of(e.path)).first;
  const Result<HeldFolder>& folder = cached->second;
  if (!folder) {
    // Not there, or its drive cannot be read now: nothing is touched and the record stays.
    g.outcome = Removed::Unreachable;
    return false;
  }
  g.folder = *folder;
  g.name = e.path.filename().string();
  if (on_another_drive(e, g.folder)) {
    g.outcome = Removed::Unreachable;
    return false;
  }
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(g.folder.fd(), g.name.c_str(), 0, id, mode)) {
    // Gone already, or its drive is away and the folder is now the empty mount point (or the
    // drive was lost while the folder was held).
    g.outcome = errno == ENOENT && (e.id.fs == 0 || same_file_system(e.id.fs, g.folder.id()))
                    ? Removed::Deleted
                    : Removed::Unreachable;
    return false;
  }
  if (*shared) {
    g.outcome = Removed::Shared;
    return false;
  }
  if (!is_made(e, id, mode, -1, g.folder.fd(), g.name.c_str(), Lookup{&store, owner})) {
    g.outcome = drive_lost(g.folder) ? Removed::Unreachable : Removed::NotOurs;
    return false;
  }
  if (e.kind == EntryKind::Folder) {
    // Only an empty folder goes, and rmdir never takes anything with it.
    hook("remove", g.folder.fd(), g.name);
    const bool kept = ::unlinkat(g.folder.fd(), g.name.c_str(), AT_REMOVEDIR) != 0;
    g.outcome = kept && drive_lost(g.folder) ? Removed::Unreachable : Removed::Deleted;
    return false;
  }
  return true;
}

}  // namespace

Removed OwnedFiles::remove(const MadeEntry& e) {
  std::vector<LeftEntry> left;
  std::vector<MadeEntry> one{e};
  return remove_entries(one, left);
}

Removed OwnedFiles::remove_entries(const std::vector<MadeEntry>& chosen, std::vector<LeftEntry>& left) {
  std::vector<Going> going;
  going.reserve(chosen.size());
  for (const MadeEntry& e : chosen) going.push_back(Going{e, {}, {}, {}});
  // A folder known by what it holds (its inode number given out afresh since it was made) is
  // checked by the number it has now from here on: what it holds may go before it does.
  for (Going& g : going) {
    if ((g.entry.kind != EntryKind::WorkFolder && g.entry.kind != EntryKind::Folder) || numbers_last(g.entry.id))
      continue;
    if (auto now = identity_now(g.entry, Lookup{store_.get(), owner_}); now && !same_entry(g.entry.id, *now))
      g.entry.id = *now;
  }
  // Checked at their names, and the private names recorded in one write before any entry moves.
  std::vector<bool> hidden(going.size(), false);
  FolderCache folders;
  for (std::size_t i = 0; i < going.size(); ++i) {
    // Folders go last, after what they held: their check waits until then.
    if (going[i].entry.kind == EntryKind::Folder) continue;
    hidden[i] = hide(*store_, owner_, going[i], folders);
    if (hidden[i]) going[i].hidden = private_name();
  }
  {
    MadeStore::Batch batch(*store_);
    for (std::size_t i = 0; i < going.size(); ++i)
      if (hidden[i]) (void)store_->add(owner_, hidden_record(going[i]));
    if (!batch.commit()) {
      // Nothing may move to a name the record does not know: every entry stays where it is, with
      // its record, and the results are named for the user (the removal is taken up again later).
      for (const Going& g : going)
        if (g.entry.use == EntryUse::Result) left.push_back(LeftEntry{g.entry.path, Removed::Unrecorded});
      return Removed::Unrecorded;
    }
  }
  for (std::size_t i = 0; i < going.size(); ++i) {
    Going& g = going[i];
    if (g.entry.kind == EntryKind::Folder) {
      (void)hide(*store_, owner_, g, folders);
      continue;
    }
    if (!hidden[i]) continue;
    hook("remove", g.folder.fd(), g.name);
    // A plain rename, atomic on every file system: the private name is fresh and nobody else's, and
    // whatever the name leads to at this instant goes there to be checked (a link and an unlink,
    // where the no-replace rename is refused, would let a rename over the name in between delete
    // what was put there).
    if (::renameat(g.folder.fd(), g.name.c_str(), g.folder.fd(), g.hidden.c_str()) != 0) {
      // Gone from its name since the check: not ours to say where it went. Anything else is the
      // drive lost, or the disk refusing (read-only, or too full for the new name): the entry is
      // still the download's.
      const int err = errno;
      g.outcome = drive_lost(g.folder) ? Removed::Unreachable
                  : err == ENOENT      ? Removed::NotOurs
                                       : Removed::Refused;
      continue;
    }
    hook("hidden", g.folder.fd(), g.hidden);
    g.outcome = delete_hidden(*store_, owner_, g.entry, g.folder, g.name, g.hidden);
  }
  {
    // One write for every record dropped; an entry whose drive is away, or that its disk would
    // not let go, keeps its record.
    MadeStore::Batch batch(*store_, false);
    for (std::size_t i = 0; i < going.size(); ++i) {
      const Going& g = going[i];
      // An entry that could not be put back from its private name keeps that name's record.
      if (hidden[i] && gone_at(g.folder.fd(), g.hidden)) (void)store_->drop(owner_, g.folder.path() / g.hidden);
      if (g.outcome != Removed::Unreachable && g.outcome != Removed::Refused)
        (void)store_->drop(owner_, g.entry.path);
      // What the download recorded inside a work folder that went, went with it.
      if (g.outcome == Removed::Deleted && g.entry.kind == EntryKind::WorkFolder)
        if (auto inside = store_->below(owner_, g.entry.path))
          for (const MadeEntry& e : *inside) (void)store_->drop(owner_, e.path);
      if (g.outcome != Removed::Deleted && g.entry.use == EntryUse::Result)
        left.push_back(LeftEntry{g.entry.path, g.outcome});
    }
    (void)batch.commit();
  }
  return going.empty() ? Removed::Deleted : going.back().outcome;
}

Status OwnedFiles::clear_at(const HeldFolder& folder, const std::string& name) {
  const fs::path path = folder.path() / name;
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(folder.fd(), name.c_str(), 0, id, mode)) {
    if (errno == ENOENT) return {};
    return fail(last_os_error().context(fmt::format("could not delete {}", path.string())));
  }
  // No download makes anything else (a FIFO, a socket): it goes at once.
  if (!S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode)) {
    if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT)
      return fail(last_os_error().context(fmt::format("could not delete {}", path.string())));
    return {};
  }
  const EntryKind kind = S_ISDIR(mode) ? EntryKind::WorkFolder : S_ISLNK(mode) ? EntryKind::Link : EntryKind::File;
  const MadeEntry there{"", path, id, kind, EntryUse::Work, {}};
  const std::string kept = fmt::format("another download keeps its files at {}", path.string());
  auto shared = store_->held_by_other(owner_, there);
  if (!shared) return fail(std::move(shared.error()).context(fmt::format("could not delete {}", path.string())));
  if (*shared) return fail(kept);
  switch (delete_checked(*store_, owner_, there, folder, name)) {
    case Removed::Deleted:
      return {};
    case Removed::Shared:
      return fail(kept);
    case Removed::NotOurs:
      return fail(fmt::format("could not delete {}: it was replaced meanwhile", path.string()));
    default:
      return fail(fmt::format("could not delete {}", path.string()));
  }
}

std::vector<LeftEntry> OwnedFiles::remove_all(bool results) {
  std::vector<LeftEntry> left;
  // A record that cannot be read is found so by the lookup just below.
  (void)settle();
  auto all = entries();
  if (!all) return left;
  std::vector<MadeEntry> chosen;
  for (auto& e : *all)
    if (results || e.use == EntryUse::Work) chosen.push_back(std::move(e));
  // Files first, then folders from the innermost out, so a folder is empty when its turn comes.
  std::stable_sort(chosen.begin(), chosen.end(), [](const MadeEntry& a, const MadeEntry& b) {
    const bool af = a.kind == EntryKind::File || a.kind == EntryKind::Link,
               bf = b.kind == EntryKind::File || b.kind == EntryKind::Link;
    if (af != bf) return af;
    if (af) return false;
    return std::distance(a.path.begin(), a.path.end()) > std::distance(b.path.begin(), b.path.end());
  });
  (void)remove_entries(chosen, left);
  return left;
}

Status OwnedFiles::forget_all() {
  return store_->drop_owner(owner_);
}

}  // namespace kolv::core
