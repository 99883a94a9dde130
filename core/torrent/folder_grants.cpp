/*
 * Checks that what a download made is still what lies on disk, and offers it to the torrent's
 * storage as a Grant in a process-wide list. hold_torrent_folder opens the folder, compares
 * identities and lists the grant; offered_for finds it by save path and info-hash. The
 * TorrentFolderHold it returns owns the offer, and destroying it takes the grant off the list.
 * Both share one WriteSeals, through which the hold learns which files others changed.
 */
#include "core/torrent/folder_grants.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <list>
#include <mutex>
#include <tuple>
#include <utility>

#include <fmt/core.h>
#include <libtorrent/torrent_info.hpp>

#include "core/torrent/disk_errors.hpp"
#include "core/torrent/disk_io.hpp"

namespace kolv::core {
namespace torrent_disk {

namespace {

namespace fs = std::filesystem;

// How many descriptors the files held (Pins) take, in all the process's torrents.
std::atomic<std::size_t> g_pinned{0};

// Half of the soft descriptor limit, so 1024 gives 512; 4096 when the limit is infinite or can't
// be read. It is read anew at each call.
std::size_t pin_budget() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  return static_cast<std::size_t>(rl.rlim_cur / 2);
}

std::string hex_of(const lt::sha1_hash& h) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (char c : h) {
    // A plain char may be negative and would then index before the digits; as unsigned, byte 0xaf
    // gives "af".
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Guards both the hold counter and the list below.
std::mutex g_holds;
std::uint64_t g_next_hold = 0;
std::list<std::pair<std::uint64_t, std::shared_ptr<const Grant>>> g_offered;  // oldest first

}  // namespace

// Descriptors over the budget never enter fds_, so its size is exactly what this object added to
// the count.
Pins::~Pins() { g_pinned -= fds_.size(); }

std::optional<EntryId> Pins::hold(int dir, const std::string& rel, int& err) {
  err = 0;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(O_PATH | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how)));
  if (fd.get() < 0) {
    err = errno;
    return std::nullopt;
  }
  struct stat st {};
  auto id = identity_of_fd(fd.get());
  // With O_PATH and O_NOFOLLOW, a link as the last part is opened itself rather than refused, so
  // this type check is what rejects it. A folder or device ends here too, reported as ENOENT.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !id) {
    err = ENOENT;
    return std::nullopt;
  }
  // Counting before comparing keeps two threads from both taking the last place. With a budget of
  // 512, the call that reaches 513 gives its place back, and fd closes on return.
  if (++g_pinned > pin_budget()) {
    --g_pinned;
    return *id;
  }
  fds_.push_back(std::move(fd));
  return *id;
}

// The shared pointer keeps the grant and its pins alive for the caller even after the hold has
// taken it off the list.
std::shared_ptr<const Grant> offered_for(const std::string& save_path, const lt::sha1_hash& hash) {
  std::lock_guard lock(g_holds);
  for (auto it = g_offered.rbegin(); it != g_offered.rend(); ++it) {
    const Grant& g = *it->second;
    if (g.save_path == save_path && std::find(g.hashes.begin(), g.hashes.end(), hash) != g.hashes.end())
      return it->second;
  }
  return nullptr;
}

}  // namespace torrent_disk

namespace fs = std::filesystem;
using torrent_disk::Grant;
using torrent_disk::g_holds;
using torrent_disk::g_next_hold;
using torrent_disk::g_offered;

TorrentFolderHold::~TorrentFolderHold() {
  std::lock_guard lock(g_holds);
  g_offered.remove_if([&](const auto& e) { return e.first == id_; });
}

