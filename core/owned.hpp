#pragma once
// What each download made on disk, and the one way a download makes, finds, moves and deletes its
// entries. A name proves nothing: the user, another program, another download or a torrent's own
// files may stand at any name, a symlink among them, and a name may be swapped while we act on it.
// So:
// - An entry is made exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mkdirat) at the first free name, and
//   the record says so before the entry exists: a crash between the two leaves a pending record
//   that the next start settles.
// - A download acts only on an entry the record names and that is still the very entry it made
//   (file system, inode, and the generation and birth time where the file system keeps them), and
//   once it has checked the folder an entry lies in it holds that folder open: every later create,
//   open, move and delete goes through the folder descriptor (*at calls, no link followed), never
//   through a path resolved again.
// - A move is checked at its new name after the rename and undone when what arrived is not the
//   download's entry; a delete first renames the entry to a private name, checks it there, and only
//   then unlinks it.
// - Nothing leans on one file system's extras: where the no-replace rename is refused (FUSE drives,
//   network shares) a link or a reservation stands in for it, the file system is named by its
//   lasting identity (not the device number, which changes when a drive is plugged in again), and
//   a result is deleted only while its size and modification time are still what the download left.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/files.hpp"
#include "core/job.hpp"

namespace kolv::core {

// What tells the entry a download made from anything later put at its path: the file system's
// lasting name, the inode, and the inode's generation and birth time where the file system keeps
// them (0 proves nothing). A deleted file's inode number is soon given to a new file, often within
// the same clock tick: the generation tells them apart where there is one. Where there is neither
// a generation nor a birth time, `gen` holds the mark the download gave the entry when it made it
// (an extended attribute, where the file system keeps those): an entry recorded with a mark is the
// entry only while it carries that mark. `dev` is the device number when the entry was recorded:
// compared only for records made before `fs` was kept.
struct EntryId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t born = 0;  // nanoseconds since 1970
  std::uint64_t gen = 0;
  std::uint64_t fs = 0;  // statfs f_fsid; where it gives none, the type and the volume's UUID or the type
  bool operator==(const EntryId&) const = default;
};

// The size and modification time a download left a result with. A result is the download's only
// while both still hold: a file copied over it in place keeps the inode but not these.
struct Seal {
  std::int64_t size = -1;  // -1: not sealed
  std::int64_t mtime = 0;  // nanoseconds since 1970
  bool operator==(const Seal&) const = default;
};

enum class EntryKind {
  File = 0,
  // A folder whose content is the download's working data: it goes with what it holds, except an
  // entry another download records (then the folder stays for it).
  WorkFolder = 1,
  // A folder that holds entries the download recorded, perhaps beside others' (a torrent's folder):
  // it goes only when it is empty after them.
  Folder = 2,
  // A symbolic link the download made (a torrent's own): it goes itself, never what it leads to.
  Link = 3,
};

// A removal without files deletes the working entries only; with files, the results too.
enum class EntryUse { Work = 0, Result = 1 };

struct MadeEntry {
  std::string role;            // what the entry is to its download ("part", "work", "final", ...)
  std::filesystem::path path;  // absolute, as made
  EntryId id;
  EntryKind kind = EntryKind::File;
  EntryUse use = EntryUse::Work;
  std::string tag{};  // what a search finds the entry by (a torrent's info-hash), or empty
  Seal seal{};
  bool operator==(const MadeEntry&) const = default;
};

// The record itself: two tables ("made", "made_values") in a SQLite file of the program's data
// folder, through a connection of its own. Safe from any thread. A recorded entry is on disk (the
// write-ahead log synced) when the call returns, so a job can record an entry and then write it;
// values and drops survive a kill at once and a power cut with the next recorded entry.
class MadeStore {
 public:
  // Opens the record in `db_file`, creating its tables when they are missing.
  [[nodiscard]] static Result<std::shared_ptr<MadeStore>> open(const std::filesystem::path& db_file);
  // A record that lives as long as the store, for a job run without a download list.
  static std::shared_ptr<MadeStore> in_memory();
  ~MadeStore();
  MadeStore(const MadeStore&) = delete;
  MadeStore& operator=(const MadeStore&) = delete;

