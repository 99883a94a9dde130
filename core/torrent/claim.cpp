#include "core/torrent/claim.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/core.h>

#include "common/files.hpp"
#include "core/torrent/engine.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTopRole = "torrent";
constexpr const char* kPartsRole = "torrent-parts";

std::string file_role(std::uint64_t index) { return fmt::format("torrent-file {}", index); }
std::string folder_role(const std::string& rel) { return "torrent-folder " + rel; }
std::string link_role(std::uint64_t index) { return fmt::format("torrent-link {}", index); }

// One claim or removal at a time in this process: two jobs never take the same entry apart, and a
// removal never lets a torrent go while another download of it is recording it.
std::mutex g_claims;

// The name itself and nothing else: an entry the engine finds by a fixed name.
NameAt only(std::string name) {
  return [name = std::move(name)](std::uint64_t n) { return n == 0 ? name : std::string(); };
}

bool same_folder(const fs::path& a, const fs::path& b) { return folder_identity(a) == folder_identity(b); }

// The entries recorded for the torrent: this download's first, then every other download's.
class Recorded {
 public:
  Recorded(OwnedFiles& owned, const std::string& key) : owned_(owned) {
    if (auto all = owned.tagged(key)) {
      for (auto& [owner, e] : *all) (owner == owned.owner() ? mine_ : others_).push_back(std::move(e));
    }
    // A torrent of many files looks up each of its entries by role: each lookup reads only the
    // entries of its role.
    for (const auto* list : {&mine_, &others_})
      for (const MadeEntry& e : *list) by_role_[e.role].push_back(&e);
  }

  // The entry of `role` and `kind` that is still what was made and fits `where`, as it is now (see
  // OwnedFiles::current), recorded for this download too; none when there is no such entry.
  template <class Where>
  Result<std::optional<MadeEntry>> find(const std::string& role, EntryKind kind, Where where) {
    const auto of_role = by_role_.find(role);
    if (of_role == by_role_.end()) return std::optional<MadeEntry>{};
    // This download's entries first, then the others', each newest first.
    for (const bool mine : {true, false}) {
      const auto& in_order = of_role->second;
      for (auto it = in_order.rbegin(); it != in_order.rend(); ++it) {
        const MadeEntry& e = **it;
        if (is_mine(e) != mine) continue;
        const auto* list = mine ? &mine_ : &others_;
        if (e.kind != kind || !where(e)) continue;
        auto now = owned_.current(e);
        if (!now) {
          // The download's own entry whose drive is away (its folder missing, or the empty mount
          // point left in its place): it is not made again elsewhere, the download waits for it.
          if (list == &mine_ && now.error().kind() == ErrorKind::FolderGone) return fail(std::move(now.error()));
          continue;
        }
        if (!*now) continue;
        if (list == &others_) {
          if (auto recorded = owned_.record(**now); !recorded) return fail(std::move(recorded.error()));
        }
        return now;
      }
    }
    return std::optional<MadeEntry>{};
  }

  // The entries of `role` and `kind` that fit `where`, this download's first, newest first; each
  // with whether another download recorded it.
  template <class Where>
  std::vector<std::pair<MadeEntry, bool>> all(const std::string& role, EntryKind kind, Where where) const {
    std::vector<std::pair<MadeEntry, bool>> out;
    for (const auto* list : {&mine_, &others_})
      for (auto it = list->rbegin(); it != list->rend(); ++it)
        if (it->role == role && it->kind == kind && where(*it)) out.emplace_back(*it, list == &others_);
    return out;
  }

 private:
  bool is_mine(const MadeEntry& e) const { return !mine_.empty() && &e >= &mine_.front() && &e <= &mine_.back(); }

  OwnedFiles& owned_;
  std::vector<MadeEntry> mine_;
  std::vector<MadeEntry> others_;
  std::unordered_map<std::string, std::vector<const MadeEntry*>> by_role_;
};

// An entry claimed: where it is and what it is; a folder made now, held.
struct Claimed {
  fs::path path;
  EntryId id;
  std::optional<HeldFolder> held{};
};

// A folder of the torrent's, where it is, and held once something is made in it: the files of a
// torrent are made through the folder's descriptor, not by finding the folder again for each.
struct ClaimedFolder {
  fs::path path;
  std::optional<HeldFolder> held{};
};

Result<const HeldFolder*> held(ClaimedFolder& f) {
  if (!f.held) {
    auto opened = HeldFolder::open(f.path);
    if (!opened) return fail(std::move(opened.error()));
    f.held = std::move(*opened);
  }
  return &*f.held;
}

