// Settling what a run cut short left in the record.
#include "core/owned.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/core.h>

#include "core/owned/internal.hpp"

namespace kolv::core {

namespace fs = std::filesystem;
using namespace owned_detail;

Status OwnedFiles::settle() {
  auto pending = store_->pending(owner_);
  auto confirmed = store_->entries(owner_);
  if (!pending) return fail(std::move(pending.error()));
  if (!confirmed) return fail(std::move(confirmed.error()));
  for (const MadeEntry& p : *pending) {
    auto folder = parent_of(p.path);
    if (!folder || on_another_drive(p, *folder)) continue;  // its drive is away: settled once it is back
    const std::string name = p.path.filename().string();
    EntryId id;
    unsigned mode = 0;
    const bool there = read_identity(folder->fd(), name.c_str(), 0, id, mode);
    if (there && p.id.ino != 0 && same_entry(p.id, id)) {
      // Killed after a move had happened: the entry is at its new name; the old one is dropped.
      for (const MadeEntry& c : *confirmed) {
        if (c.path == p.path || !same_entry(c.id, p.id) || c.kind != EntryKind::File) continue;
        // A move by link and unlink killed in between leaves the old name as a second link to the
        // very file: it goes while it still leads there, checked where nothing can take its place.
        if (auto old_folder = parent_of(c.path)) {
          const std::string old_name = c.path.filename().string();
          EntryId at_old;
          unsigned old_mode = 0;
          if (read_identity(old_folder->fd(), old_name.c_str(), 0, at_old, old_mode) && S_ISREG(old_mode) &&
              same_entry(p.id, at_old)) {
            MadeEntry link = c;
            link.use = EntryUse::Work;  // its identity is the proof, whatever its seal says
            (void)delete_checked(*store_, owner_, link, *old_folder, old_name);
          }
        }
      }
      MadeStore::Batch batch(*store_);
      (void)store_->add(owner_, p);
      for (const MadeEntry& c : *confirmed)
        if (c.path != p.path && same_entry(c.id, p.id)) (void)store_->drop(owner_, c.path);
      (void)batch.commit();
      continue;
    }
    if (there && !std::any_of(confirmed->begin(), confirmed->end(),
                              [&](const MadeEntry& c) { return same_entry(c.id, id); })) {
      // Made just before a kill (or a reservation for a move): an empty file or folder, nothing
      // else, is taken away again; whatever holds data is not provably ours and stays. The file
      // goes the safe way, checked at a private name: one put at the name meanwhile stays.
      if (S_ISREG(mode)) {
        UniqueFd fd = opened_or_none(folder->fd(), name, OpenAs::Read);
        auto now = fd.get() >= 0 ? seal_of_fd(fd.get()) : Result<Seal>(fail(last_os_error()));
        auto held = fd.get() >= 0 ? identity_of_fd(fd.get()) : Result<EntryId>(fail(last_os_error()));
        if (now && held && now->size == 0) {
          fd.reset();
          const MadeEntry empty{p.role, p.path, *held, EntryKind::File, EntryUse::Result, {}, *now};
          (void)delete_checked(*store_, owner_, empty, *folder, name);
        }
      } else if (S_ISDIR(mode)) {
        (void)::unlinkat(folder->fd(), name.c_str(), AT_REMOVEDIR);
      } else if (S_ISLNK(mode) && p.kind == EntryKind::Link) {
        // A link holds no data: the one made just before the kill goes, checked at a private name.
        (void)delete_checked(*store_, owner_, MadeEntry{p.role, p.path, id, EntryKind::Link, EntryUse::Work, {}},
                             *folder, name);
      }
    }
    (void)store_->drop(owner_, p.path);
  }
  // Entries a move had put aside when it was cut short: back to their names.
  const std::string moving = std::string(kMovingRole) + ":";
  for (const MadeEntry& c : *confirmed) {
    if (!c.role.starts_with(moving)) continue;
    auto folder = parent_of(c.path);
    if (!folder || on_another_drive(c, *folder)) continue;
    const std::string hidden = c.path.filename().string();
    if (gone_at(folder->fd(), hidden) ||
        move_no_replace_at(folder->fd(), hidden.c_str(), folder->fd(), c.role.substr(moving.size()).c_str()) == 0)
      (void)store_->drop(owner_, c.path);
  }
  // Entries a removal had moved to a private name when it was cut short: deleted when they are
  // still the download's, else put back at their names.
  const std::string prefix = std::string(kRemovingRole) + ":";
  for (const MadeEntry& c : *confirmed) {
    if (!c.role.starts_with(prefix)) continue;
    auto folder = parent_of(c.path);
    if (!folder || on_another_drive(c, *folder)) continue;
    const std::string name = c.role.substr(prefix.size());
    const std::string hidden = c.path.filename().string();
    if (gone_at(folder->fd(), hidden)) {
      (void)store_->drop(owner_, c.path);
      continue;
    }
    const Removed r = delete_hidden(*store_, owner_, c, *folder, name, hidden);
    if (r == Removed::Unreachable) continue;  // its drive lost meanwhile: settled once it is back
    (void)store_->drop(owner_, c.path);
    // Hidden by a link and an unlink cut short in between, the entry still has its own name too:
    // that name keeps its record, so the removal goes on to delete it.
    const auto at_name = identity_in(folder->fd(), name);
    if (r == Removed::Deleted && !(at_name && same_entry(c.id, *at_name)))
      (void)store_->drop(owner_, folder->path() / name);
  }
  return {};
}

}  // namespace kolv::core