  // Records the entry for `owner`, replacing the owner's entry at the same path; synced unless
  // `durable` is false (then safe from a kill, synced with the next full commit).
  [[nodiscard]] Status add(std::int64_t owner, const MadeEntry& e, bool durable = true);
  [[nodiscard]] Status drop(std::int64_t owner, const std::filesystem::path& path);
  // Forgets every entry and value of the owner.
  [[nodiscard]] Status drop_owner(std::int64_t owner);
  // The owner's entries, in the order they were recorded (pending ones left out).
  [[nodiscard]] Result<std::vector<MadeEntry>> entries(std::int64_t owner);
  // Every owner's entries that carry `tag`, as (owner, entry).
  [[nodiscard]] Result<std::vector<std::pair<std::int64_t, MadeEntry>>> tagged(const std::string& tag);
  // The entries recorded below the folder `folder` (at any depth) by `owner`, and when `tag` is not
  // empty by any owner with that tag (a torrent's entries, shared by its downloads).
  [[nodiscard]] Result<std::vector<MadeEntry>> below(std::int64_t owner, const std::filesystem::path& folder,
                                                     const std::string& tag = {});
  // Whether an owner other than `owner` records the entry `e` (as recorded_at says).
  [[nodiscard]] Result<bool> held_by_other(std::int64_t owner, const MadeEntry& e);
  // The entries other owners record on the file system `fs` (for sorting a folder's content, with
  // recorded_at).
  [[nodiscard]] Result<std::vector<MadeEntry>> held_by_others(std::int64_t owner, std::uint64_t fs);
  // The work folder an owner other than `owner` records that the folder `dir` is or lies inside
  // (by its path, or as what `dir` or a folder above it leads to): a download folder there would put
  // its files among that download's working files. None when there is no such folder.
  [[nodiscard]] Result<std::optional<std::filesystem::path>> work_folder_around(std::int64_t owner,
                                                                               const std::filesystem::path& dir);
  // Whether the owner has an entry (pending ones too) or a value in the record.
  [[nodiscard]] Result<bool> has_owner(std::int64_t owner);
  // Every owner with an entry (pending ones too) or a value in the record.
  [[nodiscard]] Result<std::vector<std::int64_t>> owners();

  // Small texts a download keeps with its record (a resume state, a torrent's info-hash).
  [[nodiscard]] Status put_value(std::int64_t owner, const std::string& key, const std::string& value);
  [[nodiscard]] Status drop_value(std::int64_t owner, const std::string& key);
  [[nodiscard]] Result<std::optional<std::string>> value(std::int64_t owner, const std::string& key);
  // Every owner's value of `key`, as (owner, value).
  [[nodiscard]] Result<std::vector<std::pair<std::int64_t, std::string>>> values(const std::string& key);

  // Groups the changes made on this thread while it lives into one transaction, synced once at
  // its end (a removal of 20,000 entries is one write, not 20,000). Other threads wait meanwhile.
  class Batch {
   public:
    // `durable`: the commit is synced (what it records must survive a power cut before the
    // caller acts on it), else it survives a kill of the program and is synced by the next one.
    explicit Batch(MadeStore& store, bool durable = true);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Commits now; false when the commit failed (and nothing of the batch is kept).
    [[nodiscard]] Status commit();

   private:
    MadeStore& store_;
    bool open_ = false;
  };

  // Lets this thread record many entries with one sync (a torrent's 20,000 files): while it lives, a
  // write of this thread that would be synced at once is only written (it survives a kill of the
  // program, as a pending entry does), and commit() syncs them all with one write. Whatever the
  // entries are recorded for (the first byte written into them) waits for commit(). Other threads'
  // writes keep their own promises meanwhile; nothing is held.
  class SyncOnce {
   public:
    explicit SyncOnce(MadeStore& store);
    ~SyncOnce();
    SyncOnce(const SyncOnce&) = delete;
    SyncOnce& operator=(const SyncOnce&) = delete;
    // Syncs what this thread recorded since the start; each write after it is synced at once again.
    [[nodiscard]] Status commit();

   private:
    MadeStore& store_;
    bool open_ = true;
  };

  // Pending entries: recorded just before they are made or moved to, so a crash in between leaves
  // nothing unrecorded. They count for no lookup until they are confirmed.
  // `durable`: synced at once (a name an entry is about to be moved to), else only safe from a kill.
  [[nodiscard]] Status add_pending(std::int64_t owner, const MadeEntry& e, bool durable = false);
  [[nodiscard]] Status confirm(std::int64_t owner, const MadeEntry& e);
  [[nodiscard]] Result<std::vector<MadeEntry>> pending(std::int64_t owner);