// The top entry: the one recorded in `dir`, else made at the first free form of `name`.
Result<Claimed> claim_top(OwnedFiles& owned, Recorded& recorded, const HeldFolder& dir, const std::string& name,
                          bool folder, const std::string& key) {
  const EntryKind kind = folder ? EntryKind::Folder : EntryKind::File;
  auto found =
      recorded.find(kTopRole, kind, [&](const MadeEntry& e) { return same_folder(e.path.parent_path(), dir.path()); });
  if (!found) return fail(std::move(found.error()));
  if (*found) return Claimed{(*found)->path, (*found)->id};
  auto made = folder ? owned.make_folder(dir, numbered_names(name), kTopRole, kind, EntryUse::Result, key)
                     : owned.make_file(dir, numbered_names(name), kTopRole, EntryUse::Result, key);
  if (!made) return fail(std::move(made.error()));
  if (!folder) return Claimed{made->path, made->id};
  auto held = HeldFolder::of(*made);
  if (!held) return fail(std::move(held.error()));
  return Claimed{made->path, made->id, std::move(*held)};
}

// The engine's part file in the top folder. The engine opens it by its fixed name and would write
// into whatever stands there: anything there that is not the download's own stops the download.
Result<EntryId> claim_part_file(OwnedFiles& owned, Recorded& recorded, ClaimedFolder& top, const std::string& name,
                                const std::string& key) {
  const fs::path at = top.path / name;
  auto found = recorded.find(kPartsRole, EntryKind::File, [&](const MadeEntry& e) { return e.path == at; });
  if (!found) return fail(std::move(found.error()));
  if (*found) return (*found)->id;
  if (identity_at(at))
    return fail(fmt::format("could not start the torrent: {} is in the way of its part file", at.string()));
  auto in = held(top);
  if (!in) return fail(std::move(in.error()));
  auto made = owned.make_file(**in, only(name), kPartsRole, EntryUse::Work, key);
  if (!made) return fail(std::move(made.error()));
  return made->id;
}

// A chosen file of a torrent with several, and the folders it lies in: each recorded one that is
// still what was made, else made now at the first free name (the folders at once, the file with
// the others of its folder, see make_files). Returns the file recorded, or the folder it is to be
// made in.
struct InnerFile {
  std::optional<Claimed> found;
  ClaimedFolder* folder = nullptr;
};

Result<InnerFile> place_inner_file(OwnedFiles& owned, Recorded& recorded,
                                   std::map<std::string, ClaimedFolder>& folders, std::uint64_t index,
                                   const std::string& rel, const std::string& key) {
  const fs::path wanted(rel);
  ClaimedFolder* at = &folders.at("");
  std::string prefix;
  for (auto part = wanted.begin(); part != wanted.end() && std::next(part) != wanted.end(); ++part) {
    prefix += (prefix.empty() ? "" : "/") + part->string();
    if (auto known = folders.find(prefix); known != folders.end()) {
      at = &known->second;
      continue;
    }
    const fs::path parent = at->path;
    auto found = recorded.find(folder_role(prefix), EntryKind::Folder,
                               [&](const MadeEntry& e) { return e.path.parent_path() == parent; });
    if (!found) return fail(std::move(found.error()));
    ClaimedFolder next;
    if (*found) {
      next.path = (*found)->path;
    } else {
      auto in = held(*at);
      if (!in) return fail(std::move(in.error()));
      auto made = owned.make_folder(**in, numbered_names(part->string()), folder_role(prefix), EntryKind::Folder,
                                    EntryUse::Result, key);
      if (!made) return fail(std::move(made.error()));
      next.path = made->path;
      auto sub = HeldFolder::of(*made);
      if (!sub) return fail(std::move(sub.error()));
      next.held = std::move(*sub);
    }
    at = &folders.emplace(prefix, std::move(next)).first->second;
  }
  const fs::path parent = at->path;
  auto found = recorded.find(file_role(index), EntryKind::File,
                             [&](const MadeEntry& e) { return e.path.parent_path() == parent; });
  if (!found) return fail(std::move(found.error()));
  if (*found) return InnerFile{Claimed{(*found)->path, (*found)->id}, at};
  return InnerFile{std::nullopt, at};
}

