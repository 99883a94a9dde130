#pragma once
// The segmented HTTP engine: one file over up to 64 ranged connections (or one plain stream when
// the server gives no size or no ranges), all driven by the job's thread through one libcurl
// multi handle, written into a preallocated part file and resumable from its recorded state.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "core/http/client.hpp"
#include "core/job.hpp"
#include "core/owned.hpp"

namespace kolv::core {

// Downloads `url` into `dir` under the given name (else the probe's), publishing progress on
// `status` (may be null), and returns the final path: the target, or the next free name when the
// target exists by then. Everything it writes it made itself and recorded in `options.owned` (see
// core/owned.hpp). Cancelled after a pause, with the part file and its recorded state kept for a
// resume. A download with a record never makes `dir` again: when it is not there (its drive away)
// the download fails with ErrorKind::FolderGone and keeps its record for when it is back.
Result<std::filesystem::path> http_download(const std::optional<std::string>& file_name,
                                            const std::string& url, const ProbeInfo& probe,
                                            const std::filesystem::path& dir, const EngineOptions& options,
                                            const std::vector<HttpClient>& clients,
                                            const CancellationToken& cancel, JobStatusSender* status,
                                            const HttpTiming& timing = {});
// The same into a folder the caller holds (a work folder it made).
Result<std::filesystem::path> http_download(const std::optional<std::string>& file_name,
                                            const std::string& url, const ProbeInfo& probe,
                                            const HeldFolder& dir, const EngineOptions& options,
                                            const std::vector<HttpClient>& clients,
                                            const CancellationToken& cancel, JobStatusSender* status,
                                            const HttpTiming& timing = {});

}  // namespace kolv::core