  struct Impl;

 private:
  explicit MadeStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct MadeHandle;

// A folder a download checked, held open: what it does in the folder afterwards goes through this
// descriptor, so a folder renamed or replaced by a link meanwhile is never followed. Copies share
// the descriptor.
class HeldFolder {
 public:
  HeldFolder() = default;
  // The folder at `path`, which must be there: a folder is never made again for a download that
  // already has a record (its drive may be away, its mount point an empty folder of the system
  // disk). Fails with ErrorKind::FolderGone when nothing is there.
  [[nodiscard]] static Result<HeldFolder> open(const std::filesystem::path& path);
  // The folder of a new download, made with its parents when missing.
  [[nodiscard]] static Result<HeldFolder> make(const std::filesystem::path& path);
  // A folder the download made, from its open handle.
  [[nodiscard]] static Result<HeldFolder> of(const MadeHandle& h);
  // The folder `name` inside this one, never through a link; FolderGone when missing.
  [[nodiscard]] Result<HeldFolder> sub(const std::string& name) const;

  bool valid() const { return fd_ != nullptr; }
  int fd() const { return fd_ ? fd_->get() : -1; }
  const std::filesystem::path& path() const { return path_; }
  const EntryId& id() const { return id_; }

 private:
  std::shared_ptr<UniqueFd> fd_;
  std::filesystem::path path_;
  EntryId id_;
};

// An entry the download made, open: a file for reading and writing, a folder as O_DIRECTORY; with
// the folder it lies in, held.
struct MadeHandle {
  UniqueFd fd;
  std::filesystem::path path;
  std::string name;  // the last component of path
  EntryId id;
  HeldFolder folder{};
};

// The name tried at the n-th attempt (n = 0: the asked name) when the ones before were taken.
using NameAt = std::function<std::string(std::uint64_t n)>;
// "name", "stem (1).ext", "stem (2).ext", ... each followed by `suffix`.
NameAt numbered_names(std::string name, std::string suffix = {});

// The identity of the entry at `path` itself (a link is not followed); none when nothing is there.
std::optional<EntryId> identity_at(const std::filesystem::path& path);
// The identity of the entry `name` in the open folder `dir_fd` (a link is not followed).
std::optional<EntryId> identity_in(int dir_fd, const std::string& name);
// The identity of an open file or folder.
[[nodiscard]] Result<EntryId> identity_of_fd(int fd);
// Whether `now`, read from disk, is the entry recorded as `recorded`.
bool same_entry(const EntryId& recorded, const EntryId& now);
// Whether the entry's inode number tells it for good: its file system keeps an inode generation or
// a birth time, or the download gave the entry its mark. Where none of them is kept, inode numbers
// may be given out afresh at each mount, and a number another entry was recorded with may be this
// entry's now.
bool numbers_last(const EntryId& id);
// Whether `now`, standing at `path`, is the entry `recorded` names: the same entry and, where its
// inode numbers may not last (see numbers_last; a drive whose volume has no name that can be read
// is known by its type alone too), at the path recorded as well.
bool recorded_at(const MadeEntry& recorded, const std::filesystem::path& path, const EntryId& now);
// The size and modification time of an open file.
[[nodiscard]] Result<Seal> seal_of_fd(int fd);

// How a name in a folder is opened: a regular file for reading, or for reading and writing, or a
// folder.
enum class OpenAs { Read, ReadWrite, Folder };
// Opens the entry `name` of the open folder `dir_fd` as `as`, never through a link and never
// blocking on a FIFO put there (a file is returned blocking). None when what stands there is not
// such an entry (nothing, a link, a folder where a file was or the reverse, a FIFO or a device),
// with errno saying why; fails on anything else (the drive gone, the disk refusing).
[[nodiscard]] Result<std::optional<UniqueFd>> open_no_follow(int dir_fd, const std::string& name, OpenAs as);

// Entries other downloads record (and any the caller adds): what a step that deletes or replaces
// names in a folder leaves as it is, each told as recorded_at tells it.
class KeptEntries {
 public:
  KeptEntries() = default;
  explicit KeptEntries(std::vector<MadeEntry> entries);
  void add(MadeEntry e);
  bool empty() const { return by_ino_.empty(); }
  // Whether the entry read as `id`, standing at `path`, is one of them.
  bool has(const std::filesystem::path& path, const EntryId& id) const;
  // Whether the entry `name` of the open folder `dir_fd`, standing at `path`, is one of them; `ino`
  // is its inode number as read already (most entries are told by it alone). No link is followed.
  bool has_at(int dir_fd, const std::string& name, const std::filesystem::path& path, std::uint64_t ino) const;