// The entries of claim_torrent_entry, made or found, under its lock.
Result<TorrentClaim> claim_entries(OwnedFiles& owned, const HeldFolder& dir, const std::string& name, bool folder,
                                   const std::string& part, const std::string& key,
                                   const std::vector<std::pair<std::uint64_t, std::string>>& files,
                                   const std::set<std::uint64_t>& chosen) {
  Recorded recorded(owned, key);
  auto top = claim_top(owned, recorded, dir, name, folder, key);
  if (!top) return fail(std::move(top.error()));
  TorrentClaim c;
  c.top = top->path;
  c.entry = top->path.filename().string();
  c.folder = folder;
  c.key = key;
  c.top_id = top->id;
  if (!folder) {
    c.save_path = top->path.parent_path();
    for (const auto& [i, rel] : files) {
      if (!chosen.count(i)) continue;
      c.paths.emplace_back(i, c.entry);
      c.ids.emplace_back(i, top->id);
    }
    return c;
  }
  c.save_path = top->path;
  std::map<std::string, ClaimedFolder> folders{{"", ClaimedFolder{top->path, std::move(top->held)}}};
  // The part file first: a file of the torrent named like it then takes another name.
  const bool all_chosen = std::all_of(files.begin(), files.end(), [&](const auto& f) { return chosen.count(f.first); });
  if (!all_chosen) {
    auto claimed = claim_part_file(owned, recorded, folders.at(""), part, key);
    if (!claimed) return fail(std::move(claimed.error()));
    c.part_id = *claimed;
  }
  // The files to make, by the folder they are made in, each with its place in the claim.
  std::map<ClaimedFolder*, std::vector<std::pair<std::size_t, OwnedFiles::FileToMake>>> to_make;
  for (const auto& [i, rel] : files) {
    if (!chosen.count(i)) continue;
    auto placed = place_inner_file(owned, recorded, folders, i, rel, key);
    if (!placed) return fail(std::move(placed.error()));
    const std::size_t at = c.paths.size();
    c.paths.emplace_back(i, std::string());
    c.ids.emplace_back(i, EntryId{});
    if (placed->found) {
      c.paths[at].second = placed->found->path.lexically_relative(top->path).generic_string();
      c.ids[at].second = placed->found->id;
    } else {
      to_make[placed->folder].emplace_back(
          at, OwnedFiles::FileToMake{numbered_names(fs::path(rel).filename().string()), file_role(i), EntryUse::Result, key});
    }
  }
  for (auto& [where, wanted] : to_make) {
    auto in = held(*where);
    if (!in) return fail(std::move(in.error()));
    std::vector<OwnedFiles::FileToMake> asked;
    for (const auto& [at, f] : wanted) asked.push_back(f);
    auto made = owned.make_files(**in, asked);
    if (!made) return fail(std::move(made.error()));
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      const std::size_t at = wanted[k].first;
      c.paths[at].second = (*made)[k].path.lexically_relative(top->path).generic_string();
      c.ids[at].second = (*made)[k].id;
    }
  }
  return c;
}

}  // namespace

Result<TorrentClaim> claim_torrent_entry(OwnedFiles& owned, const HeldFolder& dir, const std::string& name,
                                         bool folder, const std::vector<char>& torrent_file,
                                         const std::vector<std::pair<std::uint64_t, std::string>>& files,
                                         const std::set<std::uint64_t>& chosen) {
  const auto part = torrent_part_file_name(torrent_file);
  const auto key = torrent_engine_key(torrent_file);
  if (!part || !key) return fail("could not start the torrent");

  std::lock_guard lock(g_claims);
  // Every entry is recorded before it is made, and the record is synced once, when all are made:
  // the engine writes into none of them before this returns.
  auto synced = owned.sync_once();
  auto claimed = claim_entries(owned, dir, name, folder, *part, *key, files, chosen);
  if (!claimed) return claimed;
  if (auto done = synced.commit(); !done)
    return fail(std::move(done.error()).context(fmt::format("could not record {}", claimed->top.string())));
  return claimed;
}

namespace {

// The folder `name` (role `role`) inside the held folder `here` (at `here_path` as recorded): the
// one recorded there while it is still the folder made, else a new one at the first free name.
Result<std::pair<HeldFolder, fs::path>> link_folder(OwnedFiles& owned, Recorded& recorded, const HeldFolder& here,
                                                    const fs::path& here_path, const std::string& name,
                                                    const std::string& role, const std::string& key) {
  const auto found =
      recorded.all(role, EntryKind::Folder, [&](const MadeEntry& e) { return e.path.parent_path() == here_path; });
  if (!found.empty()) {
    const auto& [e, others] = found.front();
    auto sub = here.sub(e.path.filename().string());
    if (!sub || !same_entry(e.id, sub->id()))
      return fail(Error(fmt::format("{} is not the folder it made any more", e.path.string()))
                      .context("could not finish the torrent"));
    if (others)
      if (auto r = owned.record(e); !r) return fail(std::move(r.error()));
    return std::pair(std::move(*sub), e.path);
  }
  auto made = owned.make_folder(here, numbered_names(name), role, EntryKind::Folder, EntryUse::Result, key);
  if (!made) return fail(std::move(made.error()));
  auto held = HeldFolder::of(*made);
  if (!held) return fail(std::move(held.error()));
  return std::pair(std::move(*held), made->path);
}

}  // namespace

