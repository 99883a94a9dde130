#pragma once
// What each download made on disk, and the one way a download makes, finds, moves and deletes its
// entries. A name proves nothing: the user, another program, another download or a torrent's own
// files may stand at any name, a symlink among them. So a download writes into, resumes from,
// renames or deletes an entry only when the program's own record names it and what stands at that
// path now is the very entry it made (device and inode). Entries are made exclusively (a file with
// O_CREAT|O_EXCL|O_NOFOLLOW, a folder with mkdir) at the first free name, and recorded on disk
// before they receive their first byte.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/files.hpp"
#include "core/job.hpp"

namespace kolv::core {

// Device, inode, the inode's generation and birth time: what tells the entry a download made from
// anything later put at its path. A deleted file's inode number is soon given to a new file, often
// within the same clock tick: the generation (a fresh number at each use of the inode) tells them
// apart. Generation and birth time are 0 on a file system that keeps none; a 0 proves nothing.
struct EntryId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t born = 0;  // nanoseconds since 1970
  std::uint64_t gen = 0;
  bool operator==(const EntryId&) const = default;
};

enum class EntryKind {
  File = 0,
  // A folder whose whole content is the download's working data: it goes with everything in it.
  WorkFolder = 1,
  // A folder that holds entries the download recorded, perhaps beside others' (a torrent's folder):
  // it goes only when it is empty after them.
  Folder = 2,
};

// A removal without files deletes the working entries only; with files, the results too.
enum class EntryUse { Work = 0, Result = 1 };

struct MadeEntry {
  std::string role;            // what the entry is to its download ("part", "work", "final", ...)
  std::filesystem::path path;  // absolute, as made
  EntryId id;
  EntryKind kind = EntryKind::File;
  EntryUse use = EntryUse::Work;
  std::string tag;  // what a search finds the entry by (a torrent's info-hash), or empty
  bool operator==(const MadeEntry&) const = default;
};

// The record itself: two tables ("made", "made_values") in a SQLite file of the program's data
// folder, through a connection of its own. Safe from any thread; every change is on disk (the
// write-ahead log synced) when the call returns, so a job can record an entry and then write it.
class MadeStore {
 public:
  // Opens the record in `db_file`, creating its tables when they are missing.
  [[nodiscard]] static Result<std::shared_ptr<MadeStore>> open(const std::filesystem::path& db_file);
  // A record that lives as long as the store, for a job run without a download list.
  static std::shared_ptr<MadeStore> in_memory();
  ~MadeStore();
  MadeStore(const MadeStore&) = delete;
  MadeStore& operator=(const MadeStore&) = delete;

  // Records the entry for `owner`, replacing the owner's entry at the same path.
  [[nodiscard]] Status add(std::int64_t owner, const MadeEntry& e);
  [[nodiscard]] Status drop(std::int64_t owner, const std::filesystem::path& path);
  // Forgets every entry and value of the owner.
  [[nodiscard]] Status drop_owner(std::int64_t owner);
  // The owner's entries, in the order they were recorded.
  [[nodiscard]] Result<std::vector<MadeEntry>> entries(std::int64_t owner);
  // Every owner's entries that carry `tag`, as (owner, entry).
  [[nodiscard]] Result<std::vector<std::pair<std::int64_t, MadeEntry>>> tagged(const std::string& tag);
  // Whether an owner other than `owner` records an entry of this identity.
  [[nodiscard]] Result<bool> held_by_other(std::int64_t owner, const EntryId& id);

  // Small texts a download keeps with its record (a resume state, a torrent's info-hash).
  [[nodiscard]] Status put_value(std::int64_t owner, const std::string& key, const std::string& value);
  [[nodiscard]] Status drop_value(std::int64_t owner, const std::string& key);
  [[nodiscard]] Result<std::optional<std::string>> value(std::int64_t owner, const std::string& key);
  // Every owner's value of `key`, as (owner, value).
  [[nodiscard]] Result<std::vector<std::pair<std::int64_t, std::string>>> values(const std::string& key);

 private:
  struct Impl;
  explicit MadeStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An entry the download made, open: a file for reading and writing, a folder as O_DIRECTORY.
struct MadeHandle {
  UniqueFd fd;
  std::filesystem::path path;
  std::string name;  // the last component of path
  EntryId id;
};

// The name tried at the n-th attempt (n = 0: the asked name) when the ones before were taken.
using NameAt = std::function<std::string(std::uint64_t n)>;
// "name", "stem (1).ext", "stem (2).ext", ... each followed by `suffix`.
NameAt numbered_names(std::string name, std::string suffix = {});

// The identity of the entry at `path` itself (a link is not followed); none when nothing is there.
std::optional<EntryId> identity_at(const std::filesystem::path& path);
// The identity of an open file or folder.
[[nodiscard]] Result<EntryId> identity_of_fd(int fd);

// One download's view of the record: everything an engine and a removal do with the download's
// entries goes through here.
class OwnedFiles {
 public:
  OwnedFiles(std::shared_ptr<MadeStore> store, std::int64_t owner);
  // For a job run without a download list: a record of its own that ends with the job.
  static std::shared_ptr<OwnedFiles> transient();