 private:
  std::unordered_multimap<std::uint64_t, MadeEntry> by_ino_;
};

// Whether `path`, the name a download ends with, still leads to what it finished: its folder,
// followed as any program follows it (a Downloads folder may itself be a link to another disk), to
// the folder `dir` held, and the whole path to the entry `entry` there. A folder moved away and a
// link to another folder put at its name leaves the result in the folder held while the name leads
// to whatever stands there in the other one: the download then fails over it, and nothing is moved
// or deleted. Every engine's finish goes through this before it reports its result.
[[nodiscard]] Status leads_to_held(const std::filesystem::path& path, const HeldFolder& dir, const EntryId& entry);

// What became of an entry a removal was asked to delete.
enum class Removed {
  Deleted,      // it was the download's and is gone (or was gone already)
  NotOurs,      // something else stands at its path now (or it was changed): it stays
  Unreachable,  // its folder is not there (a drive away): it stays, and so does its record
  Shared,       // another download records it: it stays for that one
  Refused,      // the disk refused the delete (read-only, full): it stays, and so does its record
  Unrecorded,   // the record could not be written first (its disk full): it stays, and so does its record
};

// A result a removal left, and why.
struct LeftEntry {
  std::filesystem::path path;
  Removed why = Removed::NotOurs;
};

// One download's view of the record: everything an engine and a removal do with the download's
// entries goes through here.
class OwnedFiles {
 public:
  OwnedFiles(std::shared_ptr<MadeStore> store, std::int64_t owner);
  // For a job run without a download list: a record of its own that ends with the job.
  static std::shared_ptr<OwnedFiles> transient();

  std::int64_t owner() const { return owner_; }

  // Groups this thread's changes to the record into one write while it lives (MadeStore::Batch).
  MadeStore::Batch batch(bool durable = true) const;
  // Lets this thread record many entries with one sync (MadeStore::SyncOnce).
  MadeStore::SyncOnce sync_once() const;

  // The same record for a step that works with roles of its own (a stream fetched by the HTTP
  // engine before it is converted): its roles and value keys are kept apart under `prefix`.
  std::shared_ptr<OwnedFiles> scoped(const std::string& prefix) const;

  // Whether the download has recorded anything yet (a new download may make its folder; one with
  // a record never makes it again).
  [[nodiscard]] Result<bool> has_record() const;

  // The entries other downloads record on the file system of `folder`, for a step that deletes or
  // replaces names there.
  [[nodiscard]] Result<KeptEntries> others_on(const HeldFolder& folder) const;

  // The download's folder, held. Its first run makes it when missing and records it, with the file
  // system it lies on, before the download makes anything else; every later run only finds it, and
  // fails with ErrorKind::FolderGone when it is missing or is now another file system's folder (its
  // drive away, the path leading to an empty mount point of the system disk), a download stopped
  // before it made a single entry included. A folder kept when the download was added counts the
  // same. A record without the folder (an older one) finds a folder without making it.
  [[nodiscard]] Result<HeldFolder> download_folder(const std::filesystem::path& dir) const;
  // Records `dir` as the download's folder when it is there now (a download added into a folder
  // that exists): its first run finds it as a later run would, and never makes it on the system disk
  // while the drive it was on is away. Nothing is recorded when it is not there.
  [[nodiscard]] Status keep_folder(const std::filesystem::path& dir) const;