Result<std::unique_ptr<TorrentFolderHold>> hold_torrent_folder(const TorrentClaim& claim,
                                                               const std::vector<char>& torrent_file) {
  lt::error_code ec;
  const lt::torrent_info ti(
      lt::span<char const>(torrent_file.data(), static_cast<std::ptrdiff_t>(torrent_file.size())), ec, lt::from_span);
  if (ec) return fail(Error(ec.message()).context("could not start the torrent"));
  auto g = std::make_shared<Grant>();
  const fs::path& folder = claim.save_path;
  HeldFolder holder;
  if (claim.folder) {
    // A torrent of several files writes into its own top folder, never one reached through a link.
    auto parent = HeldFolder::open(folder.parent_path());
    if (!parent) return fail(std::move(parent.error()));
    auto top = parent->sub(folder.filename().string());
    // The identity comes from the folder just opened, so another one put under the same name is
    // refused.
    if (!top || !same_entry(claim.top_id, top->id()))
      return fail(fmt::format("could not start the torrent: {} is no longer the folder this download made",
                              folder.string()));
    g->folder = std::move(*top);
    holder = std::move(*parent);
  } else {
    // A single file goes into the download folder, however the user reaches it; the file made must
    // be in the folder held.
    auto held = HeldFolder::open(folder);
    if (!held) return fail(std::move(held.error()));
    const auto id = identity_in(held->fd(), claim.entry);
    if (!id || !same_entry(claim.top_id, *id))
      return fail(fmt::format("could not start the torrent: {} is no longer the file this download made",
                              claim.top.string()));
    // Reached from the open folder: the parent in the path's text may be a different one when the
    // path goes through a link.
    auto up = held->sub("..");
    if (!up) return fail(std::move(up.error()));
    g->folder = std::move(*held);
    holder = std::move(*up);
  }
  g->save_path = folder.string();
  g->hashes.push_back(ti.info_hashes().get_best());
  // A hybrid torrent lists its truncated v2 hash and its v1 hash, so either finds the grant; a
  // v1-only one lists the same hash twice, which the search tolerates.
  if (ti.info_hashes().has_v1()) g->hashes.push_back(ti.info_hashes().v1);
  for (const auto& [index, id] : claim.ids) g->files[static_cast<int>(index)] = id;
  g->part_name = "." + torrent_disk::hex_of(ti.info_hashes().get_best()) + ".parts";
  g->part_file = claim.part_id;
  if (claim.top_id.gen == 0 && claim.top_id.born == 0) {
    // Inode numbers there may not last while no descriptor holds a file: each file made is held
    // from now on, checked once held to be the entry the claim just found by the record.
    std::vector<std::tuple<std::string, EntryId, fs::path>> made;
    // Paths and identities are paired by position, not by index, so both lists must keep the same
    // order.
    for (std::size_t i = 0; i < claim.paths.size() && i < claim.ids.size(); ++i)
      made.emplace_back(claim.paths[i].second, claim.ids[i].second, folder / claim.paths[i].second);
    if (claim.part_id) made.emplace_back(g->part_name, *claim.part_id, folder / g->part_name);
    for (const auto& [rel, want, shown] : made) {
      int err = 0;
      const auto now = g->pins.hold(g->folder.fd(), rel, err);
      if (!now && !torrent_disk::not_the_entry(err))
        return fail(fmt::format("could not start the torrent: could not open {}: {}", shown.string(),
                                os_error_text(err)));
      if (!now || !same_entry(want, *now))
        return fail(fmt::format("could not start the torrent: {} is no longer the file this download made",
                                shown.string()));
    }
  }
  // From here on, every change of a file made is the storage's own write, or someone else's.
  std::vector<std::pair<int, std::string>> files;
  for (const auto& [index, rel] : claim.paths)
    if (g->files.count(static_cast<int>(index))) files.emplace_back(static_cast<int>(index), rel);
  // Must come before the grant is listed, since from then on the storage can find it and write.
  g->seals->take_as_left(g->folder.fd(), files);
  // Copied out now because g is moved into the list below.
  HeldFolder held = g->folder;
  auto seals = g->seals;
  std::lock_guard lock(g_holds);
  const std::uint64_t id = ++g_next_hold;
  g_offered.emplace_back(id, std::move(g));
  return std::make_unique<TorrentFolderHold>(id, std::move(held), std::move(holder), std::move(files),
                                             std::move(seals));
}

std::vector<fs::path> TorrentFolderHold::written_by_others() const {
  std::vector<fs::path> out;
  const auto written = seals_->written_by_others(folder_.fd(), files_);
  for (const auto& [index, rel] : files_)
    if (std::find(written.begin(), written.end(), index) != written.end()) out.push_back(folder_.path() / rel);
  return out;
}

void TorrentFolderHold::take_as_left() const { seals_->take_as_left(folder_.fd(), files_); }

}  // namespace kolv::core