Status make_torrent_links(OwnedFiles& owned, const TorrentClaim& claim, const HeldFolder& top,
                          const std::vector<TorrentLinkEntry>& links) {
  if (links.empty()) return {};
  std::lock_guard lock(g_claims);
  Recorded recorded(owned, claim.key);
  // Each folder by its path below the top folder in the torrent's names: held, and where it is.
  std::map<std::string, std::pair<HeldFolder, fs::path>> folders{{"", {top, claim.save_path}}};
  std::set<std::string> made_in;
  for (const TorrentLinkEntry& link : links) {
    const fs::path wanted(link.at);
    std::string prefix;
    const std::pair<HeldFolder, fs::path>* here = &folders.at("");
    for (auto part = wanted.begin(); part != wanted.end() && std::next(part) != wanted.end(); ++part) {
      prefix += (prefix.empty() ? "" : "/") + part->string();
      if (auto known = folders.find(prefix); known != folders.end()) {
        here = &known->second;
        continue;
      }
      auto sub = link_folder(owned, recorded, here->first, here->second, part->string(), folder_role(prefix), claim.key);
      if (!sub) return fail(std::move(sub.error()));
      here = &folders.emplace(prefix, std::move(*sub)).first->second;
    }
    const HeldFolder& folder = here->first;
    const fs::path& folder_path = here->second;
    const std::string role = link_role(link.index);
    const auto found =
        recorded.all(role, EntryKind::Link, [&](const MadeEntry& e) { return e.path.parent_path() == folder_path; });
    const auto standing = std::find_if(found.begin(), found.end(), [&](const auto& fe) {
      const auto id = identity_in(folder.fd(), fe.first.path.filename().string());
      return id && same_entry(fe.first.id, *id);
    });
    if (standing != found.end()) {
      if (standing->second)
        if (auto r = owned.record(standing->first); !r) return fail(std::move(r.error()));
      continue;
    }
    auto made = owned.make_link(folder, numbered_names(wanted.filename().string()), link.target, role,
                                EntryUse::Result, claim.key);
    if (!made) return fail(std::move(made.error()));
    made_in.insert(prefix);
  }
  for (const auto& rel : made_in) {
    const auto& [folder, path] = folders.at(rel);
    if (::fsync(folder.fd()) != 0)
      return fail(last_os_error().context(fmt::format("could not write {}", path.string())));
  }
  return {};
}