  // Makes a new regular file at the first free name in `dir` (never an existing entry, whatever it
  // is) and records it, returned open for reading and writing with the folder held.
  [[nodiscard]] Result<MadeHandle> make_file(const HeldFolder& dir, const NameAt& name_at,
                                             const std::string& role, EntryUse use = EntryUse::Work,
                                             const std::string& tag = {});
  // Many new files in `dir` at once (a torrent's), each as make_file makes one, with two writes to
  // the record for all of them: every name recorded before the first file is made, every file
  // confirmed once all are made. Returns what was recorded, in the order asked; the files are
  // closed. A failure leaves what was made recorded, as make_file would have.
  struct FileToMake {
    NameAt name_at;
    std::string role;
    EntryUse use = EntryUse::Work;
    std::string tag{};
  };
  [[nodiscard]] Result<std::vector<MadeEntry>> make_files(const HeldFolder& dir, const std::vector<FileToMake>& files);
  // The same for a folder (mkdirat), returned open.
  [[nodiscard]] Result<MadeHandle> make_folder(const HeldFolder& dir, const NameAt& name_at,
                                               const std::string& role,
                                               EntryKind kind = EntryKind::WorkFolder,
                                               EntryUse use = EntryUse::Work, const std::string& tag = {});
  // The same for a symbolic link to `target` (symlinkat): recorded pending first, then confirmed
  // once what stands at the name is the link made. Returns what was recorded.
  [[nodiscard]] Result<MadeEntry> make_link(const HeldFolder& dir, const NameAt& name_at, const std::string& target,
                                            const std::string& role, EntryUse use = EntryUse::Result,
                                            const std::string& tag = {});

  // The download's work folder of `role` in `dir`: the one it made before while that still stands
  // there, else a new one at the first free name (older ones of the role, still standing, go with
  // what they hold). A folder found at the name is never used, emptied or removed. On a file system
  // that keeps neither an inode generation nor a birth time nor the download's mark on the folder,
  // the folder holds a small sealed file of the download's (".kolv-mark-" and a random token):
  // inode numbers there may be given out afresh at the next mount, and that file is what tells the
  // folder again.
  [[nodiscard]] Result<MadeHandle> work_folder(const HeldFolder& dir, const NameAt& name_at,
                                               const std::string& role);

  // Records an entry the download made exclusively by other means.
  [[nodiscard]] Status record(const MadeEntry& e);
  // Drops one entry from the record; the entry stays on disk.
  [[nodiscard]] Status forget(const std::filesystem::path& path);

  // Every download's entries that carry `tag` (a torrent's, shared by its downloads), as (owner, entry).
  [[nodiscard]] Result<std::vector<std::pair<std::int64_t, MadeEntry>>> tagged(const std::string& tag) const;
  // Every recorded entry of the download (whatever the scope), or those of one role.
  [[nodiscard]] Result<std::vector<MadeEntry>> entries() const;
  [[nodiscard]] Result<std::vector<MadeEntry>> entries(const std::string& role) const;

  // Opens the newest recorded entry of `role` when what stands at its path is still that entry;
  // none when nothing is recorded or the path holds anything else now (missing, replaced, a link,
  // another kind). Fails with ErrorKind::FolderGone when the folder it lies in is not there (or is
  // now another file system's folder and the entry is missing: a drive away, its mount point left).
  // A file is opened without blocking (a FIFO put there never hangs us) and only when regular.
  [[nodiscard]] Result<std::optional<MadeHandle>> open_own(const std::string& role) const;
  // The same in the folder `dir` the caller checked and holds, never opened again by its path (a
  // folder put at that path since is not the download's): none when the newest entry of the role
  // was recorded in another folder.
  [[nodiscard]] Result<std::optional<MadeHandle>> open_own(const HeldFolder& dir, const std::string& role) const;
  // Opens the given entry the same way (the handle carries the identity the entry has now).
  [[nodiscard]] Result<std::optional<MadeHandle>> open_entry(const MadeEntry& e) const;
  // The same in the folder the entry lies in, held already (many entries of one folder).
  [[nodiscard]] Result<std::optional<MadeHandle>> open_entry(const MadeEntry& e, const HeldFolder& folder) const;
  // Whether what stands at the entry's path is still the entry made (a link never is), with the
  // size and modification time it was sealed with, if any.
  bool still_made(const MadeEntry& e) const;
  // The entry as it stands now when it is still the entry made (as still_made says), else none.
  // Where a file system numbers its inodes afresh at each mount, a sealed file is known again by
  // its size and modification time and a folder by an entry the download recorded inside it: the
  // result has the identity the entry has now, and so has the download's record of it from then on.
  [[nodiscard]] Result<std::optional<MadeEntry>> current(const MadeEntry& e) const;

