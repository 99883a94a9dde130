// Moving a download's entry to its new name, checked where it arrives.
#include "core/owned.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/owned/internal.hpp"

namespace kolv::core {

namespace fs = std::filesystem;
using namespace owned_detail;

namespace {

// A no-replace rename refused by the file system itself (FUSE drives, network shares), not by
// what stands at the names.
bool no_replace_refused(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

// Whether a move's rename took something other than the entry open as `h`: only a plain rename
// from the old name can (one through a private name moves nothing it has not checked there), and
// only while the entry itself is still linked somewhere. An entry the rename moved and something
// else then replaced at its new name has no name left.
bool took_another(const MadeHandle& h, const fs::path& aside) {
  struct stat st {};
  return aside.empty() && ::fstat(h.fd.get(), &st) == 0 && st.st_nlink > 0;
}

// move_aside's answer when what stood at the name was not the entry held.
constexpr int kNotHeld = -1;

Result<int> move_aside(MadeStore& store, std::int64_t owner, const HeldFolder& from, const std::string& name,
                       const HeldFolder& dir, const std::string& to, const MadeEntry& moving, fs::path& aside) {
  // The entry goes first to a fresh private name (recorded before, so a run killed there finds it
  // and puts it back), is checked there, and only from there takes the new name by a link and an
  // unlink (or over a reservation where links are refused): what is unlinked afterwards is a name
  // nobody else uses, so an entry renamed over the old name meanwhile is never deleted.
  const std::string hidden = private_name(kMovingPrefix);
  MadeEntry rec = moving;
  rec.path = from.path() / hidden;
  rec.role = std::string(kMovingRole) + ":" + name;
  rec.use = EntryUse::Work;
  if (auto recorded = store.add(owner, rec); !recorded) return fail(std::move(recorded.error()));
  // A plain rename, atomic on every file system; the private name is fresh and nobody else's.
  if (::renameat(from.fd(), name.c_str(), from.fd(), hidden.c_str()) != 0) {
    const int err = errno;
    (void)store.drop(owner, rec.path);
    return err;
  }
  hook("aside", from.fd(), hidden);
  auto there = identity_in(from.fd(), hidden);
  int err = (there && same_entry(moving.id, *there)) ? 0 : kNotHeld;
  if (err == 0) err = move_no_replace_at(from.fd(), hidden.c_str(), dir.fd(), to.c_str());
  if (err == 0) {
    aside = rec.path;  // dropped with the move's record
    return 0;
  }
  // Back to its name, whatever it is; when that is taken by now, the record keeps it (settle).
  if (move_no_replace_at(from.fd(), hidden.c_str(), from.fd(), name.c_str()) == 0)
    (void)store.drop(owner, rec.path);
  return err;
}

}  // namespace

Result<fs::path> OwnedFiles::move_own(const MadeHandle& h, const HeldFolder& dir, const NameAt& name_at,
                                      const std::string& role, EntryUse use, const std::function<Status()>& along) {
  const std::string what = fmt::format("could not move finished file {}", h.path.string());
  EntryId held;
  unsigned mode = 0;
  if (!read_identity(h.fd.get(), "", AT_EMPTY_PATH, held, mode)) return fail(last_os_error().context(what));
  // The entry keeps what its record says it is (a torrent's folder stays a folder that holds
  // others' entries, with its tag); an entry not recorded yet is a file or a work folder.
  EntryKind kind = S_ISDIR(mode) ? EntryKind::WorkFolder : EntryKind::File;
  std::string tag;
  if (auto mine = store_->entries(owner_)) {
    for (const MadeEntry& e : *mine)
      if (e.path == h.path && same_entry(e.id, held)) {
        kind = e.kind;
        tag = e.tag;
      }
  }
  HeldFolder from = h.folder;
  if (!from.valid()) {
    auto opened = parent_of(h.path);
    if (!opened) return fail(std::move(opened.error()).context(what));
    from = std::move(*opened);
  }
  // What is renamed must still be the entry held: a link or another file put at its name is left.
  auto at_name = identity_in(from.fd(), h.name);
  if (!at_name || !same_entry(held, *at_name)) return fail(fmt::format("{}: it was replaced", what));
  Seal seal;
  if (kind == EntryKind::File) {
    // A result's bytes reach the disk before its final name does: a power cut after the rename
    // must not leave a finished name over data that was still in memory (a file of zeros).
    if (use == EntryUse::Result && ::fdatasync(h.fd.get()) != 0)
      return fail(last_os_error().context(fmt::format("could not write {} to disk", h.path.string())));
    auto s = seal_of_fd(h.fd.get());
    if (!s) return fail(std::move(s.error()).context(what));
    seal = *s;
  }
  // The name the download ends with must lead to the entry in the folder held, not through a link
  // put at the folder's path meanwhile: the entry stays where it is, recorded under that name.
  auto reported = [&](const fs::path& to) -> Result<fs::path> {
    if (auto leads = leads_to_held(to, dir, held); !leads)
      return fail(std::move(leads.error()).context(fmt::format("could not finish {}", to.string())));
    return to;
  };
  for (std::uint64_t n = 0; n < kMaxNameTries; ++n) {
    auto name = usable_name(name_at, n);
    if (!name) return fail(fmt::format("no usable file name in {}", dir.path().string()));
    const fs::path to = dir.path() / *name;
    MadeEntry moved{this->role(role), to, held, kind, use, tag, seal};
    if (to == h.path) {
      // Already there: only what the entry is to the download changes.
      if (auto recorded = store_->add(owner_, moved); !recorded)
        return fail(std::move(recorded.error()).context(what));
      return reported(to);
    }
    if (identity_in(dir.fd(), *name)) continue;  // taken, a dangling link included
    // Recorded first: a run killed after the rename finds its entry under the new name (settle).
    // What the caller keeps with it goes in the same write, after the data was synced above.
    {
      MadeStore::Batch batch(*store_);
      Status recorded = store_->add_pending(owner_, moved, true);
      if (recorded && along) recorded = along();
      if (recorded) recorded = batch.commit();
      if (!recorded) {
        (void)batch.commit();
        (void)store_->drop(owner_, to);
        return fail(std::move(recorded.error()).context(what));
      }
    }
    hook("move", from.fd(), h.name);
    int err = ::renameat2(from.fd(), h.name.c_str(), dir.fd(), name->c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    fs::path aside;
    if (no_replace_refused(err)) {
      auto done = move_aside(*store_, owner_, from, h.name, dir, *name, moved, aside);
      if (!done) {
        (void)store_->drop(owner_, to);
        return fail(std::move(done.error()).context(what));
      }
      err = *done;
    }
    if (err == kNotHeld) {
      (void)store_->drop(owner_, to);
      return fail(fmt::format("{}: it was replaced", what));
    }
    if (err != 0) {
      (void)store_->drop(owner_, to);
      if (err == EEXIST) continue;
      return fail(os_error(err).context(fmt::format("{} to {}", what, to.string())));
    }
    hook("moved", dir.fd(), *name);
    // What arrived must be the entry held.
    auto arrived = identity_in(dir.fd(), *name);
    if (!arrived || !same_entry(held, *arrived)) {
      (void)store_->drop(owner_, to);
      if (took_another(h, aside)) {
        // The rename took what was swapped in at the old name: it goes back where it was.
        (void)move_no_replace_at(dir.fd(), name->c_str(), from.fd(), h.name.c_str());
        if (!aside.empty()) (void)store_->drop(owner_, aside);
        return fail(fmt::format("{}: it was replaced", what));
      }
      // The entry did arrive, and something put at the new name after it (a program saving a file
      // by rename) took the name: that stays where it was put. The entry, where it still has its
      // private name, goes back to its own.
      if (!aside.empty()) {
        const std::string hidden = aside.filename().string();
        const auto there = identity_in(from.fd(), hidden);
        if (there ? same_entry(held, *there) &&
                        move_no_replace_at(from.fd(), hidden.c_str(), from.fd(), h.name.c_str()) == 0
                  : gone_at(from.fd(), hidden))
          (void)store_->drop(owner_, aside);
      }
      return fail(arrived ? fmt::format("{}: another file took its place at {} (that file is left as it is)",
                                        what, to.string())
                          : fmt::format("{}: it was taken away from {} as it arrived", what, to.string()));
    }
    {
      // Lost to a power cut, this write is redone by settle from the pending name synced above.
      MadeStore::Batch batch(*store_, false);
      (void)store_->add(owner_, moved);
      (void)store_->drop(owner_, h.path);
      if (!aside.empty()) (void)store_->drop(owner_, aside);
      if (auto done = batch.commit(); !done) return fail(std::move(done.error()).context(what));
    }
    (void)::fsync(dir.fd());
    if (!same_entry(from.id(), dir.id())) (void)::fsync(from.fd());
    return reported(to);
  }
  return fail(fmt::format("no free file name in {}", dir.path().string()));
}

}  // namespace kolv::core