namespace {

// The newest recorded entry of each role at each path: a torrent of many files finds each of its
// files in one lookup, not by reading the whole record again for each.
class NewestEntries {
 public:
  explicit NewestEntries(const std::vector<MadeEntry>& recorded) {
    for (const MadeEntry& e : recorded) newest_[{e.role, e.path}] = &e;
  }
  const MadeEntry* find(const std::string& role, const fs::path& at) const {
    const auto it = newest_.find({role, at});
    return it == newest_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::pair<std::string, fs::path>, const MadeEntry*> newest_;
};

}  // namespace

void unseal_claimed_files(OwnedFiles& owned, const TorrentClaim& claim) { (void)owned.unseal(claim.key); }

Result<bool> size_claimed_files(OwnedFiles& owned, const TorrentClaim& claim,
                                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sizes) {
  auto recorded = owned.entries();
  if (!recorded) return fail(std::move(recorded.error()));
  bool any_data = false;
  // The engine is about to write into the files again: what they were left with by an earlier
  // finish no longer tells them from a file put there, their identity does until the next finish.
  (void)owned.unseal(claim.key);
  const NewestEntries newest(*recorded);
  const std::map<std::uint64_t, std::uint64_t> size_of(sizes.begin(), sizes.end());
  // Each folder is found once, not once for each of its files.
  std::map<fs::path, HeldFolder> folders;
  for (const auto& [index, rel] : claim.paths) {
    const auto size = size_of.find(index);
    const fs::path at = claim.save_path / rel;
    const MadeEntry* entry = newest.find(claim.folder ? file_role(index) : kTopRole, at);
    if (size == size_of.end() || !entry) continue;
    auto folder = folders.find(at.parent_path());
    if (folder == folders.end()) {
      auto held = HeldFolder::open(at.parent_path());
      if (!held) return fail(std::move(held.error()));
      folder = folders.emplace(at.parent_path(), std::move(*held)).first;
    }
    auto opened = owned.open_entry(*entry, folder->second);
    if (!opened) return fail(std::move(opened.error()));
    if (!*opened) continue;
    struct stat st {};
    if (::fstat((*opened)->fd.get(), &st) != 0)
      return fail(last_os_error().context(fmt::format("could not open {}", at.string())));
    // A file given its length here earlier and never written has no blocks: it holds nothing.
    if (st.st_size > 0 && st.st_blocks > 0) any_data = true;
    if (st.st_size == 0 && size->second > 0 && ::ftruncate((*opened)->fd.get(), static_cast<off_t>(size->second)) != 0)
      return fail(last_os_error().context(fmt::format("could not write {}", at.string())));
  }
  return any_data;
}

Status check_claimed_files(OwnedFiles& owned, const TorrentClaim& claim) {
  auto recorded = owned.entries();
  if (!recorded) return fail(std::move(recorded.error()));
  std::vector<std::pair<std::string, fs::path>> wanted{{kTopRole, claim.top}};
  if (claim.folder)
    for (const auto& [index, rel] : claim.paths) wanted.emplace_back(file_role(index), claim.save_path / rel);
  const NewestEntries newest(*recorded);
  for (const auto& [role, at] : wanted) {
    const MadeEntry* entry = newest.find(role, at);
    if (!entry || !owned.still_made(*entry))
      return fail(Error(fmt::format("{} is not the file it wrote any more", at.string()))
                      .context("could not finish the torrent"));
  }
  // Each file is sealed with the size and time the torrent left it with: a file the user puts at its
  // name later (on a FUSE drive often under the very inode number) or copies over it is not taken
  // for it by a removal.
  auto batch = owned.batch();
  for (const auto& [role, at] : wanted) {
    const MadeEntry* entry = newest.find(role, at);
    if (entry->kind == EntryKind::File)
      if (auto sealed = owned.seal(*entry); !sealed) return fail(std::move(sealed.error()).context("could not finish the torrent"));
  }
  return batch.commit();
}

Status seal_claimed_files(OwnedFiles& owned, const TorrentClaim& claim) {
  auto recorded = owned.entries();
  if (!recorded) return fail(std::move(recorded.error()));
  auto batch = owned.batch();
  for (const MadeEntry& e : *recorded) {
    if (e.tag != claim.key || e.kind != EntryKind::File) continue;
    const auto [in_top, rest] = std::mismatch(claim.top.begin(), claim.top.end(), e.path.begin(), e.path.end());
    if (in_top != claim.top.end() || (rest != e.path.end() && !claim.folder)) continue;
    // Where inode numbers last the identity tells the files, and nothing is sealed.
    if (numbers_last(e.id) || !owned.still_made(e)) continue;
    if (auto sealed = owned.seal(e); !sealed) return sealed;
  }
  return batch.commit();
}

bool forget_torrent_download(OwnedFiles& owned, bool delete_files, std::vector<LeftEntry>* left) {
  auto mine = owned.entries();
  if (!mine) return false;
  const auto top = std::find_if(mine->begin(), mine->end(), [](const MadeEntry& e) { return e.role == kTopRole; });
  if (top == mine->end()) return false;
  std::lock_guard lock(g_claims);
  // Another download that records the torrent's top entry writes into it still: the torrent stays
  // in the engine for it, and so do the entries it records.
  bool shared = false;
  if (auto all = owned.tagged(top->tag)) {
    shared = std::any_of(all->begin(), all->end(), [&](const auto& oe) {
      return oe.first != owned.owner() && oe.second.role == kTopRole && oe.second.path == top->path;
    });
  }
  if (!shared) {
    // Out of the engine first: a torrent still seeding there would keep the files open and be
    // taken over by the next add of the same torrent. A job that runs it there still keeps it, and
    // its files.
    const fs::path save_path = top->kind == EntryKind::Folder ? top->path : top->path.parent_path();
    if (auto engine = running_torrent_engine(); engine && !engine->retire(top->tag, save_path)) return true;
  }
  auto kept = owned.remove_all(delete_files);
  if (left) left->insert(left->end(), kept.begin(), kept.end());
  return true;
}

}  // namespace kolv::core
