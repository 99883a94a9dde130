#pragma once
// The torrent branch of the dispatcher: waits for the file list, adds the chosen files to the
// engine, reports progress every tick and, once complete, removes the torrent or leaves it seeding
// until the seed ratio is reached.
#include <chrono>
#include <functional>
#include <memory>

#include "core/dispatch.hpp"
#include "core/torrent/engine.hpp"
#include "core/torrent/settings.hpp"

namespace kolv::core {

// The branch with the given waits; torrent_download is this with the real ones.
DownloadFunction make_torrent_download(TorrentTiming timing = {});

// Returns the downloaded file, or the torrent's folder when it has several files. Matches
// DownloadFunction.
Result<std::filesystem::path> torrent_download(const std::optional<std::string>& file_name,
                                               const std::string& url, const std::filesystem::path& dir,
                                               const EngineOptions& options, const CancellationToken& cancel,
                                               JobStatusSender* status);

// Checks every `check` whether the torrent has uploaded `ratio` times its selected size (or met an
// error), then removes it, keeping the files; it ends without removing anything once a newer job
// owns the torrent. An error that ends the seeding is told to `stopped` (when given), as the text
// the download's row shows. Blocks: callers run it on a thread of its own.
void seed_until_ratio(std::shared_ptr<TorrentEngine> engine, TorrentTicket ticket, double ratio,
                      std::chrono::milliseconds check = TorrentTiming{}.seed_check,
                      std::function<void(const std::string&)> stopped = {});

}  // namespace kolv::core
