#include "core/torrent/claim.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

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
    if (auto all = owned.store().tagged(key)) {
      for (auto& [owner, e] : *all) (owner == owned.owner() ? mine_ : others_).push_back(std::move(e));
    }
  }

  // The entry of `role` and `kind` that is still what was made and fits `where`, as it is now (see
  // OwnedFiles::current), recorded for this download too; none when there is no such entry.
  template <class Where>
  Result<std::optional<MadeEntry>> find(const std::string& role, EntryKind kind, Where where) {
    for (const auto* list : {&mine_, &others_}) {
      for (auto it = list->rbegin(); it != list->rend(); ++it) {
        const MadeEntry& e = *it;
        if (e.role != role || e.kind != kind || !where(e)) continue;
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
  OwnedFiles& owned_;
  std::vector<MadeEntry> mine_;
  std::vector<MadeEntry> others_;
};

// An entry claimed: where it is and what it is.
struct Claimed {
  fs::path path;
  EntryId id;
};

// The top entry: the one recorded in `dir`, else made at the first free form of `name`.
Result<Claimed> claim_top(OwnedFiles& owned, Recorded& recorded, const fs::path& dir, const std::string& name,
                          bool folder, const std::string& key) {
  const EntryKind kind = folder ? EntryKind::Folder : EntryKind::File;
  auto found = recorded.find(kTopRole, kind, [&](const MadeEntry& e) { return same_folder(e.path.parent_path(), dir); });
  if (!found) return fail(std::move(found.error()));
  if (*found) return Claimed{(*found)->path, (*found)->id};
  auto made = folder ? owned.make_folder(dir, numbered_names(name), kTopRole, kind, EntryUse::Result, key)
                     : owned.make_file(dir, numbered_names(name), kTopRole, EntryUse::Result, key);
  if (!made) return fail(std::move(made.error()));
  return Claimed{made->path, made->id};
}

// The engine's part file in the top folder. The engine opens it by its fixed name and would write
// into whatever stands there: anything there that is not the download's own stops the download.
Result<EntryId> claim_part_file(OwnedFiles& owned, Recorded& recorded, const fs::path& top, const std::string& name,
                                const std::string& key) {
  const fs::path at = top / name;
  auto found = recorded.find(kPartsRole, EntryKind::File, [&](const MadeEntry& e) { return e.path == at; });
  if (!found) return fail(std::move(found.error()));
  if (*found) return (*found)->id;
  if (identity_at(at))
    return fail(fmt::format("could not start the torrent: {} is in the way of its part file", at.string()));
  auto made = owned.make_file(top, only(name), kPartsRole, EntryUse::Work, key);
  if (!made) return fail(std::move(made.error()));
  return made->id;
}

// A chosen file of a torrent with several, and the folders it lies in: each recorded one that is
// still what was made, else made now at the first free name. Returns its path below the top folder
// and what it is.
Result<std::pair<std::string, EntryId>> claim_inner_file(OwnedFiles& owned, Recorded& recorded, const fs::path& top,
                                                         std::map<std::string, fs::path>& folders,
                                                         std::uint64_t index, const std::string& rel,
                                                         const std::string& key) {
  const fs::path wanted(rel);
  fs::path at = top;
  std::string prefix;
  for (auto part = wanted.begin(); part != wanted.end() && std::next(part) != wanted.end(); ++part) {
    prefix += (prefix.empty() ? "" : "/") + part->string();
    if (auto known = folders.find(prefix); known != folders.end()) {
      at = known->second;
      continue;
    }
    const fs::path parent = at;
    auto found = recorded.find(folder_role(prefix), EntryKind::Folder,
                               [&](const MadeEntry& e) { return e.path.parent_path() == parent; });
    if (!found) return fail(std::move(found.error()));
    if (*found) {
      at = (*found)->path;
    } else {
      auto made = owned.make_folder(parent, numbered_names(part->string()), folder_role(prefix), EntryKind::Folder,
                                    EntryUse::Result, key);
      if (!made) return fail(std::move(made.error()));
      at = made->path;
    }
    folders[prefix] = at;
  }
  const fs::path parent = at;
  auto found = recorded.find(file_role(index), EntryKind::File,
                             [&](const MadeEntry& e) { return e.path.parent_path() == parent; });
  if (!found) return fail(std::move(found.error()));
  Claimed file;
  if (*found) {
    file = Claimed{(*found)->path, (*found)->id};
  } else {
    auto made = owned.make_file(parent, numbered_names(wanted.filename().string()), file_role(index),
                                EntryUse::Result, key);
    if (!made) return fail(std::move(made.error()));
    file = Claimed{made->path, made->id};
  }
  return std::pair(file.path.lexically_relative(top).generic_string(), file.id);
}

}  // namespace

Result<TorrentClaim> claim_torrent_entry(OwnedFiles& owned, const fs::path& dir, const std::string& name,
                                         bool folder, const std::vector<char>& torrent_file,
                                         const std::vector<std::pair<std::uint64_t, std::string>>& files,
                                         const std::set<std::uint64_t>& chosen) {
  const auto part = torrent_part_file_name(torrent_file);
  const auto key = torrent_engine_key(torrent_file);
  if (!part || !key) return fail("could not start the torrent");

  std::lock_guard lock(g_claims);
  Recorded recorded(owned, *key);
  auto top = claim_top(owned, recorded, dir, name, folder, *key);
  if (!top) return fail(std::move(top.error()));
  TorrentClaim c;
  c.top = top->path;
  c.entry = top->path.filename().string();
  c.folder = folder;
  c.key = *key;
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
  // The part file first: a file of the torrent named like it then takes another name.
  const bool all_chosen = std::all_of(files.begin(), files.end(), [&](const auto& f) { return chosen.count(f.first); });
  if (!all_chosen) {
    auto claimed = claim_part_file(owned, recorded, top->path, *part, *key);
    if (!claimed) return fail(std::move(claimed.error()));
    c.part_id = *claimed;
  }
  std::map<std::string, fs::path> folders;
  for (const auto& [i, rel] : files) {
    if (!chosen.count(i)) continue;
    auto path = claim_inner_file(owned, recorded, top->path, folders, i, rel, *key);
    if (!path) return fail(std::move(path.error()));
    c.paths.emplace_back(i, std::move(path->first));
    c.ids.emplace_back(i, path->second);
  }
  return c;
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

Result<bool> size_claimed_files(OwnedFiles& owned, const TorrentClaim& claim,
                                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sizes) {
  auto recorded = owned.entries();
  if (!recorded) return fail(std::move(recorded.error()));
  bool any_data = false;
  // The engine is about to write into the files again: what they were left with by an earlier
  // finish no longer tells them from a file put there, their identity does until the next finish.
  {
    MadeStore::Batch batch(owned.store(), false);
    for (MadeEntry e : *recorded) {
      if (e.seal.size < 0 || e.tag != claim.key) continue;
      e.seal = {};
      (void)owned.store().add(owned.owner(), e);
    }
  }
  for (const auto& [index, rel] : claim.paths) {
    const auto size = std::find_if(sizes.begin(), sizes.end(), [&](const auto& s) { return s.first == index; });
    const fs::path at = claim.save_path / rel;
    const std::string role = claim.folder ? file_role(index) : kTopRole;
    const auto entry = std::find_if(recorded->rbegin(), recorded->rend(),
                                    [&](const MadeEntry& e) { return e.role == role && e.path == at; });
    if (size == sizes.end() || entry == recorded->rend()) continue;
    auto opened = owned.open_entry(*entry);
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
  for (const auto& [role, at] : wanted) {
    const auto entry = std::find_if(recorded->rbegin(), recorded->rend(),
                                    [&](const MadeEntry& e) { return e.role == role && e.path == at; });
    if (entry == recorded->rend() || !owned.still_made(*entry))
      return fail(Error(fmt::format("{} is not the file it wrote any more", at.string()))
                      .context("could not finish the torrent"));
  }
  // Each file is sealed with the size and time the torrent left it with: a file the user puts at its
  // name later (on a FUSE drive often under the very inode number) or copies over it is not taken
  // for it by a removal.
  MadeStore::Batch batch(owned.store());
  for (const auto& [role, at] : wanted) {
    const auto entry = std::find_if(recorded->rbegin(), recorded->rend(),
                                    [&](const MadeEntry& e) { return e.role == role && e.path == at; });
    if (entry->kind == EntryKind::File)
      if (auto sealed = owned.seal(*entry); !sealed) return fail(std::move(sealed.error()).context("could not finish the torrent"));
  }
  return batch.commit();
}

Status seal_claimed_files(OwnedFiles& owned, const TorrentClaim& claim) {
  auto recorded = owned.entries();
  if (!recorded) return fail(std::move(recorded.error()));
  MadeStore::Batch batch(owned.store());
  for (const MadeEntry& e : *recorded) {
    if (e.tag != claim.key || e.kind != EntryKind::File) continue;
    const auto [in_top, rest] = std::mismatch(claim.top.begin(), claim.top.end(), e.path.begin(), e.path.end());
    if (in_top != claim.top.end() || (rest != e.path.end() && !claim.folder)) continue;
    // Where inode numbers last the identity tells the files, and nothing is sealed.
    if (e.id.gen != 0 || e.id.born != 0 || !owned.still_made(e)) continue;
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
  if (auto all = owned.store().tagged(top->tag)) {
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