  // The download's finished result of `role` from an earlier run (one killed right after its final
  // move): the newest entry of the role, still standing, sealed and unchanged since.
  [[nodiscard]] Result<std::optional<MadeHandle>> finished(const std::string& role = "final") const;
  // The same in the folder `dir` the caller holds (as open_own takes it).
  [[nodiscard]] Result<std::optional<MadeHandle>> finished(const HeldFolder& dir, const std::string& role) const;

  // Moves the download's open entry to the first free name in `dir`, never replacing anything. The
  // new name is recorded (pending, with the entry's size and modification time) before the rename
  // and confirmed after it, the old one dropped in the same write; what arrived at the new name is
  // checked, and the move undone when it is not the entry held (a swap at the old name). A result
  // file's data is synced before the new name is recorded, the folder after the rename. `along`
  // records what the caller keeps with the new name, in the same write. A run killed at any point
  // finds its entry under one of the names (see settle).
  [[nodiscard]] Result<std::filesystem::path> move_own(const MadeHandle& h, const HeldFolder& dir,
                                                       const NameAt& name_at, const std::string& role,
                                                       EntryUse use = EntryUse::Result,
                                                       const std::function<Status()>& along = {});

  // Records the size and modification time of the download's open working file as they are now
  // (with its state): where inode numbers do not last across mounts, that is what tells the file
  // again once its drive is back.
  [[nodiscard]] Status reseal(const MadeHandle& h);
  // Reads the size and modification time of a recorded result again (a torrent's file once
  // complete) and keeps them with its record.
  [[nodiscard]] Status seal(const MadeEntry& e);
  // Drops what the download's entries with `tag` were sealed with (a torrent about to write into its
  // files again): their identity tells them until the next seal.
  [[nodiscard]] Status unseal(const std::string& tag);

  // Deletes the entry when it is still what was made (and sealed so) and no other download records
  // it: a file, a work folder with what it holds (never following a link; what another download
  // records inside stays, and the folder with it), a folder only when empty. The record of it is
  // dropped unless its folder is unreachable.
  [[nodiscard]] Removed remove(const MadeEntry& e);
  // Deletes whatever stands at `name` in the held folder (a folder with what it holds, a link as a
  // link), the same way: moved to a private name, checked there and only then deleted. What another
  // download records (the entry, or anything inside the folder) stays, and so does the entry with
  // it, back at its name: the call then fails saying so. Nothing at the name: done.
  [[nodiscard]] Status clear_at(const HeldFolder& folder, const std::string& name);
  // Does that for every working entry, and with `results` for every result too, files before
  // folders and inner folders before outer ones, as one write to the record. Returns the results
  // that stay, and why.
  [[nodiscard]] std::vector<LeftEntry> remove_all(bool results);
  // Forgets the whole record of the download; its entries stay on disk.
  [[nodiscard]] Status forget_all();

  // Finishes what a run cut short left in the record: a pending entry whose move had happened is
  // taken as made, an empty entry made just before a kill is deleted, an entry on its way out is
  // deleted. Called before a download runs again and before a removal. Fails only when the record
  // cannot be read; what cannot be settled now (a drive away) is settled by a later call.
  [[nodiscard]] Status settle();

  [[nodiscard]] Status put_value(const std::string& key, const std::string& value);
  [[nodiscard]] Status drop_value(const std::string& key);
  [[nodiscard]] Result<std::optional<std::string>> value(const std::string& key) const;

 private:
  std::string role(const std::string& r) const { return prefix_ + r; }
  [[nodiscard]] Status mark(const MadeHandle& work);
  Removed remove_entries(const std::vector<MadeEntry>& chosen, std::vector<LeftEntry>& left);
  [[nodiscard]] Result<std::optional<MadeHandle>> open_newest(const HeldFolder* dir, const std::string& role) const;

  std::shared_ptr<MadeStore> store_;
  std::int64_t owner_;
  std::string prefix_;
};

// The job's record: the download's own, or for a job run without a list one that ends with it.
std::shared_ptr<OwnedFiles> files_of(const EngineOptions& options);

// The names in the open folder `dir_fd`, "." and ".." left out.
[[nodiscard]] Result<std::vector<std::string>> folder_names(int dir_fd);

}  // namespace kolv::core
