#pragma once
// The inbox of browser requests: small JSON files that the native-messaging host drops into the
// folder "inbox" of the application-data folder. Each file is deleted as soon as it has been read,
// which is the host's only sign that the hand-off worked.
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/external_request.hpp"

namespace kolv::app {

// A file younger than this that does not parse may still be being written: the folder scan leaves
// it for its next round.
inline constexpr std::chrono::milliseconds kInboxSettleTime{1000};

// Collects every ".json" file waiting in `app_dir`/inbox in ascending path order, as
// process_inbox_file does, and returns the accepted requests in that order; other names are left
// alone unlogged, and a young file that does not parse yet waits for the next scan. Never fails: a
// missing folder gives an empty list, rejected files are logged.
std::vector<ExternalRequest> take_inbox_requests(const std::filesystem::path& app_dir);

// Reads and deletes the inbox file that the last component of `path` names (always inside
// `app_dir`/inbox, whatever folder `path` points into) and returns its request, or none after
// writing "inbox: rejected {path}: {reason}" to the log.
std::optional<ExternalRequest> process_inbox_file(const std::filesystem::path& app_dir,
                                                  const std::filesystem::path& path);

}  // namespace kolv::app
