#pragma once
// The inbox of browser requests: small JSON files that the native-messaging host drops into the
// folder "inbox" of the application-data folder. Each file is deleted as soon as it has been read,
// which is the host's only sign that the hand-off worked.
#include <filesystem>
#include <optional>
#include <vector>

#include "common/external_request.hpp"

namespace kolv::app {

// Collects every file waiting in `app_dir`/inbox in ascending path order through
// process_inbox_file and returns the accepted requests in that order. Never fails: a missing folder
// gives an empty list, rejected files are logged.
std::vector<ExternalRequest> take_inbox_requests(const std::filesystem::path& app_dir);

// Reads and deletes the inbox file that the last component of `path` names (always inside
// `app_dir`/inbox, whatever folder `path` points into) and returns its request, or none after
// writing "inbox: rejected {path}: {reason}" to the log.
std::optional<ExternalRequest> process_inbox_file(const std::filesystem::path& app_dir,
                                                  const std::filesystem::path& path);

}  // namespace kolv::app
