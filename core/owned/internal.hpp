#pragma once
// What the record's own files share among themselves; included by core/owned/*.cpp only. Callers
// include core/owned.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/owned.hpp"
#include "core/owned_hooks.hpp"

namespace kolv::core::owned_detail {

// A private name in a download's folder for an entry on its way out.
constexpr const char* kRemovingPrefix = ".kolv-removing-";
// Its record's role: this, ":" and the name it stood at.
constexpr const char* kRemovingRole = "removing";
// A private name an entry waits at during a move where the no-replace rename is refused; its
// record's role is this, ":" and the name it goes back to when the move is cut short.
constexpr const char* kMovingPrefix = ".kolv-moving-";
constexpr const char* kMovingRole = "moving";
// The small file a work folder holds where inode numbers may not last, and its record's role.
constexpr const char* kMarkPrefix = ".kolv-mark-";
constexpr const char* kMarkRole = "mark";

// FUSE's file system type: every FUSE mount has it (ntfs-3g, exfat-fuse and bindfs alike).
constexpr std::uint32_t kFuseType = 0x65735546;

// A file system giving no fsid was known by its type alone: this bit and the type.
constexpr std::uint64_t kByType = std::uint64_t{1} << 63;

// How many names a make or a move tries before it gives up.
constexpr std::uint64_t kMaxNameTries = 100000;

// Where the record is read when a folder is known by what it holds: the download's own entries and,
// for an entry with a tag (a torrent's, shared by the downloads of that torrent), every entry with it.
struct Lookup {
  MadeStore* store = nullptr;
  std::int64_t owner = 0;
};

// --- identity (identity.cpp) ---
std::uint64_t by_type(std::uint32_t type);
bool by_volume(std::uint64_t fs);
bool same_file_system(std::uint64_t recorded, const EntryId& now);
bool lasting(std::uint64_t fs);
bool on_another_drive(const MadeEntry& e, const HeldFolder& folder);
bool is_made_mark(std::uint64_t gen);
bool give_made_mark(int fd, EntryId& id);
bool read_identity(int dir_fd, const char* path, int flags, EntryId& id, unsigned& mode);
bool kind_matches(EntryKind kind, unsigned mode);
bool seal_holds(const Seal& recorded, const Seal& now);
bool is_made(const MadeEntry& e, const EntryId& now, unsigned mode, int fd, int dir_fd, const char* name,
             const Lookup& lookup);
std::optional<EntryId> identity_led_to(const std::filesystem::path& path);

// --- folders (folders.cpp) ---
Result<HeldFolder> parent_of(const std::filesystem::path& path);
std::filesystem::path held_path(const std::filesystem::path& dir);
Error folder_gone(const std::filesystem::path& folder);
// open_no_follow for a check where any failure means "not the entry": an invalid descriptor then.
UniqueFd opened_or_none(int dir_fd, const std::string& name, OpenAs as);

// --- making entries (make.cpp) ---
std::optional<std::string> usable_name(const NameAt& name_at, std::uint64_t n);

// --- finding entries again (entries.cpp) ---
// The entries owners other than `owner` record on the file system `fs` (OwnedFiles::others_on).
Result<KeptEntries> others_on(MadeStore& store, std::int64_t owner, std::uint64_t fs);
std::optional<EntryId> identity_now(const MadeEntry& e, const Lookup& lookup);

// --- removal (remove.cpp) ---
std::string private_name(const char* prefix = kRemovingPrefix);
bool gone_at(int dir_fd, const std::string& name);
bool drive_lost(const HeldFolder& folder);
Removed delete_hidden(MadeStore& store, std::int64_t owner, const MadeEntry& e, const HeldFolder& folder,
                      const std::string& name, const std::string& hidden);
Removed delete_checked(MadeStore& store, std::int64_t owner, const MadeEntry& e, const HeldFolder& folder,
                       const std::string& name);

// A test build's call at a moment between a check and the act it guards (core/owned_hooks.hpp).
inline void hook(const char* moment, int dir_fd, const std::string& name) {
#ifdef KOLV_TEST_HOOKS
  if (test_hooks::at) test_hooks::at(moment, dir_fd, name);
#else
  (void)moment, (void)dir_fd, (void)name;
#endif
}

}  // namespace kolv::core::owned_detail
