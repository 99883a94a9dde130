#include "core/torrent/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "core/torrent/budget.hpp"
#include "core/torrent/claim.hpp"
#include "core/torrent/disk_io.hpp"
#include "core/owned_hooks.hpp"
#include "core/torrent/metadata.hpp"
#include "core/util.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

namespace {

// How often one run adds its torrent to the engine at most: once, and again after libtorrent found
// a hybrid torrent's two checks of a piece at odds (see follow_until_finished).
constexpr int kMostAdds = 3;

// How often one run checks its pieces again for bytes someone else wrote into its files, at most.
constexpr int kMostRechecks = 3;

std::string disk_path(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// libtorrent would make each link's target from the path it keeps, with the torrent's top folder
// that our paths drop, so the links would point nowhere: they are made here instead, from the paths
// on disk, always inside the torrent's folder.
std::vector<TorrentLinkEntry> chosen_links(const TorrentInfo& info, const std::set<std::uint64_t>& chosen) {
  std::vector<TorrentLinkEntry> out;
  for (const auto& link : info.links) {
    if (!link.target || !chosen.count(link.index)) continue;
    const auto file = std::find_if(info.files.begin(), info.files.end(),
                                   [&](const TorrentFile& f) { return f.index == link.index; });
    if (file == info.files.end()) continue;
    const fs::path at = disk_path(file->name);
    const fs::path target = (fs::path("/") / disk_path(*link.target)).lexically_relative(fs::path("/") / at.parent_path());
    out.push_back(TorrentLinkEntry{link.index, at.generic_string(), target.string()});
  }
  return out;
}

// Makes each chosen file durable under its final name: the engine has written it, and left it to
// the system when the bytes reach the disk. Every chosen file was made before the engine started,
// an empty one included, which the engine never writes. Each is opened below the folder the
// engine wrote into, held since it was checked, never through a link.
Status sync_chosen_files(const TorrentFolderHold& hold, const TorrentClaim& claim) {
  const HeldFolder& folder = hold.folder();
  auto sync_at = [&](const std::string& rel, int flags) -> Status {
    const fs::path shown = rel.empty() ? folder.path() : folder.path() / rel;
    UniqueFd fd(rel.empty() ? ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0) : open_beneath(folder.fd(), rel, flags));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
      return fail(last_os_error().context(fmt::format("could not write {}", shown.string())));
    return {};
  };
  std::set<std::string> folders{""};
  for (const auto& [index, rel] : claim.paths) {
    if (auto synced = sync_at(rel, O_RDONLY); !synced) return synced;
    for (fs::path up = fs::path(rel).parent_path(); !up.empty(); up = up.parent_path()) folders.insert(up.string());
  }
  for (const auto& f : folders)
    if (auto synced = sync_at(f, O_RDONLY | O_DIRECTORY); !synced) return synced;
  if (::fsync(hold.parent().fd()) != 0)
    return fail(last_os_error().context(fmt::format("could not write {}", hold.parent().path().string())));
  return {};
}

void publish_probing(JobStatusSender* status, const std::optional<std::string>& file_name, const std::string& url) {
  if (!status) return;
  std::optional<std::string> shown = file_name ? file_name : magnet_display_name(url);
  if (shown) {
    publish_torrent_probing(*status, *shown);
  } else {
    publish_stage_probing(*status);
  }
}

// The chosen files by index, each once; every file when none is chosen.
std::vector<std::uint64_t> selected_files(const TorrentInfo& info, const EngineOptions& options) {
  std::vector<std::uint64_t> selected;
  if (options.files && !options.files->empty()) {
    for (auto i : *options.files) {
      if (std::any_of(info.files.begin(), info.files.end(), [&](const TorrentFile& f) { return f.index == i; }) &&
          std::find(selected.begin(), selected.end(), i) == selected.end())
        selected.push_back(i);
    }
  } else {
    for (const auto& f : info.files) selected.push_back(f.index);
  }
  return selected;
}

bool is_link(const TorrentInfo& info, std::uint64_t index) {
  return std::any_of(info.links.begin(), info.links.end(), [&](const TorrentLink& l) { return l.index == index; });
}

// What the engine is asked to add: the chosen files (links are made apart), each at its claimed path.
TorrentAddRequest add_request(const FetchedTorrent& fetched, const TorrentClaim& claim,
                              const std::vector<std::uint64_t>& selected, const EngineOptions& options,
                              JobStatusSender* status) {
  TorrentAddRequest req;
  req.torrent_file = fetched.torrent_file;
  for (auto i : selected)
    if (!is_link(fetched.info, i)) req.files.push_back(i);
  req.save_path = claim.save_path;
  req.file_paths = claim.paths;
  req.peers = fetched.peers;
  req.peers.insert(req.peers.end(), options.peers.begin(), options.peers.end());
  for (auto& p : torrent_peers_from_env()) req.peers.push_back(std::move(p));
  req.on_wait = [status] {
    if (status) publish_waiting_same_torrent_note(*status);
  };
  return req;
}

// How following a torrent ended, when not with an error.
enum class Followed {
  Finished,
  // The torrent left the engine to be added again: its files are checked on disk and the rest comes.
  AddAgain,
};

// Follows the torrent until every chosen piece is there, reporting progress each tick, and stops it
// once the network's allowance is spent. A stopped torrent stays in the engine, held, so that the
// download's next run goes on with what it knows.
Result<Followed> follow_until_finished(TorrentEngine& engine, const TorrentTicket& ticket,
                                       const TorrentTiming& timing, const TorrentInfo& info,
                                       const std::vector<std::uint64_t>& selected, std::uint64_t selected_size,
                                       TorrentBudget& cap, bool may_add_again, const CancellationToken& cancel,
                                       JobStatusSender* status) {
  const std::set<std::uint64_t> chosen(selected.begin(), selected.end());
  auto size_of = [&](std::uint64_t index) -> std::uint64_t {
    for (const auto& f : info.files)
      if (f.index == index) return f.size;
    return 0;
  };
  std::uint64_t last_bytes = 0;
  auto last_time = std::chrono::steady_clock::now();
  // The torrent stops: what it received since the last check is charged too.
  auto charge_last = [&] {
    if (auto last = engine.stats(ticket)) {
      cap.charge(last->received);
      if (status) publish_network_usage(*status, cap.networks());
    }
  };
  auto take_out = [&] {
    charge_last();
    engine.remove(ticket);
  };
  auto stop = [&] {
    charge_last();
    engine.hold(ticket);
  };
  while (true) {
    if (cancel.is_cancelled()) {
      stop();
      return fail(Cancelled());
    }
    auto st = engine.stats(ticket);
    if (!st) return fail("torrent error: the torrent left the engine");
    if (st->error) {
      take_out();
      // libtorrent 2.0.8 can find the v1 and v2 checks of a hybrid torrent's piece at odds while
      // the piece's v2 hashes are still being fetched from peers. Added again, from the hashes the
      // torrent has learned meanwhile, its files are checked on disk by both and the rest comes.
      if (st->hashes_disagree && may_add_again) return Followed::AddAgain;
      return fail(fmt::format("torrent error: {}", *st->error));
    }
    auto bytes_of = [&](std::uint64_t i) -> std::uint64_t {
      if (i >= st->file_bytes.size() || st->file_bytes[i] < 0) return 0;
      return std::min(static_cast<std::uint64_t>(st->file_bytes[i]), size_of(i));
    };
    std::uint64_t done_files = 0;
    for (auto i : selected)
      if (i < st->file_bytes.size() && bytes_of(i) >= size_of(i)) ++done_files;
    // The engine's own totals count the whole pieces the chosen files lie in, parts of files not
    // chosen among them: what is shown is the chosen files' bytes.
    std::uint64_t downloaded = 0;
    for (auto i : chosen) downloaded += bytes_of(i);
    const auto now = std::chrono::steady_clock::now();
    if (downloaded != last_bytes) {
      last_bytes = downloaded;
      last_time = now;
    }
    std::optional<std::string> note;
    if (st->peers == 0 && now - last_time > timing.no_peers_after) note = "no_peers";
    const bool within_cap = cap.charge(st->received);
    if (status) {
      publish_torrent_progress(*status, downloaded, selected_size, st->download_rate, st->peers, done_files, note);
      publish_network_usage(*status, cap.networks());
    }
    // Finished with pieces still held back is the allowance's pause, not the end.
    if (st->finished && !cap.holds_back()) return Followed::Finished;
    if (!within_cap) {
      // The network's monthly allowance is used up: the download stops as a pause does.
      stop();
      return fail(Cancelled());
    }
    cap.open_more(engine, ticket);
    if (cancel.wait_for(timing.monitor_tick)) continue;
  }
}

// Once every piece is there: whether someone else wrote into a chosen file meanwhile. A copy over
// a file keeps the file (the check of the entries at the end passes), so the engine's own record
// of its writes tells: such files have their pieces checked again, and what fails comes again
// (true: follow the torrent again). Fails naming the file once that has happened too often.
Result<bool> recheck_if_written(TorrentEngine& engine, const TorrentTicket& ticket, const TorrentFolderHold& hold,
                                const std::vector<SocketAddress>& peers, int& rechecks,
                                const CancellationToken& cancel) {
  // Every block the engine holds is in the files first: a change then is someone else's.
  if (auto flushed = engine.flush(ticket, cancel); !flushed) {
    engine.remove(ticket);
    if (is_cancelled_error(flushed.error())) return fail(Cancelled());
    return fail(fmt::format("torrent error: {}", outer_text(flushed.error())));
  }
  const auto written = hold.written_by_others();
  if (written.empty()) return false;
  if (++rechecks > kMostRechecks) {
    engine.remove(ticket);
    return fail(fmt::format("could not finish the torrent: {} was written by another program while it downloaded",
                            written.front().string()));
  }
  hold.take_as_left();
  if (!engine.recheck(ticket, peers)) return fail("torrent error: the torrent left the engine");
  return true;
}

// Once every piece is there: waits until the chosen files hold them on disk, makes the links and
// leaves the torrent seeding or takes it out. Everything is done in the folder held since it was
// checked; its names are checked last, so the download never ends with an entry that is not its own.
// False, with the torrent left in the engine, when someone else wrote into a chosen file meanwhile:
// its pieces are to be checked again (recheck_if_written).
Result<bool> finish(TorrentEngine& engine, const std::shared_ptr<TorrentEngine>& shared, const TorrentTicket& ticket,
                    const TorrentTiming& timing, const TorrentInfo& info, OwnedFiles& owned, const TorrentClaim& claim,
                    const TorrentFolderHold& hold, const std::set<std::uint64_t>& chosen,
                    const std::function<void(const std::string&)>& seeding_stopped, const CancellationToken& cancel) {
  // The engine calls a piece done once its hash checks, while its blocks may still wait to be
  // written: the download is complete only once they are in the chosen files.
  if (auto flushed = engine.flush(ticket, cancel); !flushed) {
    engine.remove(ticket);
    if (is_cancelled_error(flushed.error())) return fail(Cancelled());
    return fail(fmt::format("torrent error: {}", outer_text(flushed.error())));
  }
  if (auto st = engine.stats(ticket); !st || st->error) {
    engine.remove(ticket);
    return fail(fmt::format("torrent error: {}", st ? *st->error : "the torrent left the engine"));
  }
#ifdef KOLV_TEST_HOOKS
  if (test_hooks::at) test_hooks::at("links", hold.parent().fd(), claim.entry);
#endif
  if (claim.folder) {
    if (auto made = make_torrent_links(owned, claim, hold.folder(), chosen_links(info, chosen)); !made) {
      engine.remove(ticket);
      return fail(std::move(made.error()));
    }
  }
  if (auto synced = sync_chosen_files(hold, claim); !synced) {
    engine.remove(ticket);
    return fail(std::move(synced.error()));
  }
#ifdef KOLV_TEST_HOOKS
  if (test_hooks::at) test_hooks::at("synced", hold.parent().fd(), claim.entry);
#endif
  // A copy over a chosen file while the links were made or the files synced keeps the file: only
  // the state the engine's own last write left tells. Checked before the files are sealed, and
  // again after, so the seal is taken from the very state found to be the engine's own.
  if (!hold.written_by_others().empty()) return false;
#ifdef KOLV_TEST_HOOKS
  if (test_hooks::at) test_hooks::at("sealing", hold.parent().fd(), claim.entry);
#endif
  // The bytes are where the engine wrote them: in the entries made, unless one was replaced, and
  // at the names the download ends with.
  if (auto ours = check_claimed_files(owned, claim); !ours) {
    engine.remove(ticket);
    return fail(std::move(ours.error()));
  }
  if (!hold.written_by_others().empty()) {
    // Its pieces are checked again and what fails comes again: the seals are not what it ends with.
    unseal_claimed_files(owned, claim);
    return false;
  }
  // The name the download ends with leads to the top entry in the folder held.
  Status leads = claim.folder ? leads_to_held(claim.top, hold.parent(), hold.folder().id())
                              : leads_to_held(claim.top, hold.folder(), claim.top_id);
  if (!leads) {
    engine.remove(ticket);
    return fail(std::move(leads.error()).context("could not finish the torrent"));
  }
  const double ratio = get_torrent_settings().seed_ratio;
  if (ratio > 0) {
    engine.release(ticket);
    std::thread(seed_until_ratio, shared, ticket, ratio, timing.seed_check, seeding_stopped).detach();
  } else {
    engine.remove(ticket);
  }
  return true;
}

Result<fs::path> run(const TorrentTiming& timing, const std::optional<std::string>& file_name, const std::string& url,
                     const fs::path& dir, const EngineOptions& options, const CancellationToken& cancel,
                     JobStatusSender* status) {
  publish_probing(status, file_name, url);
  auto note_no_peers = [&] {
    if (status) publish_no_peers_note(*status);
  };
  // The folder is the download's from its first run on, before any peer gave the file list: a run
  // after that never makes it again (its drive may be away, the path an empty mount point).
  auto owned = files_of(options);
  if (auto folder = owned->download_folder(dir); !folder) {
    if (folder.error().kind() == ErrorKind::FolderGone) return fail(std::move(folder.error()));
    return fail(Error(folder.error().chain().back()));  // a folder that cannot be made: the system's text
  }
  auto fetched = fetch_torrent_info(url, options, timing.job_list_limit, cancel, timing.no_peers_after, note_no_peers,
                                    timing.web_stall_limit);
  if (!fetched) return fail(std::move(fetched.error()));
  if (cancel.is_cancelled()) return fail(Cancelled());
  if (status) clear_job_note(*status);
  const TorrentInfo& info = fetched->info;

  std::string display = info.name;
  bool named = false;
  if (file_name) {
    if (std::string s = sanitize_file_name(*file_name); !s.empty()) {
      display = s;
      named = true;
    }
  }
  const bool several = info.files.size() >= 2;

  const std::vector<std::uint64_t> selected = selected_files(info, options);
  if (selected.empty()) return fail("no files selected");
  const std::set<std::uint64_t> chosen(selected.begin(), selected.end());

  // Every entry the torrent writes is the download's own by its record, made before the engine
  // writes a byte: a file or folder of that name that is the user's, or another torrent's, is never
  // written into.
  std::vector<std::pair<std::uint64_t, std::string>> paths;
  std::set<std::uint64_t> made_files;
  for (const auto& f : info.files) {
    paths.emplace_back(f.index, disk_path(f.name));
    if (chosen.count(f.index) && !is_link(info, f.index)) made_files.insert(f.index);
  }
  // The folder as it is now, held: every entry of the claim is made through it.
  auto held_dir = owned->download_folder(dir);
  if (!held_dir) return fail(std::move(held_dir.error()));
  auto claim = claim_torrent_entry(*owned, *held_dir, several ? display : paths.front().second, several,
                                   fetched->torrent_file, paths, made_files);
  if (!claim) return fail(std::move(claim.error()));
  if (several || !named) display = claim->entry;
  std::uint64_t selected_size = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
  for (const auto& f : info.files) {
    sizes.emplace_back(f.index, f.size);
    if (chosen.count(f.index)) selected_size += f.size;
  }
  if (status) publish_torrent_start(*status, display, selected_size, selected.size());

  auto engine = start_torrent_engine();
  if (!engine) return fail(std::move(engine.error()));
  TorrentBudget cap(options);
  TorrentAddRequest req = add_request(*fetched, *claim, selected, options, status);
  if (options.speed_limit && *options.speed_limit) req.download_limit = *options.speed_limit;
  const auto map = torrent_piece_map(req.torrent_file, req.files);
  // The engine opens the torrent's files only through this folder, and only the entries made.
  auto folder = hold_torrent_folder(*claim, fetched->torrent_file);
  if (!folder) return fail(std::move(folder.error()));
  std::optional<TorrentTicket> ticket;
  int rechecks = 0;
  for (int add = 1;; ++add) {
    auto had_data = size_claimed_files(*owned, *claim, sizes);
    if (!had_data) return fail(std::move(had_data.error()));
    // Sized, the files are as the engine starts from: any change from here on is its own write or
    // someone else's.
    (*folder)->take_as_left();
    req.nothing_on_disk = !*had_data;
    if (map) req.open_pieces = cap.first_pieces(*map);
    auto added = (*engine)->add(req, cancel);
    if (!added) return fail(std::move(added.error()));
    ticket = *added;
    cap.added(*ticket);
    auto followed = follow_until_finished(**engine, *ticket, timing, info, selected, selected_size, cap,
                                          add < kMostAdds, cancel, status);
    while (followed && *followed == Followed::Finished) {
      auto again = recheck_if_written(**engine, *ticket, **folder, req.peers, rechecks, cancel);
      if (!again) return fail(std::move(again.error()));
      if (!*again) {
        auto done = finish(**engine, *engine, *ticket, timing, info, *owned, *claim, **folder, chosen,
                           options.seeding_stopped, cancel);
        if (!done) return fail(std::move(done.error()));
        if (*done) break;
        // Written into while it finished: checked again as above.
        continue;
      }
      followed = follow_until_finished(**engine, *ticket, timing, info, selected, selected_size, cap, add < kMostAdds,
                                       cancel, status);
    }
    if (!followed) {
      // Held back on a file system that keeps neither an inode generation nor a birth time: once
      // its writes are done, its files are sealed as they are (see seal_claimed_files).
      if (is_cancelled_error(followed.error()) && !numbers_last(claim->top_id) &&
          (*engine)->flush(*ticket, CancellationToken()))
        (void)seal_claimed_files(*owned, *claim);
      return fail(std::move(followed.error()));
    }
    if (*followed == Followed::Finished) break;
  }
  if (status) {
    // What is shown at the end is the chosen files' exact sizes, all of them there.
    publish_torrent_progress(*status, selected_size, selected_size, 0.0, 0, selected.size(), std::nullopt);
    publish_stage_done(*status, selected.size());
  }
  return claim->top;
}

}  // namespace

