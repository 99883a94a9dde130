// One download's view of the record: its entries and values, and its entries found and opened
// again while they are still the ones made.
#include "core/owned.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/core.h>

#include "core/owned/internal.hpp"

namespace kolv::core {

namespace fs = std::filesystem;
using namespace owned_detail;

OwnedFiles::OwnedFiles(std::shared_ptr<MadeStore> store, std::int64_t owner)
    : store_(std::move(store)), owner_(owner) {}

// Prefixes add up from the outside in: scoped("a.") and then scoped("b.") gives "a.b.". The inner
// view shares the store and the owner, so what it records is seen through the outer one too.
std::shared_ptr<OwnedFiles> OwnedFiles::scoped(const std::string& prefix) const {
  auto inner = std::make_shared<OwnedFiles>(store_, owner_);
  inner->prefix_ = prefix_ + prefix;
  return inner;
}

// Each call makes a store of its own in memory, so two transient views share nothing, though both
// use owner 0.
std::shared_ptr<OwnedFiles> OwnedFiles::transient() {
  return std::make_shared<OwnedFiles>(MadeStore::in_memory(), 0);
}

// Without options.owned, every call returns a new, empty view. A caller that records something and
// looks it up later has to keep the one it got.
std::shared_ptr<OwnedFiles> files_of(const EngineOptions& options) {
  return options.owned ? options.owned : OwnedFiles::transient();
}

Result<bool> OwnedFiles::has_record() const { return store_->has_owner(owner_); }

MadeStore::Batch OwnedFiles::batch(bool durable) const { return MadeStore::Batch(*store_, durable); }

MadeStore::SyncOnce OwnedFiles::sync_once() const { return MadeStore::SyncOnce(*store_); }

// The lookup isn't limited to owner_, unlike entries(), so it can return what other downloads
// made.
Result<std::vector<std::pair<std::int64_t, MadeEntry>>> OwnedFiles::tagged(const std::string& tag) const {
  return store_->tagged(tag);
}

namespace owned_detail {

Result<KeptEntries> others_on(MadeStore& store, std::int64_t owner, std::uint64_t fs) {
  auto others = store.held_by_others(owner, fs);
  if (!others) return fail(std::move(others.error()));
  return KeptEntries(std::move(*others));
}

}  // namespace owned_detail

// The search covers the file system the folder lies on, not just the folder itself.
Result<KeptEntries> OwnedFiles::others_on(const HeldFolder& folder) const {
  return owned_detail::others_on(*store_, owner_, folder.id().fs);
}

// The role is stored as role() gives it, and entries(role) compares against the same form, so
// callers pass the bare name. An entry read back already has the stored form, which is why seal()
// and reseal() give it straight to the store.
Status OwnedFiles::record(const MadeEntry& entry) {
  MadeEntry e = entry;
  e.role = role(entry.role);
  if (auto added = store_->add(owner_, e); !added)
    return fail(std::move(added.error()).context(fmt::format("could not record {}", e.path.string())));
  return {};
}

Status OwnedFiles::forget(const fs::path& path) {
  return store_->drop(owner_, path);
}

Result<std::vector<MadeEntry>> OwnedFiles::entries() const {
  return store_->entries(owner_);
}

// Filtering keeps the store's order, which matters because open_newest() and finished() take the
// last entry as the newest.
Result<std::vector<MadeEntry>> OwnedFiles::entries(const std::string& role) const {
  auto all = store_->entries(owner_);
  if (!all) return all;
  std::erase_if(*all, [&](const MadeEntry& e) { return e.role != this->role(role); });
  return all;
}

namespace {

// Opens `name` in the held folder as the entry `e`, or none when something else stands there.
Result<std::optional<MadeHandle>> open_in(const HeldFolder& folder, const std::string& name,
                                          const MadeEntry& e, const Lookup& lookup) {
  // Checked before the open, so that a drive that is away gives a FolderGone error and not "none",
  // which callers take to mean that the entry was replaced or removed.
  if (on_another_drive(e, folder)) return fail(folder_gone(folder.path()));
  auto opened = open_no_follow(folder.fd(), name, e.kind == EntryKind::File ? OpenAs::ReadWrite : OpenAs::Folder);
  if (!opened) return fail(std::move(opened.error()).context(fmt::format("could not open {}", e.path.string())));
  // This reads errno as open_no_follow() left it, so no call that could change it may come in
  // between. Something of the wrong type leaves EINVAL there, and so isn't mistaken for a missing
  // entry.
  if (!*opened) {
    // A folder of another file system where the entry was, and the entry missing: the drive it
    // was made on is away and this is its mount point.
    if (errno == ENOENT && e.id.fs != 0 && !same_file_system(e.id.fs, folder.id()))
      return fail(folder_gone(folder.path()));
    return std::optional<MadeHandle>{};
  }
  UniqueFd fd = std::move(**opened);
  EntryId id;
  unsigned mode = 0;
  // The identity is read from the open descriptor, not the name, so it belongs to the very file
  // the handle will hold even if the name is changed meanwhile.
  if (!read_identity(fd.get(), "", AT_EMPTY_PATH, id, mode))
    return fail(last_os_error().context(fmt::format("could not open {}", e.path.string())));
  if (!is_made(e, id, mode, fd.get(), -1, nullptr, lookup)) return std::optional<MadeHandle>{};
  // The handle carries the identity read just now, which may differ from e.id; current() relies on
  // this to notice a new number.
  return std::optional<MadeHandle>(MadeHandle{std::move(fd), e.path, name, id, folder});
}

}  // namespace

namespace owned_detail {

// The identity the entry `e` has now, when what stands at its path is still the entry made.
std::optional<EntryId> identity_now(const MadeEntry& e, const Lookup& lookup) {
  // Nothing is opened but the parent folder; the entry is looked at by name. Every failure becomes
  // nullopt, so a caller can't tell a missing folder from a replaced entry.
  auto folder = parent_of(e.path);
  if (!folder) return std::nullopt;
  const std::string name = e.path.filename().string();
  EntryId id;
  unsigned mode = 0;
  if (!read_identity(folder->fd(), name.c_str(), 0, id, mode) ||
      !is_made(e, id, mode, -1, folder->fd(), name.c_str(), lookup))
    return std::nullopt;
  return id;
}

}  // namespace owned_detail

Result<std::optional<MadeHandle>> OwnedFiles::open_entry(const MadeEntry& e) const {
  auto folder = parent_of(e.path);
  if (!folder) return fail(std::move(folder.error()));
  return open_in(*folder, e.path.filename().string(), e, Lookup{store_.get(), owner_});
}

// Only the last part of e.path is used here, so the folder must be the one the entry lies in.
// open_newest() compares the paths first for that reason.
Result<std::optional<MadeHandle>> OwnedFiles::open_entry(const MadeEntry& e, const HeldFolder& folder) const {
  return open_in(folder, e.path.filename().string(), e, Lookup{store_.get(), owner_});
}

Result<std::optional<MadeEntry>> OwnedFiles::current(const MadeEntry& e) const {
  auto open = open_entry(e);
  if (!open) return fail(std::move(open.error()));
  if (!*open) return std::optional<MadeEntry>{};
  // A result is the download's only as it was sealed (see still_made).
  if (e.seal.size >= 0 && e.use == EntryUse::Result) {
    auto sealed = seal_of_fd((**open).fd.get());
    if (!sealed || !seal_holds(e.seal, *sealed)) return std::optional<MadeEntry>{};
  }
  MadeEntry now = e;
  now.id = (**open).id;
  if (now.id == e.id) return std::optional<MadeEntry>(std::move(now));
  // The download's record of it takes the number the entry has now: what compares identities
  // (the engines, a removal) knows it by that one from here on.
  auto mine = store_->entries(owner_);
  if (!mine) return fail(std::move(mine.error()));
  // Both the path and the old identity must match, so an entry dropped from the record, or
  // recorded anew with another identity, isn't overwritten with this one.
  if (std::any_of(mine->begin(), mine->end(), [&](const MadeEntry& m) { return m.path == e.path && m.id == e.id; }))
    if (auto updated = store_->add(owner_, now, false); !updated)
      return fail(std::move(updated.error()).context(fmt::format("could not record {}", e.path.string())));
  return std::optional<MadeEntry>(std::move(now));
}

Result<std::optional<MadeHandle>> OwnedFiles::open_own(const std::string& role) const {
  return open_newest(nullptr, role);
}

Result<std::optional<MadeHandle>> OwnedFiles::open_own(const HeldFolder& dir, const std::string& role) const {
  return open_newest(&dir, role);
}

// The newest entry of the role, opened in the folder held when there is one, else in the folder
// its path leads to now.
Result<std::optional<MadeHandle>> OwnedFiles::open_newest(const HeldFolder* dir, const std::string& role) const {
  auto found = entries(role);
  if (!found) return fail(std::move(found.error()));
  if (found->empty()) return std::optional<MadeHandle>{};
  const MadeEntry& e = found->back();
  if (!dir) return open_entry(e);
  // Both sides are in the normalized form HeldFolder::open uses: an entry at /d/x/../a/f has the
  // parent /d/a and matches a folder held as /d/a. An entry recorded elsewhere gives none, even if
  // the folder has a file of that name.
  if (held_path(e.path.parent_path()) != dir->path()) return std::optional<MadeHandle>{};
  return open_in(*dir, e.path.filename().string(), e, Lookup{store_.get(), owner_});
}

// Errors count as false too, so false doesn't prove that the entry is gone. Use open_entry() where
// the difference matters.
bool OwnedFiles::still_made(const MadeEntry& e) const {
  auto open = open_entry(e);
  if (!open || !*open) return false;
  if (e.seal.size < 0 || e.use != EntryUse::Result) return true;
  auto now = seal_of_fd((*open)->fd.get());
  return now && seal_holds(e.seal, *now);
}

namespace {

// The entry `e` opened as `open`, when it is still sealed as it was left and its name leads to it.
Result<std::optional<MadeHandle>> finished_as_left(const MadeEntry& e, Result<std::optional<MadeHandle>> open) {
  if (!open || !*open) return open;
  // A seal that can't be read is an error here, while current() answers none and still_made()
  // false.
  auto now = seal_of_fd((**open).fd.get());
  if (!now) return fail(std::move(now.error()));
  if (!seal_holds(e.seal, *now)) return std::optional<MadeHandle>{};
  if (auto leads = leads_to_held((**open).path, (**open).folder, (**open).id); !leads)
    return fail(std::move(leads.error()).context(fmt::format("could not finish {}", e.path.string())));
  return open;
}

}  // namespace

Result<std::optional<MadeHandle>> OwnedFiles::finished(const std::string& role) const {
  auto found = entries(role);
  if (!found) return fail(std::move(found.error()));
  // Only the newest entry counts: if a sealed one is followed by an unsealed one of the same role,
  // the answer is none. A seal size of 0 still counts as sealed.
  if (found->empty() || found->back().seal.size < 0) return std::optional<MadeHandle>{};
  return finished_as_left(found->back(), open_entry(found->back()));
}

Result<std::optional<MadeHandle>> OwnedFiles::finished(const HeldFolder& dir, const std::string& role) const {
  auto found = entries(role);
  if (!found) return fail(std::move(found.error()));
  if (found->empty() || found->back().seal.size < 0) return std::optional<MadeHandle>{};
  return finished_as_left(found->back(), open_newest(&dir, role));
}

Status OwnedFiles::reseal(const MadeHandle& h) {
  auto mine = store_->entries(owner_);
  if (!mine) return fail(std::move(mine.error()));
  // Searched from the end, so the newest entry for the path is the one resealed.
  const auto e =
      std::find_if(mine->rbegin(), mine->rend(), [&](const MadeEntry& m) { return m.path == h.path; });
  // A path that isn't in the record is left alone, and that counts as success.
  if (e == mine->rend()) return {};
  auto s = seal_of_fd(h.fd.get());
  if (!s) return fail(std::move(s.error()).context(fmt::format("could not read {}", h.path.string())));
  MadeEntry sealed = *e;
  sealed.seal = *s;
  // The seal and the identity are stored together, both describing the file the handle holds.
  sealed.id = h.id;
  return store_->add(owner_, sealed, false);
}

Status OwnedFiles::seal(const MadeEntry& e) {
  // Opening first makes sure that what is sealed is still the entry made, and the seal is then
  // read from that same descriptor.
  auto open = open_entry(e);
  if (!open) return fail(std::move(open.error()));
  if (!*open) return fail(fmt::format("{} is no longer the downloaded file", e.path.string()));
  auto s = seal_of_fd((**open).fd.get());
  if (!s) return fail(std::move(s.error()).context(fmt::format("could not read {}", e.path.string())));
  MadeEntry sealed = e;
  sealed.seal = *s;
  return store_->add(owner_, sealed);
}

Status OwnedFiles::unseal(const std::string& tag) {
  auto mine = store_->entries(owner_);
  if (!mine) return fail(std::move(mine.error()));
  MadeStore::Batch batch(*store_, false);
  // Entries are picked by tag, whatever their role or scope. The loop works on copies, and those
  // already unsealed aren't written again.
  for (MadeEntry e : *mine) {
    if (e.seal.size < 0 || e.tag != tag) continue;
    e.seal = {};
    (void)store_->add(owner_, e);
  }
  return {};
}

// The key goes through role() as in drop_value() and value(), so a value has to be read and
// dropped under the scope it was put in.
Status OwnedFiles::put_value(const std::string& key, const std::string& value) {
  if (auto put = store_->put_value(owner_, role(key), value); !put)
    return fail(std::move(put.error()).context("could not record the download's state"));
  return {};
}

Status OwnedFiles::drop_value(const std::string& key) {
  return store_->drop_value(owner_, role(key));
}

// A key with no value gives an empty optional, and an error means the store could not be read, so
// callers check both levels.
Result<std::optional<std::string>> OwnedFiles::value(const std::string& key) const {
  return store_->value(owner_, role(key));
}

}  // namespace kolv::core