  std::int64_t owner() const { return owner_; }
  MadeStore& store() const { return *store_; }

  // The same record for a step that works with roles of its own (a stream fetched by the HTTP
  // engine before it is converted): its roles and value keys are kept apart under `prefix`.
  std::shared_ptr<OwnedFiles> scoped(const std::string& prefix) const;

  // Makes a new regular file at the first free name in `dir` (never an existing entry, whatever it
  // is) and records it before returning it open for reading and writing.
  [[nodiscard]] Result<MadeHandle> make_file(const std::filesystem::path& dir, const NameAt& name_at,
                                             const std::string& role, EntryUse use = EntryUse::Work,
                                             const std::string& tag = {});
  // The same for a folder (mkdir), returned open.
  [[nodiscard]] Result<MadeHandle> make_folder(const std::filesystem::path& dir, const NameAt& name_at,
                                               const std::string& role, EntryKind kind = EntryKind::WorkFolder,
                                               EntryUse use = EntryUse::Work, const std::string& tag = {});

  // Records an entry the download made exclusively by other means.
  [[nodiscard]] Status record(const MadeEntry& e);
  // Drops one entry from the record; the entry stays on disk.
  [[nodiscard]] Status forget(const std::filesystem::path& path);

  // Every recorded entry of the download (whatever the scope), or those of one role.
  [[nodiscard]] Result<std::vector<MadeEntry>> entries() const;
  [[nodiscard]] Result<std::vector<MadeEntry>> entries(const std::string& role) const;

  // Opens the newest recorded entry of `role` when what stands at its path is still that entry;
  // none when nothing is recorded or the path holds anything else now (missing, replaced, a link,
  // another kind). A file is opened without blocking (a FIFO put there never hangs us) and only
  // when it is a regular file.
  [[nodiscard]] Result<std::optional<MadeHandle>> open_own(const std::string& role) const;
  // Opens the given entry the same way.
  [[nodiscard]] static Result<std::optional<MadeHandle>> open_entry(const MadeEntry& e);
  // Whether what stands at the entry's path is still the entry made (a link never is).
  static bool still_made(const MadeEntry& e);

  // Moves the download's open entry (recorded under `from_role`) to the first free name in `dir`:
  // the new path is recorded under `role` before the rename, which never replaces anything
  // (renameat2 RENAME_NOREPLACE), and the old path is dropped after it; the folder is synced. A run
  // killed at the rename thus finds its entry afterwards under either name.
  [[nodiscard]] Result<std::filesystem::path> move_own(const MadeHandle& h, const std::filesystem::path& dir,
                                                       const NameAt& name_at, const std::string& role,
                                                       EntryUse use = EntryUse::Result);

  // Deletes the entry when it is still what was made and no other download records it: a file, a
  // work folder with everything in it (never following a link), a folder only when empty. The
  // record of it is dropped either way. False when something else now stands at its path (the
  // user's file, a link, another kind of entry) and was left there.
  bool remove(const MadeEntry& e);
  // Does that for every working entry, and with `results` for every result too, files before
  // folders and inner folders before outer ones.
  // Returns the results that were left because something else stands at their paths now.
  std::vector<std::filesystem::path> remove_all(bool results);
  // Forgets the whole record of the download; its entries stay on disk.
  [[nodiscard]] Status forget_all();

  [[nodiscard]] Status put_value(const std::string& key, const std::string& value);
  [[nodiscard]] Status drop_value(const std::string& key);
  [[nodiscard]] Result<std::optional<std::string>> value(const std::string& key) const;

 private:
  std::string role(const std::string& r) const { return prefix_ + r; }

  std::shared_ptr<MadeStore> store_;
  std::int64_t owner_;
  std::string prefix_;
};

// The job's record: the download's own, or for a job run without a list one that ends with it.
std::shared_ptr<OwnedFiles> files_of(const EngineOptions& options);

// The names in the open folder `dir_fd`, "." and ".." left out.
[[nodiscard]] Result<std::vector<std::string>> folder_names(int dir_fd);

// Deletes the entry `name` of the open folder `dir_fd` (a folder with everything in it) without
// following any link: a link goes, never what it points to. 0, or the failing call's errno.
int remove_entry_at(int dir_fd, const std::string& name);

// Deletes everything inside the open folder `dir_fd` without following any link; the folder itself
// stays. Best effort: what cannot be deleted stays.
void remove_folder_content(int dir_fd);

}  // namespace kolv::core