DownloadFunction make_torrent_download(TorrentTiming timing) {
  return [timing](const std::optional<std::string>& file_name, const std::string& url, const fs::path& dir,
                  const EngineOptions& options, const CancellationToken& cancel,
                  JobStatusSender* status) -> Result<fs::path> {
    try {
      return run(timing, file_name, url, dir, options, cancel, status);
    } catch (const std::exception& e) {
      return fail(fmt::format("internal error: {}", e.what()));
    }
  };
}

Result<fs::path> torrent_download(const std::optional<std::string>& file_name, const std::string& url,
                                  const fs::path& dir, const EngineOptions& options, const CancellationToken& cancel,
                                  JobStatusSender* status) {
  static const DownloadFunction real = make_torrent_download();
  return real(file_name, url, dir, options, cancel, status);
}

void seed_until_ratio(std::shared_ptr<TorrentEngine> engine, TorrentTicket ticket, double ratio,
                      std::chrono::milliseconds check, std::function<void(const std::string&)> stopped) {
  try {
    while (true) {
      std::this_thread::sleep_for(check);
      if (!engine->owns(ticket)) return;  // gone, or a newer job runs it now
      auto st = engine->stats(ticket);
      if (!st) return;
      if (st->error) {
        engine->remove(ticket);
        if (stopped) stopped(fmt::format("seeding stopped: {}", *st->error));
        return;
      }
      if (static_cast<double>(st->uploaded) >= ratio * static_cast<double>(std::max<std::uint64_t>(st->total, 1)))
        break;
    }
    engine->remove(ticket);
  } catch (...) {
  }
}

}  // namespace kolv::core
